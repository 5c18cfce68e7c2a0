// "Report an Issue": a text about the open conversation, sent with it.
import { useState } from "react";
import * as api from "../api/commands";
import type { DeskRecord } from "../api/types";
import { conversations, toast, ui } from "../stores";
import { Dialog } from "./Dialog";

// The native side has the report and the conversation read by the user's
// active model (on the user's key) before it sends them: the user is told
// before pressing Send.
export const REPORT_HINT =
  "Your report and this conversation are first analysed by a model on your own API key, then sent.";

// The words of a report not yet sent: they outlive a failed send and the
// dialog being closed, and go only once a send succeeded.
let draft = "";

export function ReportIssue({ desk }: { desk: DeskRecord }) {
  const [text, setTextState] = useState(draft);
  const setText = (next: string) => {
    draft = next;
    setTextState(next);
  };
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const close = () => ui.set((s) => ({ ...s, reportOpen: false }));
  const conversationId = conversations.get().byDesk[desk.id]?.openId ?? null;
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy || !text.trim() || conversationId == null) return;
    setBusy(true);
    setError(null);
    try {
      await api.submit_feedback(text.trim(), conversationId, desk.id);
      setText("");
      close();
      toast("Thanks, your report was sent.", "success");
    } catch {
      setError("Failed to submit feedback. Please try again.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Report an Issue" onClose={close}>
      <form className="stack" onSubmit={submit}>
        <div className="field">
          <label htmlFor="report-text">What went wrong?</label>
          <textarea id="report-text" className="textarea" rows={5} required aria-describedby="report-hint" value={text} onChange={(e) => setText(e.target.value)} />
          <span className="hint" id="report-hint">
            {REPORT_HINT}
          </span>
        </div>
        {error && (
          <p role="alert" className="error-text">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" className="btn" onClick={close}>
            Cancel
          </button>
          {/* Busy, not disabled, while it sends: WebKit sends focus to the
              page's body when the focused button is disabled. */}
          <button
            type="submit"
            className="btn btn-primary"
            disabled={!text.trim() || conversationId == null}
            aria-disabled={busy || undefined}
            aria-busy={busy || undefined}
          >
            {busy && <span className="spinner" aria-hidden />}
            Send report
          </button>
        </div>
      </form>
    </Dialog>
  );
}
