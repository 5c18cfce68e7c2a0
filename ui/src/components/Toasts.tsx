// Toasts never cover an action and never move the page. While a dialog is
// open they stand inside it, after its own content, so Tab reaches their
// Details and Dismiss without leaving the dialog. Otherwise they float over
// the view, in a layer it keeps for them (ToastHome) that takes no room in
// its flow: over the transcript in the chat (the header and the composer lie
// outside it), over the main panel's body on the other screens, over the
// window on a full-window screen. The layer lies above the context drawer,
// so no panel hides a toast's buttons.
//
// Where in that layer: measured from the controls that lie under it (the
// view's, the drawer's, an open menu's), each a box the stack must not
// cover; the rows of a long list (the transcript's items, a table's rows,
// the prompts, the servers) are not such boxes: they scroll out from under
// it. The stack takes the first corner free of them; failing that, the
// first stretch along the right or left edge where it fits between them;
// failing that, the tallest stretch that holds at least its newest toast,
// scrolling inside. It is placed again whenever it or the view changes
// size (Details opened, the window resized), the page's content changes
// (a screen whose controls come later, the drawer opened) or something
// scrolls under it.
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

// Room kept between the stack and a control above or below it.
const GAP = 4;
// A stretch lower than this holds no toast worth reading.
const LOWEST = 32;

export interface Placement {
  // In the window's coordinates, as `area`.
  box: Box;
  // How it was found: a corner, a stretch along an edge, a stretch too low
  // for the whole stack (it scrolls inside), or none free at all.
  how: Corner | "right" | "left" | "squeezed-right" | "squeezed-left" | "covering";
}

// The stretches of `area`'s height free of `controls` in the column
// [left, left + width), top to bottom.
function freeStretches(area: Box, left: number, width: number, controls: Box[]): Array<[number, number]> {
  const taken = controls
    .filter((c) => c.left < left + width && left < c.right)
    .map((c) => [Math.max(area.top, c.top - GAP), Math.min(area.bottom, c.bottom + GAP)] as const)
    .filter(([top, bottom]) => top < bottom)
    .sort((a, b) => a[0] - b[0]);
  const out: Array<[number, number]> = [];
  let from = area.top;
  for (const [top, bottom] of taken) {
    if (top > from) out.push([from, top]);
    from = Math.max(from, bottom);
  }
  if (from < area.bottom) out.push([from, area.bottom]);
  return out;
}

// Where a stack `width` wide and `height` tall (its newest toast
// `newest` tall) stands in `area` without covering any of `controls`.
export function placeStack(area: Box, width: number, height: number, newest: number, controls: Box[]): Placement {
  const w = Math.min(width, area.right - area.left);
  const corner = CORNERS.find((c) => !controls.some((b) => overlaps(stackBox(area, c, w, height), b)));
  if (corner) return { box: stackBox(area, corner, w, height), how: corner };
  const sides = [
    ["right", area.right - w],
    ["left", area.left],
  ] as const;
  const stretches = sides.flatMap(([side, left]) => freeStretches(area, left, w, controls).map(([top, bottom]) => ({ side, left, top, bottom })));
  const at = (s: (typeof stretches)[number], h: number) => ({ top: s.top, left: s.left, bottom: s.top + h, right: s.left + w });
  const fits = stretches.find((s) => s.bottom - s.top >= height);
  if (fits) return { box: at(fits, height), how: fits.side };
  const tallest = stretches.reduce<(typeof stretches)[number] | null>((best, s) => (!best || s.bottom - s.top > best.bottom - best.top ? s : best), null);
  if (tallest && tallest.bottom - tallest.top >= Math.max(LOWEST, Math.min(newest, height))) {
    return { box: at(tallest, tallest.bottom - tallest.top), how: `squeezed-${tallest.side}` };
  }
  // No room anywhere (a view made only of controls): the corner over the
  // fewest of them.
  const count = (c: Corner) => controls.filter((b) => overlaps(stackBox(area, c, w, height), b)).length;
  const least = CORNERS.reduce((best, c) => (count(c) < count(best) ? c : best), CORNERS[0]);
  return { box: stackBox(area, least, w, height), how: "covering" };
}

const CONTROLS = 'button, a[href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';
// The rows of long lists: they scroll, so a toast may stand over them.
const PASSING = ".transcript-inner, .data-table tbody, .plain-list, .server-list, .catalogue-grid, .context-panel .list, .tool-list";
// What lies over the view beside its own content.
const OVERLAYS = ".context-panel.drawer, .menu, .popover";

// The boxes of the controls in sight under the layer: the view's own (the
// element the layer lies over) and those of a drawer or popup over it, but
// the rows of its lists and the toasts.
function controlsUnder(layer: HTMLElement): Box[] {
  const view = layer.parentElement;
  if (!view) return [];
  const sight = layer.getBoundingClientRect();
  const out: Box[] = [];
  const seen = new Set<Element>();
  for (const root of [view, ...document.querySelectorAll(OVERLAYS)]) {
    for (const el of root.querySelectorAll<HTMLElement>(CONTROLS)) {
      if (seen.has(el) || layer.contains(el) || el.closest(PASSING)) continue;
      seen.add(el);
      const r = el.getBoundingClientRect();
      // Hidden, or only there for screen readers.
      if (r.width < 2 || r.height < 2) continue;
      if (overlaps(r, sight)) out.push(r);
    }
  }
  return out;
}

function place(layer: HTMLElement, stack: HTMLElement): void {
  const area = layer.getBoundingClientRect();
  const newest = (stack.lastElementChild as HTMLElement | null)?.offsetHeight ?? 0;
  const { box, how } = placeStack(area, stack.offsetWidth, stack.scrollHeight, newest, controlsUnder(layer));
  stack.dataset.place = how;
  stack.style.top = `${box.top - area.top}px`;
  stack.style.left = `${box.left - area.left}px`;
  stack.style.maxHeight = `${box.bottom - box.top}px`;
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
    if (!floating || !home || !el) {
      // In a dialog's flow: no place of its own.
      if (el) el.style.top = el.style.left = el.style.maxHeight = "";
      return;
    }
    let pending = 0;
    // Once per frame in which anything changed, whatever changed.
    const again = () => {
      if (!pending)
        pending = requestAnimationFrame(() => {
          pending = 0;
          if (el.isConnected) place(home, el);
        });
    };
    place(home, el);
    const observer = new ResizeObserver(again);
    observer.observe(el);
    // Each toast too: one whose Details open grows inside a stack held to
    // the height it was given, which itself keeps its size.
    for (const t of el.children) observer.observe(t);
    if (home.parentElement) observer.observe(home.parentElement);
    // A view's controls can come after the stack was placed (a screen
    // opened while a toast stands, its list answering later, the drawer
    // opened over it).
    const changed = new MutationObserver(again);
    changed.observe(document.body, { childList: true, subtree: true });
    document.addEventListener("scroll", again, { capture: true, passive: true });
    return () => {
      observer.disconnect();
      changed.disconnect();
      document.removeEventListener("scroll", again, { capture: true });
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
          {t.count > 1 && (
            <span className="toast-count" aria-label={`${t.count} times`}>
              ×{t.count}
            </span>
          )}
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
