// Toasts never cover an action and never move the page. While a dialog is
// open they stand inside it, after its own content, so Tab reaches their
// Details and Dismiss without leaving the dialog. Otherwise they float over
// the view, in a layer it keeps for them (ToastHome) that takes no room in
// its flow: over the transcript in the chat (the header and the composer lie
// outside it), over the main panel's body on the other screens, over the
// window on a full-window screen. In that layer the stack stands in the
// first corner where it covers none of the view's controls (the
// transcript's items excepted: they scroll out from under it), placed again
// whenever it or the view changes size (Details opened, the window resized)
// or the view's content changes (a screen whose controls come later).
import { X } from "lucide-react";
import { useLayoutEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { dismissToast, holdToast, ui } from "../stores";
import { createStore, useStore } from "../stores/createStore";
import { openDialog } from "./focus";
import { NoticeText } from "./Notice";

// The layer the current view keeps for toasts outside a dialog; null while
// none is mounted.
const toastHome = createStore<HTMLElement | null>(null);

export function ToastHome() {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    toastHome.set(el);
    return () => {
      if (toastHome.get() === el) toastHome.set(null);
    };
  }, []);
  return <div ref={ref} className="toast-layer" />;
}

export type Corner = "top-right" | "bottom-right" | "top-left" | "bottom-left";
// In the order they are tried: near the header first, on the side away from
// where reading starts.
export const CORNERS: readonly Corner[] = ["top-right", "bottom-right", "top-left", "bottom-left"];

export interface Box {
  top: number;
  left: number;
  bottom: number;
  right: number;
}

// Where a stack `width` × `height` stands in `area` at `corner` (no taller
// than the area: it scrolls inside beyond that).
export function stackBox(area: Box, corner: Corner, width: number, height: number): Box {
  const h = Math.min(height, area.bottom - area.top);
  const top = corner.startsWith("top") ? area.top : area.bottom - h;
  const left = corner.endsWith("left") ? area.left : area.right - width;
  return { top, left, bottom: top + h, right: left + width };
}

const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// The first corner of `area` where the stack covers none of `controls`; the
// first corner when every one covers some.
export function freeCorner(area: Box, width: number, height: number, controls: Box[]): Corner {
  return CORNERS.find((corner) => !controls.some((c) => overlaps(stackBox(area, corner, width, height), c))) ?? CORNERS[0];
}

const CONTROLS = 'button, a[href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

// The boxes of the view's controls in sight under the layer: those of the
// element the layer lies over, but the transcript's items and the toasts.
function controlsUnder(layer: HTMLElement): Box[] {
  const view = layer.parentElement;
  if (!view) return [];
  const sight = view.getBoundingClientRect();
  const out: Box[] = [];
  for (const el of view.querySelectorAll<HTMLElement>(CONTROLS)) {
    if (layer.contains(el) || el.closest(".transcript-inner")) continue;
    const r = el.getBoundingClientRect();
    // Hidden, or only there for screen readers.
    if (r.width < 2 || r.height < 2) continue;
    if (overlaps(r, sight)) out.push(r);
  }
  return out;
}

function place(layer: HTMLElement, stack: HTMLElement): void {
  const area = layer.getBoundingClientRect();
  stack.dataset.corner = freeCorner(area, stack.offsetWidth, stack.scrollHeight, controlsUnder(layer));
}

export function Toasts() {
  const toasts = useStore(ui, (s) => s.toasts);
  const dialog = useStore(openDialog, (d) => d);
  const home = useStore(toastHome, (h) => h);
  const stack = useRef<HTMLDivElement>(null);
  const newest = toasts.at(-1)?.id;
  // A toast that arrives in a dialog scrolled elsewhere comes into view.
  useLayoutEffect(() => {
    if (dialog && newest !== undefined) stack.current?.lastElementChild?.scrollIntoView?.({ block: "nearest" });
  }, [dialog, newest]);
  const floating = !dialog && home !== null && toasts.length > 0;
  useLayoutEffect(() => {
    const el = stack.current;
    if (!floating || !home || !el) return;
    const again = () => place(home, el);
    again();
    const observer = new ResizeObserver(again);
    observer.observe(el);
    if (home.parentElement) observer.observe(home.parentElement);
    // A view's controls can come after the stack was placed (a screen
    // opened while a toast stands, its list answering later): the stack
    // is placed again once per frame in which the view changed.
    let pending = 0;
    const changed = new MutationObserver(() => {
      if (!pending) pending = requestAnimationFrame(() => {
        pending = 0;
        again();
      });
    });
    if (home.parentElement) changed.observe(home.parentElement, { childList: true, subtree: true });
    return () => {
      observer.disconnect();
      changed.disconnect();
      if (pending) cancelAnimationFrame(pending);
    };
  }, [floating, home, toasts]);
  const target = dialog ?? home;
  const list = (
    <div ref={stack} className={`toasts${dialog ? " in-dialog" : target ? " floating" : ""}`} role="status" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.tone}`}>
          <div className="stack" style={{ gap: 4, flex: 1, minWidth: 0 }}>
            <NoticeText notice={t} onDetails={() => holdToast(t.id)} />
          </div>
          <button className="icon-btn" aria-label="Dismiss" onClick={() => dismissToast(t.id)} style={{ width: 24, height: 24 }}>
            <X size={14} aria-hidden />
          </button>
        </div>
      ))}
    </div>
  );
  if (!target) return list;
  // An empty stack stands nowhere.
  return toasts.length ? createPortal(list, target) : null;
}
