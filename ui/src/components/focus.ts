// Focus around popups. A dialog or menu remembers what opened it and gives
// focus back there when it closes; Esc and Tab are heard at the document, so
// a dialog whose focused button was disabled while it worked (focus falls to
// the page body then) still closes and keeps Tab inside.
import { useEffect, useRef, type RefObject } from "react";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A click does not always leave focus on the button it pressed (WebKit keeps
// it where it was), so the last control pressed stands in for the opener.
let lastPressed: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener(
    "mousedown",
    (e) => {
      const target = e.target instanceof Element ? e.target.closest<HTMLElement>("button, a[href], [tabindex], select") : null;
      if (target) lastPressed = target;
    },
    true,
  );
}

// The element a popup opening now should give focus back to.
export function currentOpener(): HTMLElement | null {
  const active = document.activeElement as HTMLElement | null;
  if (active && active !== document.body && active.isConnected) return active;
  return lastPressed?.isConnected ? lastPressed : null;
}

// Focus for a control that shows (or shows again) once what the user just
// did has re-rendered the page: tried until it is there and takes focus,
// for about a second. `ifLost`: only while focus is nowhere (on the page
// body), so a user who moved on keeps their place.
export function focusWhenReady(find: () => HTMLElement | null | undefined, { ifLost = false } = {}): void {
  const attempt = (left: number) => {
    const active = document.activeElement;
    if (ifLost && active && active !== document.body) return;
    const el = find();
    if (el?.isConnected) {
      el.focus();
      if (document.activeElement === el) return;
    }
    if (left > 0) setTimeout(() => attempt(left - 1), 16);
  };
  setTimeout(() => attempt(60), 0);
}

// The row of a list (a roving row, see roving.ts) whose menu button is
// `el`: where focus goes when the menu button cannot take it (it shows only
// while its row is hovered or holds focus).
function rowOf(el: HTMLElement): HTMLElement | null {
  return el.closest(".list-row")?.querySelector<HTMLElement>("[data-roving]") ?? null;
}

// Gives focus back to `el`, or to its list row when `el` cannot take it.
export function restoreFocus(el: HTMLElement | null | undefined): void {
  if (!el?.isConnected) return;
  el.focus();
  if (document.activeElement !== el) rowOf(el)?.focus();
}

export function focusables(root: HTMLElement | null): HTMLElement[] {
  return root ? [...root.querySelectorAll<HTMLElement>(FOCUSABLE)] : [];
}

interface Modal {
  root: RefObject<HTMLElement | null>;
  close: () => void;
}

// Open modals, the topmost last: only it answers Esc and Tab.
const open: Modal[] = [];

// Makes `root` a modal: focus moves into it, Tab stays inside, Esc calls
// `onClose` (in every state of the dialog), and on unmount focus returns to
// the opener when it is still in the page.
export function useModal(root: RefObject<HTMLElement | null>, onClose: () => void): void {
  // Read while rendering, before anything inside the dialog can take focus.
  const opener = useRef<HTMLElement | null | undefined>(undefined);
  if (opener.current === undefined) opener.current = typeof document === "undefined" ? null : currentOpener();
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const modal: Modal = { root, close: () => close.current() };
    open.push(modal);
    const el = root.current;
    const first = el?.querySelector<HTMLElement>("[autofocus], input, textarea, select") ?? focusables(el)[0];
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (open[open.length - 1] !== modal) return;
      if (e.key === "Escape") {
        e.preventDefault();
        modal.close();
      } else if (e.key === "Tab") {
        trapTab(e, root.current);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      open.splice(open.indexOf(modal), 1);
      restoreFocus(opener.current);
    };
  }, [root]);
}

function trapTab(e: KeyboardEvent, root: HTMLElement | null): void {
  const items = focusables(root);
  if (!items.length || !root) return;
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement as HTMLElement | null;
  if (!active || !root.contains(active)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && active === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}
