// The desk form: create (also the first desk of onboarding) and edit. A desk
// may come with a tool server, tested as in Tool servers; once it passes,
// the model can suggest the desk's settings from what the server offers.
import { Plus } from "lucide-react";
import { lazy, Suspense, useState } from "react";
import * as api from "../api/commands";
import type { DeskRecord, MCPServerConfig } from "../api/types";
import { createDesk, serverInfoOf, suggestDeskSettings, updateDesk } from "../logic/desks";
import { showModelFailure, showRejection } from "../logic/rejections";
import { addServer } from "../logic/servers";
import { applySuggestion, suggestionLeft, type DeskSuggestion, type SuggestedFields } from "../logic/workflow";
import type { Notice } from "../stores";
import type { TestedServer } from "./DeskServer";
import { focusWhenReady } from "./focus";
import { WorkButton } from "./WorkButton";
import { FailureNote } from "./ReasonDetails";

export const CATEGORIES = ["personal", "work", "research", "development", "writing", "other"];

const DeskServer = lazy(() => import("./DeskServer").then((m) => ({ default: m.DeskServer })));

const FIELD_NAMES: Record<keyof SuggestedFields, string> = {
  name: "the name",
  category: "the category",
  description: "the description",
  systemPrompt: "the system prompt",
  workflowStarters: "the workflow starters",
  contextKeys: "the context keys",
};

// "the name, the description and the system prompt"
function fieldList(keys: Array<keyof SuggestedFields>): string {
  const names = keys.map((k) => FIELD_NAMES[k]);
  return names.length > 1 ? `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}` : names[0];
}

// Starters and context keys are edited one per line; the lines are kept as
// typed (blank ones too, or Enter could not start a new line) until saving.
const lines = (list: string[]) => list.map((s) => s.trim()).filter(Boolean);

const startFields = (desk: DeskRecord | null | undefined): SuggestedFields => ({
  name: desk?.name ?? "",
  category: desk?.category ?? "personal",
  description: desk?.description ?? "",
  systemPrompt: desk?.systemPrompt ?? "",
  workflowStarters: [],
  contextKeys: [],
});

