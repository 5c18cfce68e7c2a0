// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { act } from "preact/test-utils";
import { TestConnectionButton, type ServerFormState } from "./ServerForm";

// Test connection while its test runs: WebKit sends focus to the page body
// when a focused button becomes disabled, so the button must stay
// focusable, say it is busy and ignore presses until the answer.
describe("a button that works for a while", () => {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  const render = (state: Partial<ServerFormState>) => act(() => root.render(createElement(TestConnectionButton, { state: state as ServerFormState })));

  it.each([
    ["while its test runs", { problem: null, testing: true }, { disabled: false, busy: "true", presses: 0 }],
    ["idle", { problem: null, testing: false }, { disabled: false, busy: null, presses: 1 }],
    // Nothing to test yet: a plain disabled button.
    ["with a value missing", { problem: "Enter a name.", testing: false }, { disabled: true, busy: null, presses: 0 }],
  ] as const)("%s", (_, state, want) => {
    const test = vi.fn();
    render({ ...state, test });
    const button = container.querySelector("button")!;
    button.focus();
    act(() => button.click());
    expect({ disabled: button.disabled, busy: button.getAttribute("aria-busy"), presses: test.mock.calls.length }).toEqual(want);
    if (!want.disabled) expect(document.activeElement).toBe(button);
  });
});
