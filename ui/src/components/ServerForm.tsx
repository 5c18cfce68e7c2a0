// The tool-server form: package or remote, variables, headers; Save is open
// only after a passing test of exactly the values on screen.
import { useMemo, useState } from "react";
import * as api from "../api/commands";
import { reasonOf } from "../api/errors";
import { shellOpen } from "../api/platform";
import type { MCPCapabilities, MCPServerConfig } from "../api/types";
import {
  buildServerConfig,
  configKey,
  formProblem,
  vaultProviderOf,
  type KeyValueRow,
  type ServerForm as Form,
} from "../logic/serverConfig";
import { showRejection } from "../logic/rejections";
import { countsText, type ServerFailure } from "../logic/servers";
import { Dialog } from "./Dialog";
import { FailureNote } from "./ReasonDetails";
import { WorkButton } from "./WorkButton";

// The form's values and its connection test: what was tested last, with
// what it found, so a change to any value asks for a new test.
export function useServerForm(initial: Form) {
  const [form, setForm] = useState<Form>(initial);
  const [tested, setTested] = useState<{ key: string; caps: MCPCapabilities } | null>(null);
  const [testing, setTesting] = useState(false);
  const [error, setError] = useState<ServerFailure | null>(null);
  const config = useMemo(() => buildServerConfig(form), [form]);
  const problem = formProblem(form);
  // The capabilities of a passing test of exactly the values on screen.
  const caps = tested !== null && tested.key === configKey(config) ? tested.caps : null;

  const set = (patch: Partial<Form>) => setForm((f) => ({ ...f, ...patch }));

  const test = async () => {
    setTesting(true);
    setError(null);
    const key = configKey(config);
    try {
      const found = await api.mcp_test_connection(config);
      setTested({ key, caps: found });
    } catch (err) {
      setTested(null);
      // A rejected test carries only its text: shown as sent.
      setError({ text: reasonOf(err), detail: null });
    } finally {
      setTesting(false);
    }
  };

  return { form, set, config, problem, caps, testing, test, error, setError };
}

export type ServerFormState = ReturnType<typeof useServerForm>;

export function TestConnectionButton({ state }: { state: ServerFormState }) {
  return (
    <WorkButton working={state.testing} disabled={!!state.problem} onClick={() => void state.test()}>
      Test connection
    </WorkButton>
  );
}

// The server's values, the test's outcome and what still keeps it from a
// test; the caller places the buttons.
export function ServerFields({ state, docLinks = {} }: { state: ServerFormState; docLinks?: Record<string, string> }) {
  const { form, set, caps, error, problem } = state;
  return (
    <>
      <div className="field">
        <label htmlFor="server-name">Name</label>
        <input id="server-name" className="input" value={form.name} onChange={(e) => set({ name: e.target.value })} />
      </div>
      <div className="row" role="radiogroup" aria-label="Server kind">
        {(["package", "remote"] as const).map((kind) => (
          <label key={kind} className="row" style={{ gap: 6 }}>
            <input type="radio" name="server-kind" checked={form.kind === kind} onChange={() => set({ kind })} />
            {kind === "package" ? "Package" : "Remote (HTTP)"}
          </label>
        ))}
      </div>
      {form.kind === "package" ? (
        <MonoField id="server-package" label="Package" placeholder="@scope/server@1.0.0" value={form.packageName} onChange={(packageName) => set({ packageName })} />
      ) : (
        <MonoField id="server-url" label="URL" placeholder="https://example.com/mcp" value={form.url} onChange={(url) => set({ url })} />
      )}
      <Rows label="Variables" rows={form.env} masked serverName={form.name} docLinks={docLinks} onChange={(env) => set({ env })} />
      {form.kind === "remote" && <Rows label="Headers" rows={form.headers} onChange={(headers) => set({ headers })} />}
      {caps && (
        <p className="success-text" role="status">
          Connection works: {countsText(caps)}
        </p>
      )}
      <FailureNote failure={error} />
      {problem && <p className="hint">{problem}</p>}
    </>
  );
}