export function DeskFormFields({
  initial,
  start,
  fixedServer,
  submitLabel,
  onDone,
  onCancel,
  cancelLabel = "Cancel",
}: {
  initial?: DeskRecord | null;
  // Values to start a new desk from (settings already suggested).
  start?: SuggestedFields;
  // A server tested before the form opened: added with the new desk, not
  // edited here.
  fixedServer?: MCPServerConfig;
  submitLabel: string;
  onDone: (desk: DeskRecord | null) => void;
  onCancel?: () => void;
  cancelLabel?: string;
}) {
  const [fields, setFields] = useState<SuggestedFields>(() => start ?? startFields(initial));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [withServer, setWithServer] = useState(false);
  const [tested, setTested] = useState<TestedServer | null>(null);
  const [suggesting, setSuggesting] = useState(false);
  const [suggestFailure, setSuggestFailure] = useState<Notice | null>(null);
  // A suggestion's values for fields the user had written, until taken or
  // the form changes.
  const [offer, setOffer] = useState<{ suggestion: DeskSuggestion; left: Array<keyof SuggestedFields> } | null>(null);
  // A category the user picked here, or the one a saved desk has, is
  // theirs: a suggestion leaves it.
  const [categoryChosen, setCategoryChosen] = useState(!!initial);
  const set = (k: keyof SuggestedFields) => (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>) => {
    if (k === "category") setCategoryChosen(true);
    setFields((f) => ({ ...f, [k]: e.target.value }));
  };

  // An added server must pass its test (or be removed) before the desk is saved.
  const waitsForTest = withServer && !tested;

  const suggest = async () => {
    if (!tested) return;
    setSuggesting(true);
    setSuggestFailure(null);
    setOffer(null);
    try {
      const suggestion = await suggestDeskSettings(serverInfoOf(tested.config), tested.caps);
      // Into the empty fields; for those the user wrote, it is offered.
      const left = suggestionLeft(fields, suggestion, CATEGORIES, categoryChosen);
      setFields((f) => applySuggestion(f, suggestion, CATEGORIES, { categoryChosen }));
      if (left.length) setOffer({ suggestion, left });
    } catch (err) {
      showModelFailure(err, "desk settings", setSuggestFailure);
    } finally {
      setSuggesting(false);
    }
  };

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (busy || waitsForTest) return;
    setBusy(true);
    setError(null);
    const values = { ...fields, workflowStarters: lines(fields.workflowStarters), contextKeys: lines(fields.contextKeys) };
    const server = fixedServer ?? (withServer ? tested?.config : undefined);
    try {
      if (initial) {
        await updateDesk(initial.id, values);
        if (server) await addServer(initial.id, server);
        onDone(null);
        return;
      }
      // The desk stands once created: a server that cannot be added is told,
      // not a reason to create the desk a second time.
      let addFailure: unknown = null;
      const desk = await createDesk(
        values,
        server
          ? async (deskId) => {
              try {
                await api.mcp_add_server(deskId, server);
              } catch (err) {
                addFailure = err;
              }
            }
          : undefined,
      );
      if (addFailure) showRejection(addFailure, { lead: "The desk was created, but its tool server could not be added." });
      onDone(desk);
    } catch (err) {
      showRejection(err, (n) => setError(n.text));
    } finally {
      setBusy(false);
    }
  };

  const categories = CATEGORIES.includes(fields.category) ? CATEGORIES : [fields.category, ...CATEGORIES];
  const action = initial ? "save" : "create the desk";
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
      {/* The desk's record keeps these from its creation; editing cannot change them. */}
      {!initial && (
        <>
          <LinesField
            id="desk-starters"
            label="Workflow starters"
            hint="One per line; they show in an empty conversation."
            rows={3}
            lines={fields.workflowStarters}
            onChange={(workflowStarters) => setFields((f) => ({ ...f, workflowStarters }))}
          />
          <LinesField
            id="desk-keys"
            label="Context keys"
            hint="Values worth keeping track of, one per line."
            rows={2}
            mono
            lines={fields.contextKeys}
            onChange={(contextKeys) => setFields((f) => ({ ...f, contextKeys }))}
          />
        </>
      )}
      {!fixedServer &&
        (withServer ? (
          <Suspense fallback={<div className="skeleton" style={{ height: 160 }} aria-busy="true" />}>
            <DeskServer
              onTested={setTested}
              onRemove={() => {
                setWithServer(false);
                setTested(null);
                setSuggestFailure(null);
                setOffer(null);
                focusWhenReady(() => document.getElementById("desk-add-server"));
              }}
            >
              <WorkButton working={suggesting} disabled={!tested} onClick={() => void suggest()}>
                Suggest settings
              </WorkButton>
            </DeskServer>
            <FailureNote failure={suggestFailure} />
            {offer && (
              <div className="suggestion-offer" role="status">
                <p className="hint">
                  The suggestion has other values for {fieldList(offer.left)}.
                </p>
                <button
                  type="button"
                  className="btn btn-small"
                  onClick={() => {
                    setFields((f) => applySuggestion(f, offer.suggestion, CATEGORIES, { over: true }));
                    setOffer(null);
                  }}
                >
                  Use the suggested values
                </button>
              </div>
            )}
          </Suspense>
        ) : (
          <div>
            <button
              id="desk-add-server"
              type="button"
              className="btn btn-small"
              onClick={() => {
                setWithServer(true);
                focusWhenReady(() => document.getElementById("server-name"));
              }}
            >
              <Plus size={14} aria-hidden /> Add a tool server
            </button>
            <span className="hint"> Optional: test it, and let the model suggest the settings.</span>
          </div>
        ))}
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      {waitsForTest && (
        <p id="desk-waits" className="hint">
          Test the tool server, or remove it, to {action}.
        </p>
      )}
      <div className="dialog-actions">
        {onCancel && (
          <button type="button" className="btn" onClick={onCancel}>
            {cancelLabel}
          </button>
        )}
        <WorkButton
          type="submit"
          className="btn btn-primary"
          working={busy}
          disabled={!busy && (!fields.name.trim() || waitsForTest)}
          aria-describedby={waitsForTest ? "desk-waits" : undefined}
        >
          {submitLabel}
        </WorkButton>
      </div>
    </form>
  );
}

// A list edited one entry per line.
function LinesField(props: {
  id: string;
  label: string;
  hint: string;
  rows: number;
  mono?: boolean;
  lines: string[];
  onChange: (lines: string[]) => void;
}) {
  return (
    <div className="field">
      <label htmlFor={props.id}>{props.label}</label>
      <textarea
        id={props.id}
        className={props.mono ? "textarea mono" : "textarea"}
        rows={props.rows}
        value={props.lines.join("\n")}
        onChange={(e) => props.onChange(e.target.value.split("\n"))}
      />
      <span className="hint">{props.hint}</span>
    </div>
  );
}
