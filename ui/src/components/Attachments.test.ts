// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { act } from "preact/test-utils";
import type { ChatMessageItem, Resource } from "../api/types";
import { fromStored, type UserItem } from "../events/transcript";
import { forgetResource, resetResourceCache } from "../logic/resourceCache";
import { resetAll } from "../stores";
import { FakeBridge } from "../test/fakeBridge";
import { SentAttachments } from "./Attachments";

const q3 = (patch: Partial<Resource> = {}): Resource => ({
  id: "r-q3", path: "/home/a/q3.pdf", name: "q3.pdf", resource_type: "file_path", file_type: "pdf", mime_type: "application/pdf",
  size_bytes: 10, checksum: null, last_verified: null, last_accessed: null, access_count: 0, is_available: true,
  tags: null, description: null, created_at: "", updated_at: "", ...patch,
});

let bridge: FakeBridge;
let root: Root;
let container: HTMLElement;

const settled = async () => {
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
};
const chip = () => container.querySelector(".attach-chip")!;

async function show(ids: string[], kept?: UserItem["keptFiles"]): Promise<void> {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  act(() => root.render(createElement(SentAttachments, { ids, kept })));
  await settled();
}

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  resetAll();
  resetResourceCache();
  bridge = new FakeBridge().install();
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("a sent message's chip of a file that is gone", () => {
  it("names the file when it is removed while its chip shows, and opens nothing", async () => {
    bridge.answer("get_resource", q3());
    await show(["r-q3"]);
    expect(chip().getAttribute("aria-label")).toBe("Preview q3.pdf");
    act(() => forgetResource("r-q3"));
    await settled();
    expect(chip().tagName).toBe("SPAN");
    expect(chip().textContent).toBe(" q3.pdf is no longer available");
  });

  it("names the file whose record is there but whose file was deleted", async () => {
    bridge.answer("get_resource", q3({ is_available: false }));
    await show(["r-q3"]);
    expect(chip().tagName).toBe("SPAN");
    expect(chip().textContent).toBe(" q3.pdf is no longer on disk");
  });

  it("says only that a file is gone when the page never learnt its name", async () => {
    bridge.reject("get_resource", "Resource not found: r-q3");
    await show(["r-q3"]);
    expect(chip().textContent).toBe(" File no longer available");
  });

  // A later start: the record is gone and the page never saw it; the stored
  // message kept the name when the file was removed (or did not, when it
  // was stored and removed by an earlier release).
  it.each([
    ["kept with the message", JSON.stringify({ attachments: [{ id: "r-q3", name: "q3.pdf", file_type: "pdf" }] }), " q3.pdf is no longer available"],
    ["kept beside a failure", JSON.stringify({ failure: null, attachments: [{ id: "other", name: "x.txt", file_type: "text" }, { id: "r-q3", name: "q3.pdf", file_type: "pdf" }] }), " q3.pdf is no longer available"],
    ["another file's name only", JSON.stringify({ attachments: [{ id: "other", name: "x.txt", file_type: "text" }] }), " File no longer available"],
    ["no metadata", null, " File no longer available"],
    ["metadata that is not the native side's", "[1", " File no longer available"],
  ])("names the file its stored message kept after a restart: %s", async (_, metadata, text) => {
    bridge.reject("get_resource", "Resource not found: Query returned no rows");
    const stored: ChatMessageItem = {
      item_id: "u1", conversation_id: 1, item_type: "user", sequence: 1, round_number: null, content: "Here", thoughts: null,
      tool_name: null, tool_use_id: null, execution_id: null, parameters: null, result: null, error: null, execution_time_ms: null,
      level: null, file_resource_ids: JSON.stringify(["r-q3"]), metadata, created_at: "2026-01-01 00:00:00",
    };
    const item = fromStored([stored]).byId["u1"] as UserItem;
    await show(item.fileResourceIds, item.keptFiles);
    expect(chip().tagName).toBe("SPAN");
    expect(chip().textContent).toBe(text);
  });
});
