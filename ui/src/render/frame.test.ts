import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush } from "../test/fakeBridge";
import { afterNextFrame } from "./frame";

let frames: Array<() => void> = [];
beforeEach(() => {
  vi.useFakeTimers();
  frames = [];
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// A page whose frames the test draws by hand; `show` makes a hidden one
// visible.
function withFrames(visibilityState: DocumentVisibilityState) {
  const page = Object.assign(new EventTarget(), { visibilityState });
  vi.stubGlobal("document", page);
  vi.stubGlobal("requestAnimationFrame", (callback: () => void) => frames.push(callback));
  return {
    show() {
      page.visibilityState = "visible";
      page.dispatchEvent(new Event("visibilitychange"));
    },
  };
}

function watch(promise: Promise<void>) {
  const state = { done: false };
  void promise.then(() => (state.done = true));
  return state;
}

describe("afterNextFrame", () => {
  it("resolves at once where nothing draws frames", async () => {
    const state = watch(afterNextFrame());
    await flush();
    expect(state.done).toBe(true);
  });

  it("resolves in a task after the next frame, one frame callback for every waiter", async () => {
    withFrames("visible");
    const first = watch(afterNextFrame());
    const second = watch(afterNextFrame());
    expect(frames).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(first.done).toBe(false);
    frames[0]();
    await flush();
    // The frame callback runs before the frame is drawn: still waiting.
    expect(first.done).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect([first.done, second.done]).toEqual([true, true]);
    // The next caller waits for a frame of its own.
    const third = watch(afterNextFrame());
    expect(frames).toHaveLength(2);
    frames[1]();
    await vi.advanceTimersByTimeAsync(0);
    expect(third.done).toBe(true);
  });

  it("on a hidden page that is shown meanwhile, waits for the frame after the short wait", async () => {
    const page = withFrames("hidden");
    const state = watch(afterNextFrame());
    await vi.advanceTimersByTimeAsync(400);
    page.show();
    await vi.advanceTimersByTimeAsync(200);
    expect(state.done).toBe(false);
    frames[0]();
    await vi.advanceTimersByTimeAsync(0);
    expect(state.done).toBe(true);
  });

  it.each([
    ["a page that stays hidden", "hidden", 500],
    ["a visible page whose frame never comes", "visible", 1000],
  ] as const)("does not wait forever on %s", async (_, visibility, ms) => {
    withFrames(visibility);
    const state = watch(afterNextFrame());
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(state.done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(state.done).toBe(true);
    // A frame that comes later changes nothing.
    frames[0]();
    await vi.advanceTimersByTimeAsync(0);
    expect(state.done).toBe(true);
  });
});
