// The desk form: create (also the first desk of onboarding) and edit.
import { useState } from "react";
import type { DeskRecord } from "../api/types";
import { createDesk, updateDesk, type DeskFields } from "../logic/desks";
import { showRejection } from "../logic/rejections";

export const CATEGORIES = ["personal", "work", "research", "development", "writing", "other"];

export function DeskFormFields({
  initial,
  submitLabel,
  onDone,
  onCancel,
  cancelLabel = "Cancel",
}: {
  initial?: DeskRecord | null;
  submitLabel: string;
  onDone: (desk: DeskRecord | null) => void;
  onCancel?: () => void;
  cancelLabel?: string;
}) {
  const [fields, setFields] = useState<DeskFields>({
    name: initial?.name ?? "",
    category: initial?.category ?? "personal",
    description: initial?.description ?? "",
    systemPrompt: initial?.systemPrompt ?? "",
  });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (k: keyof DeskFields) => (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>) =>
    setFields((f) => ({ ...f, [k]: e.target.value }));

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      if (initial) {
        await updateDesk(initial.id, fields);
        onDone(null);
      } else {
        onDone(await createDesk(fields));
      }
    } catch (err) {
      showRejection(err, (n) => setError(n.text));
    } finally {
      setBusy(false);
    }
  };

  const categories = CATEGORIES.includes(fields.category) ? CATEGORIES : [fields.category, ...CATEGORIES];
  return (
    <form className="stack" onSubmit={submit}>
      <div className="field">
        <label htmlFor="desk-name">Name</label>
        <input id="desk-name" className="input" value={fields.name} onChange={set("name")} autoFocus required maxLength={120} />
      </div>
      <div className="field">
        <label htmlFor="desk-category">Category</label>
        <select id="desk-category" className="select" value={fields.category} onChange={set("category")}>
          {categories.map((c) => (
            <option key={c} value={c}>
              {c[0].toUpperCase() + c.slice(1)}
            </option>
          ))}
        </select>
      </div>
      <div className="field">
        <label htmlFor="desk-description">Description</label>
        <input id="desk-description" className="input" value={fields.description} onChange={set("description")} />
      </div>
      <div className="field">
        <label htmlFor="desk-prompt">System prompt</label>
        <textarea id="desk-prompt" className="textarea" rows={4} value={fields.systemPrompt} onChange={set("systemPrompt")} />
        <span className="hint">How the assistant should work in this desk.</span>
      </div>
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      <div className="dialog-actions">
        {onCancel && (
          <button type="button" className="btn" onClick={onCancel}>
            {cancelLabel}
          </button>
        )}
        <button type="submit" className="btn btn-primary" disabled={busy || !fields.name.trim()}>
          {busy && <span className="spinner" aria-hidden />}
          {submitLabel}
        </button>
      </div>
    </form>
  );
}
