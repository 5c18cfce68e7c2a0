// The native text of a failure whose shown text words it plainly: closed
// under "Details", opened on demand.
export function ReasonDetails({ detail }: { detail: string | null | undefined }) {
  if (!detail) return null;
  return (
    <details className="notice-details">
      <summary>Details</summary>
      <div className="notice-detail-text">{detail}</div>
    </details>
  );
}
