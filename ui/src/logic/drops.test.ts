import { afterEach, describe, expect, it, vi } from "vitest";
import { dispatchEvent } from "../bridge";
import { CHAT_DROP_EVENT, RESOURCE_DROP_EVENT, dropState, droppedPaths, subscribeDrops } from "./drops";

describe("file drops", () => {
  it.each([
    [{ paths: ["/a/b.txt", "/c d/e.pdf"] }, ["/a/b.txt", "/c d/e.pdf"]],
    [{ paths: ["/ok", 3, "", "/bad\0path", null] }, ["/ok"]],
    [{ paths: "/not-a-list" }, []],
    [null, []],
  ])("droppedPaths(%j)", (payload, want) => {
    expect(droppedPaths(payload as never)).toEqual(want);
  });

  afterEach(() => vi.unstubAllGlobals());

  it("shows the overlay between enter and leave, and hands a drop to the showing screen", async () => {
    const sent: Array<[string, unknown]> = [];
    vi.stubGlobal("window", {
      dispatchEvent: (e: CustomEvent) => sent.push([e.type, e.detail]),
    });
    vi.stubGlobal(
      "CustomEvent",
      class {
        constructor(
          public type: string,
          init: { detail: unknown },
        ) {
          (this as unknown as { detail: unknown }).detail = init.detail;
        }
      },
    );
    let screen = "chat";
    await subscribeDrops(() => screen);
    dispatchEvent("tandemix://drag-enter", { paths: [], position: { x: 1, y: 2 } });
    expect(dropState.get().over).toBe(true);
    dispatchEvent("tandemix://drag-leave", null);
    expect(dropState.get().over).toBe(false);
    dispatchEvent("tandemix://drag-over", { position: { x: 3, y: 4 } });
    expect(dropState.get().over).toBe(true);
    dispatchEvent("tandemix://drag-drop", { paths: ["/x/a.png"], position: { x: 3, y: 4 } });
    expect(dropState.get().over).toBe(false);
    screen = "resources";
    dispatchEvent("tandemix://drag-drop", { paths: ["/x/b.csv"], position: { x: 0, y: 0 } });
    dispatchEvent("tandemix://drag-drop", { paths: [], position: { x: 0, y: 0 } });
    expect(sent).toEqual([
      [CHAT_DROP_EVENT, ["/x/a.png"]],
      [RESOURCE_DROP_EVENT, ["/x/b.csv"]],
    ]);
  });
});
