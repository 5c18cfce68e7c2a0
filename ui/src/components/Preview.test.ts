// @vitest-environment happy-dom
// A file gone from disk, as the preview meets it: by its record, while its
// body reads it, and when it is handed to the desktop's viewer. Each says
// the one sentence, never the native text or a generic failure, and shows
// no size the file no longer has.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { act } from "preact/test-utils";
import type { Resource } from "../api/types";
import type { FailureFacts } from "../api/wire";
import { NativeRejection } from "../bridge";
import { openPreview, resetAll, ui } from "../stores";
import { FakeBridge } from "../test/fakeBridge";
import { PreviewHost } from "./PreviewHost";

const settled = async () => {
  for (let i = 0; i < 8; i++) await act(async () => await Promise.resolve());
};
const dialog = () => document.querySelector<HTMLElement>("[role=dialog]");
const openButton = () => [...(dialog()?.querySelectorAll("button") ?? [])].find((b) => b.textContent === "Open in system viewer");

const gone: FailureFacts = { vendor: null, step: "other", statusCode: null, unreachable: false, reason: "file_missing", exitStatus: null, signal: null };
const missing = (path: string) => {
  throw new NativeRejection(`File not found: ${path}`, gone);
};
const report = (patch: Partial<Resource> = {}): Resource => ({
  id: "r-1", path: "/home/a/report-00.txt", name: "report-00.txt", resource_type: "file_path", file_type: "text", mime_type: "text/plain",
  size_bytes: 9, checksum: null, last_verified: null, last_accessed: null, access_count: 1, is_available: true,
  tags: null, description: null, created_at: "", updated_at: "", ...patch,
});

const container = document.createElement("div");
document.body.appendChild(container);
const root = createRoot(container);
let bridge: FakeBridge;

beforeEach(() => {
  resetAll();
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = new FakeBridge().install();
  act(() => root.render(createElement(PreviewHost)));
});
afterEach(() => {
  act(() => root.render(null));
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("the preview of a file gone from disk", () => {
  it.each([
    ["its record says so", () => bridge.answer("get_resource", report({ is_available: false })).answer("read_file_content", "never read")],
    ["it went while the preview read it", () => bridge.answer("get_resource", report()).answer("read_file_content", () => missing("/home/a/report-00.txt"))],
  ])("says the file's sentence when %s, with no size and nothing to open", async (_, stage) => {
    stage();
    act(() => openPreview({ resourceId: "r-1" }));
    await settled();
    const text = dialog()?.textContent ?? "";
    expect(text).toContain("report-00.txt is no longer on disk");
    expect(text).not.toContain("File not found");
    expect(text).not.toContain("9 B");
    expect(openButton()).toBeUndefined();
  });

  it("of a file there shows its size and content", async () => {
    bridge.answer("get_resource", report({ size_bytes: 15 })).answer("read_file_content", "fifteen bytes!\n");
    act(() => openPreview({ resourceId: "r-1" }));
    await settled();
    expect(dialog()?.textContent).toContain("15 B");
    expect(dialog()?.textContent).toContain("fifteen bytes!");
    expect(openButton()).toBeDefined();
  });

  it("handed to the desktop's viewer after it went, says the sentence, not a generic failure", async () => {
    bridge.answer("get_resource", report()).answer("read_file_content", "nine byte").answer("open_file_external", () => missing("/home/a/report-00.txt"));
    act(() => openPreview({ resourceId: "r-1" }));
    await settled();
    act(() => openButton()?.click());
    await settled();
    const texts = ui.get().toasts.map((t) => t.text);
    expect(texts).toEqual(["report-00.txt is no longer on disk"]);
  });
});
