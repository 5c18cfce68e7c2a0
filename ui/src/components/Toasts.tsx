import { X } from "lucide-react";
import { dismissToast, holdToast, ui } from "../stores";
import { useStore } from "../stores/createStore";
import { NoticeText } from "./Notice";

export function Toasts() {
  const toasts = useStore(ui, (s) => s.toasts);
  return (
    <div className="toasts" role="status" aria-live="polite">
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
}