export function ServerFormDialog({
  title,
  initial,
  docLinks = {},
  saveLabel,
  onSave,
  onClose,
}: {
  title: string;
  initial: Form;
  docLinks?: Record<string, string>;
  saveLabel: string;
  onSave: (config: MCPServerConfig) => Promise<void>;
  onClose: () => void;
}) {
  const state = useServerForm(initial);
  const [saving, setSaving] = useState(false);
  const passed = state.caps !== null;

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!passed) return;
    setSaving(true);
    state.setError(null);
    try {
      await onSave(state.config);
    } catch (err) {
      showRejection(err, (n) => state.setError({ text: n.text, detail: null }));
      setSaving(false);
    }
  };

  return (
    <Dialog title={title} onClose={onClose} wide>
      <form className="stack" onSubmit={save} aria-label={title}>
        <ServerFields state={state} docLinks={docLinks} />
        <div className="dialog-actions">
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            Cancel
          </button>
          <TestConnectionButton state={state} />
          <button type="submit" className="btn btn-primary" disabled={!passed || saving}>
            {saving && <span className="spinner" aria-hidden />}
            {saveLabel}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function Rows({
  label,
  rows,
  masked,
  serverName,
  docLinks = {},
  onChange,
}: {
  label: string;
  rows: KeyValueRow[];
  masked?: boolean;
  serverName?: string;
  docLinks?: Record<string, string>;
  onChange: (rows: KeyValueRow[]) => void;
}) {
  const [vaultNote, setVaultNote] = useState<string | null>(null);
  const edit = (i: number, patch: Partial<KeyValueRow>) => onChange(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));

  // Fills the row from the first vault credential kept under the server's name.
  const fillFromVault = async (i: number) => {
    setVaultNote(null);
    try {
      const found = await api.vault_search_by_provider(vaultProviderOf(serverName ?? ""));
      if (!found.length) {
        setVaultNote("No saved credential for this server.");
        return;
      }
      const value = await api.vault_get_credential(found[0].id);
      edit(i, { value });
    } catch (err) {
      setVaultNote(reasonOf(err));
    }
  };

  return (
    <fieldset className="stack kv-rows">
      <legend className="label">{label}</legend>
      {rows.map((row, i) => (
        <div className="row" key={i}>
          <input
            className="input mono"
            aria-label={`${label} name ${i + 1}`}
            placeholder="NAME"
            value={row.name}
            onChange={(e) => edit(i, { name: e.target.value })}
          />
          <input
            className="input mono"
            aria-label={`${label} value ${i + 1}`}
            type={masked ? "password" : "text"}
            autoComplete="off"
            placeholder="value"
            value={row.value}
            onChange={(e) => edit(i, { value: e.target.value })}
          />
          {masked && serverName?.trim() && (
            <button type="button" className="btn btn-small" onClick={() => void fillFromVault(i)}>
              Fill from vault
            </button>
          )}
          {docLinks[row.name.trim()] && (
            <button type="button" className="link-btn" onClick={() => void shellOpen(docLinks[row.name.trim()]).catch((err) => showRejection(err))}>
              View documentation
            </button>
          )}
          <button
            type="button"
            className="icon-btn"
            aria-label={`Remove ${label.toLowerCase()} row ${i + 1}`}
            onClick={() => onChange(rows.filter((_, j) => j !== i))}
          >
            ×
          </button>
        </div>
      ))}
      {vaultNote && <p className="hint">{vaultNote}</p>}
      <div>
        <button type="button" className="btn btn-small" onClick={() => onChange([...rows, { name: "", value: "" }])}>
          Add {label === "Headers" ? "header" : "variable"}
        </button>
      </div>
    </fieldset>
  );
}

// A labelled one-line field for machine text (a package name, an address).
function MonoField(props: { id: string; label: string; placeholder: string; value: string; onChange: (value: string) => void }) {
  return (
    <div className="field">
      <label htmlFor={props.id}>{props.label}</label>
      <input
        id={props.id}
        className="input mono"
        placeholder={props.placeholder}
        spellCheck={false}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </div>
  );
}
