import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { conversations, resetAll } from "../stores";
import type { Resource } from "../api/types";
import {
  LOOKUP_LIMIT,
  Recent,
  forgetResource,
  lookupResource,
  LOOKUP_TRIES,
  missingAttachments,
  rememberResource,
  removedResources,
  resetResourceCache,
  thumbnailOf,
} from "./resourceCache";

const resource = (id: string, patch: Partial<Resource> = {}): Resource => ({
  id, path: `/home/a/${id}.png`, name: `${id}.png`, resource_type: "file_path", file_type: "png", mime_type: "image/png",
  size_bytes: 10, checksum: null, last_verified: null, last_accessed: null, access_count: 0, is_available: true,
  tags: null, description: null, created_at: "", updated_at: "", ...patch,
});

let bridge: FakeBridge;
beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  resetAll();
  resetResourceCache();
  bridge = new FakeBridge().install();
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("a map of the most recently used", () => {
  it("forgets the least recently used beyond its limit; a read counts as a use", () => {
    const recent = new Recent<string, number>(2);
    recent.set("a", 1);
    recent.set("b", 2);
    expect(recent.get("a")).toBe(1);
    recent.set("c", 3);
    expect(recent.get("b")).toBeUndefined();
    expect([recent.get("a"), recent.get("c"), recent.size]).toEqual([1, 3, 2]);
    recent.set("a", 4);
    expect(recent.size).toBe(2);
  });
});

describe("resource lookups", () => {
  it("asks once per resource; a failed lookup reads as gone and is asked again later", async () => {
    bridge.answer("get_resource", (args: Record<string, unknown>) => resource(String(args.resourceId)));
    expect(await lookupResource("r1")).toMatchObject({ id: "r1" });
    await lookupResource("r1");
    expect(bridge.count("get_resource")).toBe(1);

    bridge.reject("get_resource", "Resource not found: r2");
    expect(await lookupResource("r2")).toBeNull();
    bridge.answer("get_resource", (args: Record<string, unknown>) => resource(String(args.resourceId)));
    expect(await lookupResource("r2")).toMatchObject({ id: "r2" });
    expect(bridge.count("get_resource")).toBe(3);
  });

  it("keeps a bounded number of records", async () => {
    bridge.answer("get_resource", (args: Record<string, unknown>) => resource(String(args.resourceId)));
    for (let i = 0; i <= LOOKUP_LIMIT; i++) await lookupResource(`r${i}`);
    const asked = bridge.count("get_resource");
    await lookupResource(`r${LOOKUP_LIMIT}`);
    expect(bridge.count("get_resource")).toBe(asked);
    // The first one was the least recently used: forgotten, asked again.
    await lookupResource("r0");
    expect(bridge.count("get_resource")).toBe(asked + 1);
  });

  it("a removed resource reads as gone at once, leaves the conversations' files, and asks nothing", async () => {
    bridge.answer("get_resource", (args: Record<string, unknown>) => resource(String(args.resourceId)));
    await lookupResource("r1");
    const thumb = vi.fn(async () => "data:image/png;base64,AAAA");
    await thumbnailOf(resource("r1"), thumb);
    conversations.set((s) => ({ ...s, resources: { 4: [resource("r1"), resource("r2")], 5: [resource("r3")] } }));
    const five = conversations.get().resources[5];

    forgetResource("r1");
    expect(removedResources.get().has("r1")).toBe(true);
    expect(await lookupResource("r1")).toBeNull();
    expect(bridge.count("get_resource")).toBe(1);
    expect(conversations.get().resources[4].map((r) => r.id)).toEqual(["r2"]);
    expect(conversations.get().resources[5]).toEqual(five);
    // Its thumbnail went with it.
    await thumbnailOf(resource("r1"), thumb);
    expect(thumb).toHaveBeenCalledTimes(2);

    // Added again under the same id: known again.
    rememberResource(resource("r1"));
    expect(removedResources.get().has("r1")).toBe(false);
    expect(await lookupResource("r1")).toMatchObject({ id: "r1" });
  });

  it("builds a thumbnail once; one that fails is none", async () => {
    const make = vi.fn(async () => {
      throw new Error("cannot decode");
    });
    expect(await thumbnailOf(resource("r1"), make)).toBeNull();
    expect(await thumbnailOf(resource("r1"), make)).toBeNull();
    expect(make).toHaveBeenCalledTimes(1);
  });
});

describe("a draft's attachments", () => {
  it("are missing when removed, gone from the store, or their file is gone; asked afresh each time", async () => {
    bridge.answer("get_resource", (args: Record<string, unknown>) => {
      const id = String(args.resourceId);
      if (id === "gone") throw "Resource not found: gone";
      return resource(id, { is_available: id !== "deleted-file" });
    });
    forgetResource("removed");
    const missing = await missingAttachments(["here", "gone", "deleted-file", "removed"]);
    // A file gone from disk is told apart from a record that is gone.
    expect([...missing].sort()).toEqual([
      ["deleted-file", "off_disk"],
      ["gone", "removed"],
      ["removed", "removed"],
    ]);
    await missingAttachments(["here"]);
    expect(bridge.calls.filter((c) => c.args.resourceId === "here")).toHaveLength(2);
  });

  it("are not missing while the store is busy: asked again, and once it answers, judged by its answer", async () => {
    const busy: Record<string, number> = { soon: 2, "soon-gone": 1, always: Infinity };
    bridge.answer("get_resource", (args: Record<string, unknown>) => {
      const id = String(args.resourceId);
      if (busy[id]-- > 0) throw "Failed to get resource: database is locked";
      if (id === "soon-gone") throw "Resource not found: soon-gone";
      return resource(id);
    });
    const missing = await missingAttachments(["soon", "soon-gone", "always"]);
    expect([...missing]).toEqual([["soon-gone", "removed"]]);
    const asked = (id: string) => bridge.calls.filter((c) => c.args.resourceId === id).length;
    expect([asked("soon"), asked("soon-gone"), asked("always")]).toEqual([3, 2, LOOKUP_TRIES]);
  });
});
