// @vitest-environment happy-dom
// The file preview takes Esc from its first frame, also while the code it
// shows the file with is still loading: here every chunk load waits until
// the test lets it go (the automation hook's hold, as the end-to-end tests
// use it).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { act } from "preact/test-utils";
import { openPreview, resetAll, ui } from "../stores";
import { FakeBridge } from "../test/fakeBridge";
import { PreviewHost } from "./PreviewHost";

const settled = async () => {
  for (let i = 0; i < 6; i++) await act(async () => await Promise.resolve());
};
const esc = () =>
  (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
const dialog = () => document.querySelector("[role=dialog]");

const container = document.createElement("div");
document.body.appendChild(container);
const root = createRoot(container);
let bridge: FakeBridge;
let release: () => void = () => {};

beforeEach(() => {
  resetAll();
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = new FakeBridge().install();
  bridge.answer("read_file_content", "# Getting started\n\nAsk the Help Desk.\n").answer("plugin:fs|read_file", []);
  const held = new Promise<void>((resolve) => (release = resolve));
  window.__tandemixTest = { events: [], commands: [], marks: {}, chunks: { held, loading: 0 } };
  act(() => root.render(createElement(PreviewHost)));
});
afterEach(async () => {
  release();
  await settled();
  act(() => root.render(null));
  delete window.__tandemixTest;
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("the file preview", () => {
  it.each([
    ["a Markdown document", "/docs/help-desk-knowledge.md"],
    ["a PDF", "/docs/q3.pdf"],
    ["an image", "/docs/dot.png"],
  ])("of %s closes on an Esc pressed while its code loads, and stays closed once the code came", async (_, path) => {
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();
    act(() => openPreview({ path }));
    await settled();
    esc();
    await settled();
    expect(ui.get().preview).toBeNull();
    expect(dialog()).toBeNull();
    release();
    await vi.waitFor(() => expect(window.__tandemixTest?.chunks?.loading).toBe(0));
    await settled();
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});
