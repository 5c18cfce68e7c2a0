// Tool servers of the active desk: "My servers" with live states (the
// status events update the mcp store), and the backend's "Catalogue".
import { useEffect, useMemo, useRef, useState } from "react";
import * as api from "../api/commands";
import { failureOf, reasonOf } from "../api/errors";
import { confirm, shellOpen } from "../api/platform";
import type { DeskRecord, GlobalServer, MCPServer } from "../api/types";
import { emptyDeskMcp, statusWord, type ServerState } from "../events/mcp";
import { loadDeskMcp } from "../logic/desks";
import {
  canBrowseCatalogue,
  catalogueEnvNames,
  credentialDocLinks,
  emptyForm,
  formFromServer,
  isExpiredSession,
  matchesSearch,
  pinnedPackage,
  type ServerForm,
} from "../logic/serverConfig";
import { addServer, connectServer, countsText, deleteServer, disconnectServer, serverFailure, updateServer } from "../logic/servers";
import { signOut } from "../logic/session";
import { mcp, session, toast, ui, type Notice } from "../stores";
import { useStore } from "../stores/createStore";
import { DeskFromServer } from "./DeskFromServer";
import { focusWhenReady } from "./focus";
import { FailureNote, ReasonDetails } from "./ReasonDetails";
import { ServerFormDialog } from "./ServerForm";
import { WorkButton } from "./WorkButton";
import "../styles/screens.css";
import { catalogueFailure, rejectionOf, showRejection } from "../logic/rejections";

type FormState =
  | { mode: "add"; initial: ServerForm; docLinks: Record<string, string> }
  | { mode: "edit"; server: MCPServer };

export function ToolServers({ desk }: { desk: DeskRecord }) {
  const [tab, setTab] = useState<"mine" | "catalogue">("mine");
  const [form, setForm] = useState<FormState | null>(null);

  const openCatalogueEntry = (entry: GlobalServer) => {
    const initial = emptyForm();
    initial.name = entry.name;
    initial.packageName = pinnedPackage(entry);
    initial.env = catalogueEnvNames(entry.config).map((name) => ({ name, value: "" }));
    const meta = entry.tandemixMetadata as { credentialDocs?: unknown } | null;
    setForm({ mode: "add", initial, docLinks: credentialDocLinks(meta?.credentialDocs) });
  };

  return (
    <div className="page">
      <div className="page-inner">
        <div className="row-between">
          <div className="tabs" role="tablist" aria-label="Tool servers">
            <button role="tab" className="tab" aria-selected={tab === "mine"} onClick={() => setTab("mine")}>
              My servers
            </button>
            <button role="tab" className="tab" aria-selected={tab === "catalogue"} onClick={() => setTab("catalogue")}>
              Catalogue
            </button>
          </div>
          <button
            className="btn btn-primary"
            onClick={() => setForm({ mode: "add", initial: emptyForm(), docLinks: {} })}
          >
            New server
          </button>
        </div>
        {tab === "mine" ? (
          <MyServers
            desk={desk}
            onEdit={(server) => setForm({ mode: "edit", server })}
            onBrowse={() => setTab("catalogue")}
          />
        ) : (
          <Catalogue onAdd={openCatalogueEntry} />
        )}
      </div>
      {form && (
        <ServerFormDialog
          title={form.mode === "add" ? "Add tool server" : "Edit tool server"}
          initial={form.mode === "add" ? form.initial : formFromServer(form.server)}
          docLinks={form.mode === "add" ? form.docLinks : {}}
          saveLabel={form.mode === "add" ? "Add server" : "Save changes"}
          onClose={() => setForm(null)}
          onSave={async (config) => {
            if (form.mode === "add") {
              await addServer(desk.id, config);
              toast(`Added ${config.name}`, "success");
            } else {
              const state = mcp.get()[desk.id]?.statuses[String(form.server.id)];
              await updateServer(desk.id, form.server.id, config, state?.status === "Connected");
            }
            setForm(null);
          }}
        />
      )}
    </div>
  );
}

