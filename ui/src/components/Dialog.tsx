// A modal dialog: traps focus while open, closes on Esc, returns focus to
// what opened it. Its title and the notices that stand in it stay in sight:
// only its content between them scrolls.
import { useId, useRef, type ReactNode } from "react";
import { ToastSlot, useModal } from "./focus";

export function Dialog({
  title,
  onClose,
  children,
  wide,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  wide?: boolean;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useModal(ref, onClose);
  return (
    <div className="scrim" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={ref}
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        style={wide ? { maxWidth: 720 } : undefined}
      >
        <h2 id={titleId}>{title}</h2>
        <div className="dialog-body">{children}</div>
        <ToastSlot />
      </div>
    </div>
  );
}
