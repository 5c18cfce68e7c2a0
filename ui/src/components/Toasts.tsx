// Toasts float over the window's corner. While a dialog is open they stand
// inside it, after its own content, so they never cover its actions and Tab
// reaches their Details and Dismiss without leaving the dialog.
import { X } from "lucide-react";
import { useLayoutEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { dismissToast, holdToast, ui } from "../stores";
import { useStore } from "../stores/createStore";
import { openDialog } from "./focus";
import { NoticeText } from "./Notice";

export function Toasts() {
  const toasts = useStore(ui, (s) => s.toasts);
  const dialog = useStore(openDialog, (d) => d);
  const stack = useRef<HTMLDivElement>(null);
  const newest = toasts.at(-1)?.id;
  // A toast that arrives in a dialog scrolled elsewhere comes into view.
  useLayoutEffect(() => {
    if (dialog && newest !== undefined) stack.current?.lastElementChild?.scrollIntoView?.({ block: "nearest" });
  }, [dialog, newest]);
  const list = (
    <div ref={stack} className={`toasts${dialog ? " in-dialog" : ""}`} role="status" aria-live="polite">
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
  if (!dialog) return list;
  // An empty slot takes no room in the dialog.
  return toasts.length ? createPortal(list, dialog) : null;
}
