// The native text of a failure whose shown text words it plainly: closed
// under "Details", opened on demand.
// `onToggle`: told when the user opens or closes it.
export function ReasonDetails({ detail, onToggle }: { detail: string | null | undefined; onToggle?: () => void }) {
  if (!detail) return null;
  return (
    <details className="notice-details" onToggle={onToggle}>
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
