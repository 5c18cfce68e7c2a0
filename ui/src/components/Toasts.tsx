import { X } from "lucide-react";
import { dismissToast, ui } from "../stores";
import { useStore } from "../stores/createStore";

export function Toasts() {
  const toasts = useStore(ui, (s) => s.toasts);
  return (
    <div className="toasts" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.tone}`}>
          <span style={{ flex: 1 }}>{t.text}</span>
          <button className="icon-btn" aria-label="Dismiss" onClick={() => dismissToast(t.id)} style={{ width: 24, height: 24 }}>
            <X size={14} aria-hidden />
          </button>
        </div>
      ))}
    </div>
  );
}
