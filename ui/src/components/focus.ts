// Focus around popups. A dialog or menu remembers what opened it and gives
// focus back there when it closes; Esc and Tab are heard at the document, so
// a dialog whose focused button was disabled while it worked (focus falls to
// the page body then) still closes and keeps Tab inside.
import { options, type VNode } from "preact";
import { createElement, useLayoutEffect, useRef, type RefObject } from "react";
import { createStore } from "../stores/createStore";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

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
// did has re-rendered the page. The request is kept and tried after every
// render (installFocusRequests), so the control takes focus in the same
// commit that puts it in the page or enables it. A control outside an open
// popup waits for the popup to close, which would otherwise hand focus back
// to its opener; one inside it takes focus at once. `ifLost`: only while focus is nowhere (on the page body), so a
// user who moved on keeps their place. A key or a click drops a request
// still waiting: the user has moved on.
interface FocusRequest {
  find: () => HTMLElement | null | undefined;
  ifLost: boolean;
}
let request: FocusRequest | null = null;

export function focusWhenReady(find: () => HTMLElement | null | undefined, { ifLost = false } = {}): void {
  request = { find, ifLost };
  flushFocusRequest();
}

// Under automation, whether a request waits (the end-to-end tests do not
// take the body's focus for a fall while one does).
function tellPending(): void {
  const hook = typeof window === "undefined" ? undefined : window.__tandemixTest;
  if (hook) hook.focusPending = request !== null;
}

// Tries the waiting request; true when it was settled (focused or dropped).
function flushFocusRequest(): boolean {
  const settled = settleFocusRequest();
  tellPending();
  return settled;
}

function settleFocusRequest(): boolean {
  if (!request) return false;
  const active = document.activeElement;
  if (request.ifLost && active && active !== document.body) {
    request = null;
    return true;
  }
  const el = request.find();
  if (!el?.isConnected) return false;
  // Under an open popup only a control of the popup itself may take focus.
  const top = popups[popups.length - 1]?.root.current;
  if (top && !top.contains(el)) return false;
  el.focus();
  if (document.activeElement !== el) return false;
  request = null;
  return true;
}

let requestsInstalled = false;
let flushQueued = false;

// Tries a waiting focus request once after each render: queued from the
// render, it runs when the render's commit (layout effects included) is
// done, before the browser takes the next key or paints.
export function installFocusRequests(): void {
  if (requestsInstalled) return;
  requestsInstalled = true;
  const previous = options.diffed;
  options.diffed = (vnode: VNode) => {
    previous?.(vnode);
    if (!request || flushQueued) return;
    flushQueued = true;
    queueMicrotask(() => {
      flushQueued = false;
      flushFocusRequest();
    });
  };
  const drop = () => {
    request = null;
    tellPending();
  };
  document.addEventListener("keydown", drop, true);
  document.addEventListener("mousedown", drop, true);
  installFocusKeeper();
}

// Focus would stay on the page's body after the control holding it went
// (removed, disabled or hidden by what it did: a step of a form replaced by
// the next, a dialog's button that closed it, a button that says it is
// checking): it goes to the nearest control that still stands, the first
// of the closest container of that control still in the page (within the
// topmost popup). It is looked for once the page has settled, so where a
// focus request or a closing popup puts it comes first. A click on no
// control, the control still there, leaves focus where the user put it.
// `waiting`: it went while nothing around it could take focus (a form
// disabled while it works); it takes focus back once usable again.
let lastFocus: { el: HTMLElement; around: HTMLElement[]; waiting?: boolean } | null = null;
const usable = (el: HTMLElement) =>
  el.isConnected && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0 && !el.closest("[hidden], [inert]");

function keepFocus(): void {
  const active = document.activeElement;
  // A focus request still waiting for its control says where focus goes.
  if (!lastFocus || request || (active && active !== document.body)) return;
  const { el, around } = lastFocus;
  if (usable(el)) {
    if (lastFocus.waiting) el.focus({ preventScroll: true });
    return;
  }
  const top = popups[popups.length - 1]?.root.current ?? null;
  const boxes = [...around.filter((box) => box.isConnected && (!top || top.contains(box))), ...(top ? [top] : [])];
  for (const box of boxes) {
    for (const control of focusables(box)) {
      if (!usable(control)) continue;
      // Where the user reads stays as it is.
      control.focus({ preventScroll: true });
      if (document.activeElement === control) return;
    }
  }
  lastFocus.waiting = true;
}
// Preact runs effects (where a view asks for focus) after the next frame.
const afterEffects = (run: () => void) => requestAnimationFrame(() => setTimeout(() => setTimeout(run, 0), 0));

