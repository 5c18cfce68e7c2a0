// "Workflow": extracts the open conversation into a prompt the user can
// edit and save to the desk's library.
import { useEffect, useState } from "react";
import * as api from "../api/commands";
import { promptVariables } from "../logic/promptVariables";
import { parseWorkflow, type ExtractedWorkflow } from "../logic/workflow";
import { toast, type Notice } from "../stores";
import { Dialog } from "./Dialog";
import { PromptFields } from "./PromptFields";
import { ReasonDetails } from "./ReasonDetails";
import { reloadPrompts } from "./Prompts";
import "../styles/screens.css";
import { showModelFailure, showRejection } from "../logic/rejections";
import { WorkButton } from "./WorkButton";

export function WorkflowDialog({
  deskId,
  conversationId,
  onClose,
}: {
  deskId: string;
  conversationId: number;
  onClose: () => void;
}) {
  const [result, setResult] = useState<ExtractedWorkflow | null>(null);
  // What went wrong, with the native text under Details when worded for the
  // reader.
  const [error, setError] = useState<Notice | null>(null);
  const [name, setName] = useState("");
  const [content, setContent] = useState("");
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    api.execute_magic_operation("ConversationToComponents", { conversationId }, deskId).then(
      (answer) => {
        if (!live) return;
        try {
          const parsed = parseWorkflow(answer);
          setResult(parsed);
          setName(parsed.name);
          setContent(parsed.content);
        } catch (err) {
          setError({ text: err instanceof Error ? err.message : String(err) });
        }
      },
      (err) => {
        if (live) showModelFailure(err, "a workflow for this conversation", setError);
      },
    );
    return () => {
      live = false;
    };
  }, [deskId, conversationId]);

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    if (saving) return;
    setSaving(true);
    try {
      await api.create_prompt({ deskId, title: name.trim(), content, variables: promptVariables(content) });
      toast("Saved as a prompt", "success");
      void reloadPrompts(deskId);
      onClose();
    } catch (err) {
      showRejection(err, setError);
      setSaving(false);
    }
  };

  return (
    <Dialog title="Workflow" onClose={onClose} wide>
      {!result && !error && (
        <div className="stack" aria-busy="true">
          <p className="hint">Reading the conversation…</p>
          <div className="skeleton" style={{ height: 120 }} />
        </div>
      )}
      {result && (
        <form className="stack" onSubmit={save} aria-label="Workflow">
          <PromptFields
            titleId="workflow-name"
            contentId="workflow-content"
            titleLabel="Name"
            contentLabel="Prompt"
            title={name}
            setTitle={setName}
            content={content}
            setContent={setContent}
          />
          {result.workflow != null && (
            <details>
              <summary>Steps</summary>
              <pre className="preview-text">{JSON.stringify(result.workflow, null, 2)}</pre>
            </details>
          )}
          {result.resources != null && (
            <details>
              <summary>Resources</summary>
              <pre className="preview-text">{JSON.stringify(result.resources, null, 2)}</pre>
            </details>
          )}
          <div className="dialog-actions">
            <button type="button" className="btn btn-ghost" onClick={onClose}>
              Cancel
            </button>
            <WorkButton type="submit" className="btn btn-primary" working={saving} disabled={!saving && (!name.trim() || !content.trim())}>
              Save as prompt
            </WorkButton>
          </div>
        </form>
      )}
      {error && (
        <>
          <p className="error-text" role="alert">
            {error.text}
          </p>
          <ReasonDetails detail={error.detail} />
          {!result && (
            <div className="dialog-actions">
              <button className="btn" onClick={onClose}>
                Close
              </button>
            </div>
          )}
        </>
      )}
    </Dialog>
  );
}