function MyServers({
  desk,
  onEdit,
  onBrowse,
}: {
  desk: DeskRecord;
  onEdit: (server: MCPServer) => void;
  onBrowse: () => void;
}) {
  const data = useStore(mcp, (all) => all[desk.id]) ?? emptyDeskMcp();
  const [webAppUrl, setWebAppUrl] = useState<string | null>(null);

  useEffect(() => {
    if (!mcp.get()[desk.id]) void loadDeskMcp(desk.id);
    api.get_web_app_url().then(setWebAppUrl, () => setWebAppUrl(null));
  }, [desk.id]);

  if (data.isLoading && !data.servers.length) {
    return (
      <div className="stack" aria-busy="true">
        <div className="skeleton" style={{ height: 56 }} />
        <div className="skeleton" style={{ height: 56 }} />
      </div>
    );
  }
  // A failed load keeps what was shown; its reason reads by its class, with
  // a way to ask again.
  const loadFailure = data.error ? rejectionOf(data.error) : null;
  const retry = loadFailure && (
    <WorkButton className="btn btn-small" working={data.isLoading} onClick={() => void loadDeskMcp(desk.id)}>
      Try again
    </WorkButton>
  );
  if (!data.servers.length) {
    return (
      <div className="empty" style={{ minHeight: 240 }}>
        {loadFailure ? (
          <>
            <FailureNote failure={loadFailure} />
            {retry}
          </>
        ) : (
          <p>No tool servers in this desk yet.</p>
        )}
        <div className="row">
          <button className="btn btn-primary" onClick={onBrowse}>
            Browse catalogue
          </button>
          <button
            className="btn"
            disabled={!webAppUrl}
            onClick={() => webAppUrl && void shellOpen(`${webAppUrl}/projects`).catch((err) => showRejection(err))}
          >
            Build Your Server
          </button>
        </div>
      </div>
    );
  }
  return (
    <ul className="stack server-list" aria-label="My servers">
      {loadFailure && (
        <li>
          <FailureNote failure={loadFailure} />
          {retry}
        </li>
      )}
      {data.servers.map((server) => (
        <ServerRow
          key={server.id}
          desk={desk}
          server={server}
          state={data.statuses[String(server.id)]}
          onEdit={() => onEdit(server)}
        />
      ))}
    </ul>
  );
}

function statusText(state: ServerState | undefined): string {
  switch (state?.status) {
    case "Connecting":
      return "Connecting…";
    case "Connected":
      return `Connected · ${countsText(state.capabilities)}`;
    case "Error":
      return statusWord(state);
    default:
      return "Disconnected";
  }
}

const toneOf = (state: ServerState | undefined) =>
  state?.status === "Connected" ? "ok" : state?.status === "Error" ? "error" : state?.status === "Connecting" ? "warn" : "";

function toolName(tool: unknown): { name: string; description: string } {
  const t = (tool ?? {}) as { name?: unknown; description?: unknown };
  return { name: typeof t.name === "string" ? t.name : "?", description: typeof t.description === "string" ? t.description : "" };
}