function installFocusKeeper(): void {
  document.addEventListener(
    "focusin",
    (e) => {
      if (!(e.target instanceof HTMLElement)) return;
      const around: HTMLElement[] = [];
      for (let box = e.target.parentElement; box && box !== document.body; box = box.parentElement) around.push(box);
      lastFocus = { el: e.target, around };
    },
    true,
  );
  let queued = false;
  // After the renders the change started and their effects, once the page
  // was laid out (WebKit lets go of a control hidden by a style only then).
  const soon = () => {
    if (queued || !lastFocus) return;
    queued = true;
    afterEffects(() => {
      queued = false;
      keepFocus();
    });
  };
  document.addEventListener("focusout", soon, true);
  new MutationObserver(soon).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "hidden", "class"] });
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

// dialog: focus moves in, Tab stays inside; menu: focus moves to its first
// item, Tab out of it closes it; drawer: focus moves to its first control
// (it may cover what opened it), Tab leaves it open.
export type PopupKind = "dialog" | "menu" | "drawer";

interface Popup {
  root: RefObject<HTMLElement | null>;
  close: () => void;
  kind: PopupKind;
}

// Open popups (dialogs, menus, the context drawer), the topmost last: only
// it answers Esc and Tab.
const popups: Popup[] = [];

// The toast slot of the topmost open dialog, or null: what floats over the
// window (toasts) goes there instead, inside the dialog after its content,
// where it covers none of the dialog's controls and Tab reaches it.
export const openDialog = createStore<HTMLElement | null>(null);

const TOAST_SLOT = "toast-slot";

// The place a dialog keeps for toasts: its last child, so what the dialog
// shows later still comes before it.
export function ToastSlot() {
  return createElement("div", { className: TOAST_SLOT });
}

function updateOpenDialog(): void {
  const top = popups.filter((p) => p.kind === "dialog").at(-1)?.root.current;
  openDialog.set(top?.querySelector<HTMLElement>(`:scope > .${TOAST_SLOT}`) ?? top ?? null);
}

// Esc and Tab for every popup, heard at the document in the capture phase:
// a popup answers a key pressed at any moment it is in the page, wherever
// focus is (still on the opener, or on the body after its focused button
// was disabled).
function onPopupKey(e: KeyboardEvent): void {
  const top = popups[popups.length - 1];
  if (!top) return;
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    top.close();
  } else if (e.key === "Tab") {
    if (top.kind === "dialog") trapTab(e, top.root.current);
    else if (top.kind === "menu" && top.root.current?.contains(document.activeElement)) top.close();
  }
}

// Makes `root` a popup of `kind` from the commit that puts it in the page (a
// layout effect, before the browser paints or takes the next key): Esc calls
// `onClose`, and on unmount focus returns to the opener when it is still in
// the page. `active`: false while the popup is not shown (a closed menu, a
// docked panel).
export function usePopup(root: RefObject<HTMLElement | null>, onClose: () => void, kind: PopupKind, active = true): void {
  // Read while rendering, before anything inside the popup can take focus.
  const opener = useRef<HTMLElement | null | undefined>(undefined);
  if (opener.current === undefined && active) opener.current = typeof document === "undefined" ? null : currentOpener();
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    if (!active) return;
    const popup: Popup = { root, close: () => close.current(), kind };
    if (!popups.length) document.addEventListener("keydown", onPopupKey, true);
    popups.push(popup);
    updateOpenDialog();
    const el = root.current;
    // A control rendered with autoFocus took focus as it mounted
    // (autofocus.ts); otherwise a dialog starts in its first field.
    if (!el?.contains(document.activeElement)) {
      const first = kind === "dialog" ? el?.querySelector<HTMLElement>("input, textarea, select") : null;
      (first ?? focusables(el)[0])?.focus();
    }
    return () => {
      popups.splice(popups.indexOf(popup), 1);
      updateOpenDialog();
      if (!popups.length) document.removeEventListener("keydown", onPopupKey, true);
      // A focus request made while it was open says where focus goes now.
      if (!flushFocusRequest()) restoreFocus(opener.current);
      opener.current = undefined;
    };
  }, [root, kind, active]);
}

export function useModal(root: RefObject<HTMLElement | null>, onClose: () => void): void {
  usePopup(root, onClose, "dialog");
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
