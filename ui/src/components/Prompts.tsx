// The desk's prompt library: create, edit and delete; the chat input uses
// the same list through "/".
import { useEffect, useState } from "react";
import * as api from "../api/commands";
import { confirm } from "../api/platform";
import type { DeskRecord, Prompt } from "../api/types";
import { promptVariables } from "../logic/promptVariables";
import { prompts, type Notice } from "../stores";
import { useStore } from "../stores/createStore";
import { Dialog } from "./Dialog";
import { PlaceholderChips, PromptFields } from "./PromptFields";
import { FailureNote } from "./ReasonDetails";
import "../styles/screens.css";
import { showRejection } from "../logic/rejections";
import { WorkButton } from "./WorkButton";

// `inPlace`: the screen that shows the list takes a failure to load it
// (null once it loads).
export async function reloadPrompts(deskId: string, inPlace?: (failure: Notice | null) => void): Promise<void> {
  try {
    const list = await api.get_prompts_for_desk(deskId);
    prompts.set((s) => ({ ...s, [deskId]: list }));
    inPlace?.(null);
  } catch (err) {
    showRejection(err, inPlace ? { inline: inPlace, inPlace: true } : undefined);
  }
}

export function Prompts({ desk }: { desk: DeskRecord }) {
  const list = useStore(prompts, (s) => s[desk.id]);
  const [editing, setEditing] = useState<{ prompt: Prompt | null } | null>(null);
  const [failure, setFailure] = useState<Notice | null>(null);
  const reload = () => reloadPrompts(desk.id, setFailure);

  useEffect(() => {
    setFailure(null);
    void reloadPrompts(desk.id, setFailure);
  }, [desk.id]);

  const remove = async (prompt: Prompt) => {
    if (!(await confirm(`Are you sure you want to delete "${prompt.title}"?`))) return;
    try {
      await api.delete_prompt(prompt.id);
    } catch (err) {
      showRejection(err);
    }
    await reload();
  };

  return (
    <div className="page">
      <div className="page-inner">
        <div className="row-between">
          <h2>Prompts</h2>
          <button className="btn btn-primary" onClick={() => setEditing({ prompt: null })}>
            Create Prompt
          </button>
        </div>
        {/* A failed load stands where the list or its empty state would. */}
        <FailureNote failure={failure} />
        {list === undefined && !failure && <div className="skeleton" style={{ height: 56 }} aria-busy="true" />}
        {list?.length === 0 && !failure && (
          <p className="hint">No prompts in this desk yet. Type "/" in an empty chat input to use one.</p>
        )}
        <ul className="stack plain-list" aria-label="Prompts">
          {list?.map((p) => (
            <li key={p.id} className="card stack" data-prompt={p.title}>
              <div className="row-between">
                <strong>{p.title}</strong>
                <div className="row">
                  <button className="btn btn-small" onClick={() => setEditing({ prompt: p })}>
                    Edit
                  </button>
                  <button className="btn btn-small btn-danger" onClick={() => void remove(p)}>
                    Delete
                  </button>
                </div>
              </div>
              <p className="hint ellipsis">{p.content}</p>
              {p.variables.length > 0 && (
                <div>
                  <PlaceholderChips variables={p.variables} />
                </div>
              )}
            </li>
          ))}
        </ul>
      </div>
      {editing && (
        <PromptDialog
          deskId={desk.id}
          prompt={editing.prompt}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void reload();
          }}
        />
      )}
    </div>
  );
}

function PromptDialog({
  deskId,
  prompt,
  onClose,
  onSaved,
}: {
  deskId: string;
  prompt: Prompt | null;
  onClose: () => void;
  onSaved: () => void;
}) {
  const [title, setTitle] = useState(prompt?.title ?? "");
  const [content, setContent] = useState(prompt?.content ?? "");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const variables = promptVariables(content);

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy || !title.trim() || !content.trim()) return;
    setBusy(true);
    setError(null);
    try {
      if (prompt) await api.update_prompt({ id: prompt.id, title: title.trim(), content, variables });
      else await api.create_prompt({ deskId, title: title.trim(), content, variables });
      onSaved();
    } catch (err) {
      showRejection(err, (n) => setError(n.text));
      setBusy(false);
    }
  };

  const heading = prompt ? "Edit Prompt" : "Create Prompt";
  return (
    <Dialog title={heading} onClose={onClose} wide>
      <form className="stack" onSubmit={save} aria-label={heading}>
        <PromptFields
          titleId="prompt-title"
          contentId="prompt-content"
          titleLabel="Title"
          contentLabel="Content"
          title={title}
          setTitle={setTitle}
          content={content}
          setContent={setContent}
          contentHint={<span className="hint">Write {"{name}"} where a value is filled in when the prompt is used.</span>}
        />
        <div aria-label="Placeholders" aria-live="polite">
          <PlaceholderChips variables={variables} />
        </div>
        {error && (
          <p className="error-text" role="alert">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            Cancel
          </button>
          <WorkButton type="submit" className="btn btn-primary" working={busy} disabled={!busy && (!title.trim() || !content.trim())}>
            {prompt ? "Save" : "Create"}
          </WorkButton>
        </div>
      </form>
    </Dialog>
  );
}
