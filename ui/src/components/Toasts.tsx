// Toasts never cover an action. While a dialog is open they stand inside
// it, after its own content, so Tab reaches their Details and Dismiss
// without leaving the dialog. Otherwise they stand in the page's flow, in
// the place the view keeps for them (ToastHome): under the header of the
// main panel, or above a full-window screen, where they push the content
// aside instead of lying over the composer or a form, with their Details
// open too.
import { X } from "lucide-react";
import { useLayoutEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { dismissToast, holdToast, ui } from "../stores";
import { createStore, useStore } from "../stores/createStore";
import { openDialog } from "./focus";
import { NoticeText } from "./Notice";

// The place the current view keeps for toasts outside a dialog; null while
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
  return <div ref={ref} className="toast-home" />;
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
  const target = dialog ?? home;
  const list = (
    <div ref={stack} className={`toasts${dialog ? " in-dialog" : target ? " in-flow" : ""}`} role="status" aria-live="polite">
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
  // An empty stack takes no room where it stands.
  return toasts.length ? createPortal(list, target) : null;
}
