// The native text of a failure whose shown text words it plainly: closed
// under "Details", opened on demand.
// `onToggle`: told when the user opens or closes it; `open`: how it is
// drawn, for an owner that keeps the state across being drawn again.
export function ReasonDetails({ detail, open, onToggle }: { detail: string | null | undefined; open?: boolean; onToggle?: (open: boolean) => void }) {
  if (!detail) return null;
  return (
    <details className="notice-details" open={open} onToggle={(e) => onToggle?.((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>Details</summary>
      <div className="notice-detail-text">{detail}</div>
    </details>
  );
}

// A failure told in a sentence, with its native text under Details when the
// sentence words it differently.
export function FailureNote({ failure }: { failure: { text: string; detail?: string | null } | null }) {
  if (!failure) return null;
  return (
    <div className="server-failure" role="alert">
      <p className="error-text">{failure.text}</p>
      <ReasonDetails detail={failure.detail} />
    </div>
  );
}
