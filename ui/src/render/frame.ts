// Work a new view does not need for its first frame waits for that frame:
// in WebKitGTK the rendering update waits behind every task already queued,
// so each answer or chunk asked for right after a commit pushes the frame
// back. An animation-frame callback runs just before the frame is drawn and
// a task posted from it runs once it has been; every caller waiting for the
// same frame shares one callback.
//
// Where there are no frames (tests, no document) it resolves at once. A
// hidden page draws none: the main window's first view is committed while
// the window is still hidden and it shows a little later, so a hidden page
// waits a short while for being shown, then for its frame; one that stays
// hidden goes on without it. Nothing waits forever on a frame.
const HIDDEN_WAIT_MS = 500;
const VISIBLE_WAIT_MS = 1000;

let pending: Promise<void> | null = null;

export function afterNextFrame(): Promise<void> {
  if (typeof requestAnimationFrame !== "function" || typeof document === "undefined") return Promise.resolve();
  if (pending) return pending;
  const next = new Promise<void>((resolve) => {
    const hidden = document.visibilityState === "hidden";
    let settled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onShown = () => {
      if (document.visibilityState !== "visible") return;
      clearTimeout(timer);
      timer = setTimeout(settle, VISIBLE_WAIT_MS);
    };
    const settle = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (hidden) document.removeEventListener("visibilitychange", onShown);
      if (pending === next) pending = null;
      resolve();
    };
    timer = setTimeout(settle, hidden ? HIDDEN_WAIT_MS : VISIBLE_WAIT_MS);
    if (hidden) document.addEventListener("visibilitychange", onShown);
    requestAnimationFrame(() => setTimeout(settle, 0));
  });
  pending = next;
  return next;
}
