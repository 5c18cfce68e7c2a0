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
// it. A stack that stands stays where it is while nothing comes under it;
// when a control would, it moves the shortest way along its edge to a
// stretch that holds it. A stack standing for the first time takes the
// first corner free of controls, else the first stretch along the right or
// left edge that holds it. Where none holds the whole stack, its older
// notices fold into a count ("3 notices") at its top, which opens them all
// as a popup; the newest ones stay in sight as long as any free stretch
// holds them. The stack is placed again only when what it depends on
// changed: its own size or a toast's (Details opened), the view's size,
// controls added or removed outside the lists' rows, or a scroll of
// something other than a list of rows.
import { X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { dismissToast, holdToast, pauseToasts, ui } from "../stores";
import { createStore, useStore } from "../stores/createStore";
import { focusables, openDialog } from "./focus";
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
// than the area).
export function stackBox(area: Box, corner: Corner, width: number, height: number): Box {
  const h = Math.min(height, area.bottom - area.top);
  const top = corner.startsWith("top") ? area.top : area.bottom - h;
  const left = corner.endsWith("left") ? area.left : area.right - width;
  return { top, left, bottom: top + h, right: left + width };
}

const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// Room kept between the stack and a control above or below it.
const GAP = 4;
// Between two toasts of the stack, and between the count and the first
// toast shown (the stack's CSS gap).
const BETWEEN = 8;
// The folded count's size.
export const FOLD_WIDTH = 120;
export const FOLD_HEIGHT = 32;
// What folding one more notice weighs against moving the stack, in px.
const FOLD_COST = 160;

export type Side = "right" | "left";

export interface Placement {
  // In the window's coordinates, as `area`.
  box: Box;
  // How it was found: a corner, a stretch along an edge, where it stood
  // before (kept or moved along its edge), or none free at all.
  how: Corner | Side | "kept" | "moved" | "covering";
  side: Side;
  // Which edge stays where it is when the stack grows: a stack in a bottom
  // corner grows upwards.
  anchor: "top" | "bottom";
  // How many of the newest toasts stand; the older ones are folded into
  // the count (all of them when 0).
  shown: number;
  // How many toasts there were.
  total: number;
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

const columnLeft = (area: Box, side: Side, width: number) => (side === "right" ? area.right - width : area.left);

// The stack's height when its newest `shown` toasts stand (`heights`: each
// toast's, oldest first), the count above them when some are folded.
function stackHeight(heights: readonly number[], shown: number): number {
  const toasts = heights.slice(heights.length - shown);
  const own = toasts.reduce((sum, h) => sum + h, 0) + BETWEEN * Math.max(0, toasts.length - 1);
  if (shown === heights.length) return own;
  return FOLD_HEIGHT + (shown ? BETWEEN + own : 0);
}

// Where a stack `width` wide whose toasts are `heights` tall (oldest first)
// stands in `area` without covering any of `controls`, given where it stood
// (`last`, null the first time). As many of the newest toasts as a free
// place holds stand; the rest fold into the count. `scrolling`: placed
// because the page scrolls under it.
export function placeStack(
  area: Box,
  width: number,
  heights: readonly number[],
  controls: Box[],
  last: Placement | null = null,
  scrolling = false,
): Placement {
  const room = area.bottom - area.top;
  const fitting = (shown: number) => {
    const height = stackHeight(heights, shown);
    return height > room ? null : { height, w: Math.min(shown ? width : FOLD_WIDTH, area.right - area.left) };
  };
  if (!last) {
    for (let shown = heights.length; shown >= 0; shown--) {
      const size = fitting(shown);
      const placed = size && first(area, size.w, size.height, controls);
      if (placed) return { ...placed, shown, total: heights.length };
    }
  } else {
    // A stack that stood keeps to its edge before it crosses to the other
    // one. There, the place that moves it least, where a notice folded
    // counts as a move of FOLD_COST: it moves a little to keep its
    // notices open, and folds rather than jump far while the page scrolls
    // under it. At rest, the newest notice stands wherever a place along
    // the edge holds it, however far: the count alone only where none does.
    const passes = scrolling ? [[heights.length, 0]] : [[heights.length, 1], [0, 0]];
    for (const side of [last.side, last.side === "right" ? "left" : "right"] as const) {
      for (const [most, least] of passes) {
        let best: Placement | null = null;
        let cost = Infinity;
        for (let shown = most; shown >= least; shown--) {
          const size = fitting(shown);
          const placed = size && nearest(area, size.w, size.height, controls, last, side);
          if (!placed) continue;
          const edge = (b: Box) => (last.anchor === "bottom" ? b.bottom : b.top);
          const moved = Math.abs(edge(placed.box) - edge(last.box)) + FOLD_COST * (heights.length - shown);
          if (moved < cost) [best, cost] = [{ ...placed, shown, total: heights.length }, moved];
        }
        if (best) return best;
      }
    }
  }
  // No room anywhere (a view made only of controls): the count alone, in
  // the corner over the fewest of them.
  const w = Math.min(FOLD_WIDTH, area.right - area.left);
  const count = (c: Corner) => controls.filter((b) => overlaps(stackBox(area, c, w, FOLD_HEIGHT), b)).length;
  const least = CORNERS.reduce((best, c) => (count(c) < count(best) ? c : best), CORNERS[0]);
  const side = least.endsWith("left") ? "left" : "right";
  return { box: stackBox(area, least, w, FOLD_HEIGHT), how: "covering", side, anchor: least.startsWith("top") ? "top" : "bottom", shown: 0, total: heights.length };
}

type Found = Omit<Placement, "shown" | "total">;

// A stack standing for the first time: the first free corner, else the
// first stretch along the right, then the left edge that holds it.
function first(area: Box, w: number, height: number, controls: Box[]): Found | null {
  const corner = CORNERS.find((c) => !controls.some((b) => overlaps(stackBox(area, c, w, height), b)));
  if (corner) return { box: stackBox(area, corner, w, height), how: corner, side: corner.endsWith("left") ? "left" : "right", anchor: corner.startsWith("top") ? "top" : "bottom" };
  for (const side of ["right", "left"] as const) {
    const left = columnLeft(area, side, w);
    const fits = freeStretches(area, left, w, controls).find(([top, bottom]) => bottom - top >= height);
    if (fits) return { box: { top: fits[0], left, bottom: fits[0] + height, right: left + w }, how: side, side, anchor: "top" };
  }
  return null;
}

// A stack that stood: where it was if that is still free, else the free
// place nearest to it along `side`.
function nearest(area: Box, w: number, height: number, controls: Box[], last: Placement, side: Side): Found | null {
  const want = last.anchor === "bottom" ? last.box.bottom - height : last.box.top;
  const clamped = Math.min(Math.max(want, area.top), area.bottom - height);
  const left = columnLeft(area, side, w);
  let best: number | null = null;
  for (const [top, bottom] of freeStretches(area, left, w, controls)) {
    if (bottom - top < height) continue;
    const at = Math.min(Math.max(clamped, top), bottom - height);
    if (best === null || Math.abs(at - clamped) < Math.abs(best - clamped)) best = at;
  }
  if (best === null) return null;
  const box = { top: best, left, bottom: best + height, right: left + w };
  const same = side === last.side && box.top === last.box.top && box.bottom === last.box.bottom && box.left === last.box.left;
  // A stack grown from a bottom corner keeps growing upwards.
  const anchor = side === last.side && best === clamped ? last.anchor : "top";
  return { box, how: same ? "kept" : "moved", side, anchor };
}

const CONTROLS = 'button, a[href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';
// The rows of long lists: they scroll, so a toast may stand over them.
const PASSING = ".transcript-inner, .data-table tbody, .plain-list, .server-list, .catalogue-grid, .context-panel .list, .tool-list";
// What lies over the view beside its own content.
const OVERLAYS = ".context-panel.drawer, .menu, .popover";

// The boxes of the controls in sight under the layer: the view's own (the
// element the layer lies over) and those of a drawer or popup over it, but
// the rows of its lists and the toasts. The lists' rows are never visited:
// a transcript of 1,000 items costs what an empty one does.
function controlsUnder(layer: HTMLElement): Box[] {
  const view = layer.parentElement;
  if (!view) return [];
  const sight = layer.getBoundingClientRect();
  const out: Box[] = [];
  const seen = new Set<Element>();
  const skip = (node: Node) => node === layer || (node instanceof Element && node.matches(PASSING));
  const walk = (root: Node, visit: (el: HTMLElement) => void) => {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT, {
      acceptNode: (node) => (skip(node) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
    });
    for (let node = walker.nextNode(); node; node = walker.nextNode()) visit(node as HTMLElement);
  };
  // The overlays too are looked for around the lists' rows, not in them.
  const overlays: HTMLElement[] = [];
  walk(document.body, (el) => {
    if (el.matches(OVERLAYS)) overlays.push(el);
  });
  for (const root of [view, ...overlays]) {
    walk(root, (el) => {
      if (seen.has(el) || !el.matches(CONTROLS)) return;
      seen.add(el);
      const r = el.getBoundingClientRect();
      // Hidden, or only there for screen readers.
      if (r.width < 2 || r.height < 2) return;
      if (overlaps(r, sight)) out.push(r);
    });
  }
  return out;
}

// A change the stack's place depends on: not one inside a list's rows or
// inside the stack itself.
const counts = (node: Node, stack: HTMLElement) => {
  const el = node instanceof Element ? node : node.parentElement;
  return !!el && !stack.contains(el) && !el.closest(PASSING);
};
// A scroll that can bring a control under the stack: not that of a
// scroller holding only a list's rows (the transcript).
const scrollCounts = (target: EventTarget | null) => {
  if (!(target instanceof Element)) return true;
  const only = target.childElementCount === 1 ? target.firstElementChild : null;
  return !only?.matches(PASSING);
};

// Under automation the placements' count and time, for the benchmarks.
function timed(run: () => void): void {
  const hook = typeof window === "undefined" ? undefined : window.__tandemixTest;
  if (!hook) return run();
  const t0 = performance.now();
  run();
  hook.marks.toastPlacements = (hook.marks.toastPlacements ?? 0) + 1;
  hook.marks.toastPlacementMs = (hook.marks.toastPlacementMs ?? 0) + performance.now() - t0;
}

// Places the stack over `layer` and answers where; `popup`: the folded
// notices are open, standing from the count over whatever lies there;
// `scrolling`: the page scrolled under it.
function place(layer: HTMLElement, stack: HTMLElement, last: Placement | null, popup: boolean, scrolling: boolean): Placement {
  const area = layer.getBoundingClientRect();
  const toasts = [...stack.querySelectorAll<HTMLElement>(":scope > .toast")];
  // Measured as they stand unfolded; the stack's height bound changes none
  // of their sizes (it scrolls), so it is left as it is: touching it would
  // lay the page out again before the measuring.
  for (const t of toasts) if (t.hidden) t.hidden = false;
  if (stack.style.width) stack.style.width = "";
  let placed: Placement;
  if (popup && last) {
    // From the count, as tall as the layer allows; it scrolls inside.
    const w = Math.min(stack.offsetWidth, area.right - area.left);
    const left = last.side === "right" ? area.right - w : area.left;
    const height = Math.min(stack.scrollHeight, area.bottom - area.top);
    const top = last.anchor === "bottom" ? Math.max(area.top, last.box.bottom - height) : Math.min(last.box.top, area.bottom - height);
    placed = { ...last, box: { top, left, bottom: top + height, right: left + w }, shown: toasts.length, total: toasts.length };
  } else {
    const heights = toasts.map((t) => t.getBoundingClientRect().height);
    placed = placeStack(area, stack.offsetWidth, heights, controlsUnder(layer), last, scrolling);
    toasts.forEach((t, i) => {
      const folded = i < toasts.length - placed.shown;
      if (t.hidden !== folded) t.hidden = folded;
    });
    if (!placed.shown) stack.style.width = `${placed.box.right - placed.box.left}px`;
  }
  const { box, how } = placed;
  // Only what changed is written: an unchanged place costs no layout.
  const set = (name: "top" | "left" | "maxHeight", value: string) => {
    if (stack.style[name] !== value) stack.style[name] = value;
  };
  const named = popup ? "popup" : how;
  if (stack.dataset.place !== named) stack.dataset.place = named;
  set("top", `${box.top - area.top}px`);
  set("left", `${box.left - area.left}px`);
  set("maxHeight", `${box.bottom - box.top}px`);
  // The popup, taller than the room, shows its newest end; a stack that is
  // not open holds all it shows.
  if (popup) stack.scrollTop = stack.scrollHeight;
  return placed;
}

const DISMISS = "button[aria-label=Dismiss]";

export function Toasts() {
  const toasts = useStore(ui, (s) => s.toasts);
  const dialog = useStore(openDialog, (d) => d);
  const home = useStore(toastHome, (h) => h);
  const stack = useRef<HTMLDivElement>(null);
  const fold = useRef<HTMLButtonElement>(null);
  // Where the stack stood last in this layer.
  const last = useRef<{ home: HTMLElement; placed: Placement } | null>(null);
  // The control of the stack that holds focus, and the one outside it that
  // had focus before: where focus goes when the notices have none left.
  const inside = useRef<HTMLElement | null>(null);
  const before = useRef<HTMLElement | null>(null);
  // How many notices are folded into the count, and whether they are open.
  const [folded, setFolded] = useState(0);
  const [popup, setPopup] = useState(false);
  const newest = toasts.at(-1)?.id;
  // In a dialog the notices have a strip of their own under its content:
  // its newest end is in sight.
  useLayoutEffect(() => {
    if (dialog && newest !== undefined) dialog.scrollTop = dialog.scrollHeight;
  }, [dialog, newest]);
  useEffect(() => {
    const onFocusIn = (e: FocusEvent) => {
      const el = stack.current;
      const target = e.target instanceof HTMLElement ? e.target : null;
      if (!el || !target || !el.contains(target)) {
        inside.current = null;
        return;
      }
      inside.current = target;
      if (e.relatedTarget instanceof HTMLElement && !el.contains(e.relatedTarget)) before.current = e.relatedTarget;
    };
    document.addEventListener("focusin", onFocusIn, true);
    return () => document.removeEventListener("focusin", onFocusIn, true);
  }, []);
  // Where focus goes from a control of the stack that goes away (`gone`:
  // its notice; null for the count): the next notice's Dismiss (after it,
  // else before it), else the count, else the control that had focus
  // before the notices, else the first control of what they stand over.
  const handOn = (gone: HTMLElement | null) => {
    const el = stack.current;
    const all = el ? [...el.querySelectorAll<HTMLElement>(":scope > .toast")] : [];
    const shown = (t: HTMLElement) => t !== gone && !t.hidden && t.isConnected;
    const at = gone ? all.indexOf(gone) : all.length;
    const next = at < 0 ? all.reverse().find(shown) : (all.slice(at + 1).find(shown) ?? all.slice(0, at).reverse().find(shown));
    const view = home?.parentElement ?? dialog?.closest<HTMLElement>("[role=dialog]") ?? null;
    const candidates = [
      next?.querySelector<HTMLElement>(DISMISS),
      gone && fold.current?.isConnected && !fold.current.hidden ? fold.current : null,
      before.current,
      ...focusables(view).filter((c) => !el?.contains(c)),
    ];
    for (const c of candidates) {
      if (!c?.isConnected) continue;
      c.focus();
      if (document.activeElement === c) return;
    }
  };
  const dismiss = (id: number, button: HTMLElement) => {
    const toastEl = button.closest<HTMLElement>(".toast");
    const active = document.activeElement;
    // Focus leaves with the notice only when it was there (a click in
    // WebKit leaves it where it was).
    if (toastEl && (!active || active === document.body || toastEl.contains(active))) handOn(toastEl);
    dismissToast(id);
  };
  const floating = !dialog && home !== null && toasts.length > 0;
  const open = popup && floating && folded > 0;
  useLayoutEffect(() => {
    const el = stack.current;
    if (!floating || !home || !el) {
      // In a dialog's flow: no place of its own, and every toast in it.
      if (el) {
        el.style.top = el.style.left = el.style.maxHeight = el.style.width = "";
        for (const t of el.querySelectorAll<HTMLElement>(":scope > .toast")) t.hidden = false;
      }
      if (!toasts.length) last.current = null;
      setFolded(0);
      return;
    }
    let pending = 0;
    // Whether all that asked for the next placement were scrolls.
    let onlyScrolled = true;
    const run = (scrolling = false) =>
      timed(() => {
        const before = last.current?.home === home ? last.current.placed : null;
        const placed = place(home, el, before, open, scrolling);
        last.current = { home, placed };
        setFolded((n) => (open ? n : toasts.length - placed.shown));
      });
    // At most once a frame, and only after a change that counts.
    const again = (scrolled = false) => {
      onlyScrolled &&= scrolled;
      if (!pending)
        pending = requestAnimationFrame(() => {
          pending = 0;
          const scrolling = onlyScrolled;
          onlyScrolled = true;
          if (el.isConnected) run(scrolling);
        });
    };
    run();
    const observer = new ResizeObserver(() => again());
    observer.observe(el);
    // Each toast too: one whose Details open grows inside a stack held to
    // the height it was given, which itself keeps its size.
    for (const t of el.children) observer.observe(t);
    if (home.parentElement) observer.observe(home.parentElement);
    // A view's controls can come after the stack was placed (a screen
    // opened while a toast stands, its list answering later, the drawer
    // opened over it).
    const changed = new MutationObserver((records) => {
      if (records.some((r) => counts(r.target, el))) again();
    });
    changed.observe(document.body, { childList: true, subtree: true });
    const scrolled = (e: Event) => {
      if (scrollCounts(e.target)) again(true);
    };
    document.addEventListener("scroll", scrolled, { capture: true, passive: true });
    return () => {
      observer.disconnect();
      changed.disconnect();
      document.removeEventListener("scroll", scrolled, { capture: true });
      if (pending) cancelAnimationFrame(pending);
    };
  }, [floating, home, toasts, open]);
  // Open, the popup holds its notices (none times out under the reader).
  // It closes by Esc, and by a click outside it. Esc from inside it gives
  // focus back to the count; from a field elsewhere focus stays in that
  // field, so what the user types next still goes there.
  useEffect(() => {
    if (!open) return;
    pauseToasts(true);
    const within = (node: unknown) => node instanceof Node && !!stack.current?.contains(node);
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      const fromPopup = within(document.activeElement);
      setPopup(false);
      if (fromPopup) fold.current?.focus();
    };
    const onDown = (e: MouseEvent) => {
      if (!within(e.target)) setPopup(false);
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("mousedown", onDown, true);
    return () => {
      pauseToasts(false);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("mousedown", onDown, true);
    };
  }, [open]);
  useEffect(() => {
    if (popup && (!floating || folded === 0)) setPopup(false);
  }, [popup, floating, folded]);
  // A control of the stack that held focus and went (its notice gone or
  // folded, the count no longer needed) hands focus on rather than leave
  // it on the page's body: a count that went to the newest notice that now
  // stands.
  useLayoutEffect(() => {
    const held = inside.current;
    if (!held || (held.isConnected && !held.closest("[hidden]"))) return;
    inside.current = null;
    const active = document.activeElement;
    if (active && active !== document.body && active !== held) return;
    handOn(held === fold.current ? null : (held.closest<HTMLElement>(".toast") ?? null));
  });
  const target = dialog ?? home;
  // Open, it counts every notice the popup shows.
  const counted = open ? toasts.length : folded;
  const count = counted === 1 ? "1 notice" : `${counted} notices`;
  const list = (
    <div
      ref={stack}
      className={`toasts${dialog ? " in-dialog" : target ? " floating" : ""}${open ? " open" : ""}`}
      role="status"
      aria-live="polite"
    >
      {floating && (
        <button
          ref={fold}
          className="toast-fold"
          hidden={folded === 0}
          aria-expanded={open}
          aria-label={open ? `Hide ${count}` : `Show ${count}`}
          onClick={() => setPopup((p) => !p)}
        >
          {count}
        </button>
      )}
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.tone}`}>
          <div className="stack" style={{ gap: 4, flex: 1, minWidth: 0 }}>
            <NoticeText notice={t} detailsOpen={t.detailsOpen} onDetails={(open) => holdToast(t.id, open)} />
          </div>
          {t.count > 1 && (
            <span className="toast-count" aria-label={`${t.count} times`}>
              ×{t.count}
            </span>
          )}
          <button className="icon-btn" aria-label="Dismiss" onClick={(e) => dismiss(t.id, e.currentTarget)} style={{ width: 24, height: 24 }}>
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