function ServerRow({
  desk,
  server,
  state,
  onEdit,
}: {
  desk: DeskRecord;
  server: MCPServer;
  state: ServerState | undefined;
  onEdit: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState(false);
  const connected = state?.status === "Connected";
  const tools = state?.capabilities?.tools ?? [];
  const failure = state?.status === "Error" ? serverFailure(server.name, state.error ?? "unknown", state.failure) : null;

  const run = async (what: () => Promise<void>) => {
    setBusy(true);
    try {
      await what();
    } catch (err) {
      showRejection(err);
    } finally {
      setBusy(false);
    }
  };

  // A failed connect is said once: by the row, which reads the server's
  // Error state; only a failure the row does not show is a notice, and that
  // one names the server.
  const connect = async () => {
    setBusy(true);
    try {
      await connectServer(desk.id, server.id);
    } catch (err) {
      if (mcp.get()[desk.id]?.statuses[String(server.id)]?.status === "Error") return;
      const facts = failureOf(err);
      if (facts) {
        const said = serverFailure(server.name, reasonOf(err), facts);
        toast(said.text, "error", said.detail);
      } else showRejection(err, { lead: `Could not connect ${server.name}:` });
    } finally {
      setBusy(false);
    }
  };

  const remove = () =>
    run(async () => {
      if (!(await confirm(`Are you sure you want to delete "${server.name}"?`))) return;
      await deleteServer(desk.id, server.id);
    });

  // Stored rows hold the empty text, not null, for the unused address.
  const where = server.url || [server.command, ...(server.args ?? [])].filter(Boolean).join(" ");
  return (
    <li className="card server-row" data-server={server.name}>
      <div className="row-between">
        <div className="stack" style={{ gap: 2, minWidth: 0 }}>
          <strong>{server.name}</strong>
          <span className="hint mono ellipsis">{where}</span>
          <span className="row" style={{ gap: 6 }} role="status" aria-label={`${server.name} status`}>
            <span className={`dot ${toneOf(state)}`} aria-hidden />
            <span className="server-status">{statusText(state)}</span>
          </span>
          {failure && (
            <div className="server-failure">
              <p className="error-text">{failure.text}</p>
              <ReasonDetails detail={failure.detail} />
            </div>
          )}
        </div>
        <div className="row">
          {/* One button that turns from Connect into Disconnect and back,
              keeping focus through the change. */}
          <WorkButton
            className="btn btn-small"
            working={busy || state?.status === "Connecting"}
            onClick={() => void (connected ? run(() => disconnectServer(desk.id, server.id)) : connect())}
          >
            {connected ? "Disconnect" : "Connect"}
          </WorkButton>
          <button className="btn btn-small" disabled={busy} onClick={onEdit}>
            Edit
          </button>
          <button className="btn btn-small btn-danger" disabled={busy} onClick={() => void remove()}>
            Delete
          </button>
        </div>
      </div>
      {connected && tools.length > 0 && (
        <div>
          <button className="link-btn" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? "Hide tools" : `Show ${tools.length} tool${tools.length === 1 ? "" : "s"}`}
          </button>
          {open && (
            <ul className="tool-list">
              {tools.map((tool, i) => {
                const t = toolName(tool);
                return (
                  <li key={`${t.name}-${i}`}>
                    <span className="mono">{t.name}</span>
                    {t.description && <span className="hint"> — {t.description}</span>}
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      )}
    </li>
  );
}

function Catalogue({ onAdd }: { onAdd: (entry: GlobalServer) => void }) {
  const browsable = useStore(session, (s) => canBrowseCatalogue(s.user));
  if (!browsable) return <CatalogueNeedsAccount />;
  return <CatalogueList onAdd={onAdd} />;
}

// A local user has no backend account to ask the catalogue with; signing in
// is their choice, never done to them.
function CatalogueNeedsAccount() {
  return (
    <div className="card stack catalogue-account" role="status">
      <p>Sign in with an account to browse the catalogue.</p>
      <div>
        <button className="btn btn-primary" onClick={() => void signOut()}>
          Sign in
        </button>
      </div>
    </div>
  );
}

function CatalogueList({ onAdd }: { onAdd: (entry: GlobalServer) => void }) {
  const [entries, setEntries] = useState<GlobalServer[] | null>(null);
  const [error, setError] = useState<Notice | null>(null);
  const [query, setQuery] = useState("");
  const [fromServer, setFromServer] = useState<GlobalServer | null>(null);
  // Asked again by "Try again" after a failure.
  const [attempt, setAttempt] = useState(0);

  // Asked again, the failure and its Try again stand until the answer, so
  // focus stays on the button; a list that came takes focus at its first
  // entry.
  const retrying = attempt > 0 && entries === null;
  const list = useRef<HTMLUListElement>(null);
  const search = useRef<HTMLInputElement>(null);
  useEffect(() => {
    let live = true;
    setEntries(null);
    if (attempt === 0) setError(null);
    api.fetch_global_servers().then(
      (found) => {
        if (!live) return;
        // Focus on Try again (or nowhere) goes to what replaces it; a user
        // who moved on keeps their place.
        const active = document.activeElement;
        const onRetry = attempt > 0 && (!active || active === document.body || !!active.closest(".catalogue-retry"));
        setError(null);
        setEntries(found ?? []);
        // An empty list has no entry: the search field stands first then.
        const first = () => list.current?.querySelector<HTMLElement>("button");
        if (onRetry) focusWhenReady(found?.length ? first : () => search.current);
      },
      async (err) => {
        const reason = reasonOf(err);
        if (!live) return;
        if (isExpiredSession(reason)) {
          await signOut();
          ui.set((s) => ({ ...s, banner: { text: "Your session has expired. Please sign in again." } }));
          return;
        }
        showRejection(err, { inline: setError, inPlace: true, reword: () => catalogueFailure(err) });
        setEntries([]);
      },
    );
    return () => {
      live = false;
    };
  }, [attempt]);

  const shown = useMemo(() => (entries ?? []).filter((e) => matchesSearch(e, query)), [entries, query]);

  return (
    <div className="stack">
      <input
        ref={search}
        className="input"
        type="search"
        aria-label="Search the catalogue"
        placeholder="Search servers"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {entries === null && !retrying && <div className="skeleton" style={{ height: 96 }} aria-busy="true" />}
      <FailureNote failure={error} />
      {error && (
        <div className="catalogue-retry">
          <WorkButton className="btn btn-small" working={retrying} onClick={() => setAttempt((n) => n + 1)}>
            Try again
          </WorkButton>
        </div>
      )}
      {entries !== null && !error && !shown.length && <p className="hint">No servers match.</p>}
      <ul ref={list} className="catalogue-grid" aria-label="Catalogue">
        {shown.map((entry) => (
          <li key={entry.id} className="card stack">
            <strong>{entry.name}</strong>
            {entry.description && <p className="hint">{entry.description}</p>}
            {entry.toolsInfo && (
              <p className="hint">
                {entry.toolsInfo.count ?? 0} tools{entry.toolsInfo.summary ? ` · ${entry.toolsInfo.summary}` : ""}
              </p>
            )}
            {!!entry.tags?.length && (
              <div className="row" style={{ flexWrap: "wrap", gap: 4 }}>
                {entry.tags.map((tag) => (
                  <span key={tag} className="badge">
                    {tag}
                  </span>
                ))}
              </div>
            )}
            {entry.npmPackageName && <span className="hint mono">{pinnedPackage(entry)}</span>}
            <div>
              <button className="btn btn-small btn-primary" onClick={() => onAdd(entry)}>
                Add to this desk
              </button>{" "}
              <button className="btn btn-small" onClick={() => setFromServer(entry)}>
                Create desk from this server
              </button>
            </div>
          </li>
        ))}
      </ul>
      {fromServer && <DeskFromServer entry={fromServer} onClose={() => setFromServer(null)} />}
    </div>
  );
}
