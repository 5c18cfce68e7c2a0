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

// One press runs the command once: a key held down repeats its key press,
// and a double click clicks twice; neither may start the command again
// once the first run answered.
describe("a button that works for a while, pressed once", () => {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);

  it.each([
    ["Enter, its first key press", { key: "Enter", repeat: false }, false],
    ["Enter held: a repeated key press", { key: "Enter", repeat: true }, true],
    ["Space held: a repeated key press", { key: " ", repeat: true }, true],
    ["Tab held", { key: "Tab", repeat: true }, false],
  ] as const)("%s: its default (a press) is kept back only on a repeat", (_, init, kept) => {
    act(() => root.render(createElement(TestConnectionButton, { state: { problem: null, testing: false, test: vi.fn() } as unknown as ServerFormState })));
    const key = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
    container.querySelector("button")!.dispatchEvent(key);
    expect(key.defaultPrevented).toBe(kept);
  });

  it.each([
    ["from the keyboard (no click count)", 0, 1],
    ["a single click", 1, 1],
    ["the second click of a double click", 2, 0],
    ["a triple click's third", 3, 0],
  ])("%s (click count %i) runs the command %i time(s)", (_, detail, runs) => {
    const test = vi.fn();
    act(() => root.render(createElement(TestConnectionButton, { state: { problem: null, testing: false, test } as unknown as ServerFormState })));
    act(() => {
      container.querySelector("button")!.dispatchEvent(new MouseEvent("click", { detail, bubbles: true, cancelable: true }));
    });
    expect(test).toHaveBeenCalledTimes(runs);
  });
});
