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
