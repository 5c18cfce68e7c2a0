// A message with the native text behind it under Details, and the window's
// error banner.
import { X } from "lucide-react";
import { ui, type Notice } from "../stores";
import { useStore } from "../stores/createStore";
import { ReasonDetails } from "./ReasonDetails";

export function NoticeText({ notice, onDetails }: { notice: Notice; onDetails?: () => void }) {
  return (
    <>
      <span>{notice.text}</span>
      <ReasonDetails detail={notice.detail} onToggle={onDetails} />
    </>
  );
}

// `fixed`: a banner the window keeps whatever the store holds (listeners that
// failed to start).
export function Banner({ fixed }: { fixed?: string | null }) {
  const banner = useStore(ui, (s) => s.banner);
  if (!fixed && !banner) return null;
  return (
    <div className="banner" role="alert">
      <div className="stack" style={{ gap: 4, flex: 1, minWidth: 0 }}>
        <NoticeText notice={fixed ? { text: fixed } : banner!} />
      </div>
      {!fixed && (
        <button className="icon-btn" aria-label="Dismiss" onClick={() => ui.set((s) => ({ ...s, banner: null }))}>
          <X size={14} aria-hidden />
        </button>
      )}
    </div>
  );
}
