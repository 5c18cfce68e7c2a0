// A message with the native text behind it under Details, and the window's
// error banner.
import { X } from "lucide-react";
import { ui, type Notice } from "../stores";
import { useStore } from "../stores/createStore";
import { ReasonDetails } from "./ReasonDetails";

export function NoticeText({ notice, detailsOpen, onDetails }: { notice: Notice; detailsOpen?: boolean; onDetails?: (open: boolean) => void }) {
  return (
    <>
      <span>{notice.text}</span>
      <ReasonDetails detail={notice.detail} open={detailsOpen} onToggle={onDetails} />
    </>
  );
}

// The window's banners: `fixed`, one the window keeps whatever the store
// holds (listeners that failed to start), and the store's, each in its own
// row so neither hides the other.
export function Banner({ fixed }: { fixed?: string | null }) {
  const banner = useStore(ui, (s) => s.banner);
  if (!fixed && !banner) return null;
  return (
    <div className="banners">
      {fixed && (
        <div className="banner" role="alert">
          <div className="stack" style={{ gap: 4, flex: 1, minWidth: 0 }}>
            <NoticeText notice={{ text: fixed }} />
          </div>
        </div>
      )}
      {banner && (
        <div className="banner" role="alert">
          <div className="stack" style={{ gap: 4, flex: 1, minWidth: 0 }}>
            <NoticeText notice={banner} />
          </div>
          <button className="icon-btn" aria-label="Dismiss" onClick={() => ui.set((s) => ({ ...s, banner: null }))}>
            <X size={14} aria-hidden />
          </button>
        </div>
      )}
    </div>
  );
}
