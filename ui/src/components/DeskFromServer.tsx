// "Create desk from this server": after the user agrees to run the package,
// test it, ask for suggested desk settings and create the desk with the
// server in it.
import { useState } from "react";
import * as api from "../api/commands";
import type { GlobalServer, MCPServerConfig } from "../api/types";
import { CATEGORIES } from "./DeskForm";
import { activeDesk, createDesk, loadDeskMcp } from "../logic/desks";
import { buildServerConfig, catalogueEnvNames, emptyForm, pinnedPackage, withTestPlaceholders } from "../logic/serverConfig";
import { enrichContext, parseSuggestion } from "../logic/workflow";
import { ui } from "../stores";
import { Dialog } from "./Dialog";
import { showRejection } from "../logic/rejections";

type Phase = "consent" | "working" | "form";

export function DeskFromServer({ entry, onClose }: { entry: GlobalServer; onClose: () => void }) {
  const pkg = pinnedPackage(entry);
  const [phase, setPhase] = useState<Phase>("consent");
  const [error, setError] = useState<string | null>(null);
  const [fields, setFields] = useState({ name: entry.name, category: "personal", description: entry.description ?? "", systemPrompt: "" });
  const [extra, setExtra] = useState<{ workflowStarters: string[]; contextKeys: string[] }>({ workflowStarters: [], contextKeys: [] });
  const [busy, setBusy] = useState(false);
  const config: MCPServerConfig = buildServerConfig({
    ...emptyForm(),
    name: entry.name,
    packageName: pkg,
    env: catalogueEnvNames(entry.config).map((name) => ({ name, value: "" })),
  });

  const start = async () => {
    setPhase("working");
    setError(null);
    try {
      const caps = await api.mcp_test_connection(withTestPlaceholders(config));
      const context = enrichContext({ name: entry.name, packageName: pkg, description: entry.description ?? "" }, caps);
      const answer = await api.execute_magic_operation("WorkspaceEnrich", context, activeDesk()?.id ?? "default");
      const s = parseSuggestion(answer);
      setFields((f) => ({
        name: s.deskName || f.name,
        category: s.deskCategory || f.category,
        description: s.deskDescription || f.description,
        systemPrompt: s.systemPrompt || f.systemPrompt,
      }));
      setExtra({ workflowStarters: s.workflowStarters, contextKeys: s.contextKeys });
    } catch (err) {
      showRejection(err, (n) => setError(n.text));
    }
    setPhase("form");
  };

  const create = async (e: React.FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const desk = await createDesk({ ...fields, ...extra }, async (deskId) => {
        await api.mcp_add_server(deskId, config);
      });
      void loadDeskMcp(desk.id);
      ui.set((s) => ({ ...s, screen: "servers" }));
      onClose();
    } catch (err) {
      showRejection(err, (n) => setError(n.text));
      setBusy(false);
    }
  };

  const set = (k: keyof typeof fields) => (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>) =>
    setFields((f) => ({ ...f, [k]: e.target.value }));
  const categories = CATEGORIES.includes(fields.category) ? CATEGORIES : [fields.category, ...CATEGORIES];

  return (
    <Dialog title="Create desk from this server" onClose={onClose} wide>
      {phase === "consent" && (
        <div className="stack">
          <p>Testing runs {pkg || entry.name} on this computer.</p>
          <div className="dialog-actions">
            <button className="btn btn-ghost" onClick={onClose}>
              Cancel
            </button>
            <button className="btn btn-primary" onClick={() => void start()}>
              Test and suggest settings
            </button>
          </div>
        </div>
      )}
      {phase === "working" && (
        <div className="stack" aria-busy="true">
          <p className="hint">Testing the server and suggesting settings…</p>
          <div className="skeleton" style={{ height: 120 }} />
        </div>
      )}
      {phase === "form" && (
        <form className="stack" onSubmit={create}>
          {error && (
            <p className="error-text" role="alert">
              {error}
            </p>
          )}
          <div className="field">
            <label htmlFor="dfs-name">Name</label>
            <input id="dfs-name" className="input" required maxLength={120} value={fields.name} onChange={set("name")} />
          </div>
          <div className="field">
            <label htmlFor="dfs-category">Category</label>
            <select id="dfs-category" className="select" value={fields.category} onChange={set("category")}>
              {categories.map((c) => (
                <option key={c} value={c}>
                  {c}
                </option>
              ))}
            </select>
          </div>
          <div className="field">
            <label htmlFor="dfs-description">Description</label>
            <textarea id="dfs-description" className="textarea" rows={2} value={fields.description} onChange={set("description")} />
          </div>
          <div className="field">
            <label htmlFor="dfs-prompt">System prompt</label>
            <textarea id="dfs-prompt" className="textarea" rows={5} value={fields.systemPrompt} onChange={set("systemPrompt")} />
          </div>
          <div className="dialog-actions">
            <button type="button" className="btn btn-ghost" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="btn btn-primary" disabled={busy || !fields.name.trim()}>
              Create desk
            </button>
          </div>
        </form>
      )}
    </Dialog>
  );
}
