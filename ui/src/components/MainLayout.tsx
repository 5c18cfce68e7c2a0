// The application: desk sidebar | main panel (header + body).
import {
  BookText,
  FileText,
  Flag,
  KeyRound,
  LogOut,
  MessageSquare,
  MessageSquarePlus,
  PanelLeft,
  PanelRight,
  Plus,
  Server,
  Settings as SettingsIcon,
} from "lucide-react";
import { lazy, Suspense, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { confirm } from "../api/platform";
import type { DeskRecord, User } from "../api/types";
import { statusChip } from "../events/mcp";
import { deleteConversation, loadConversationList, openNewConversation, showConversation } from "../logic/conversations";
import { deleteDesk, loadDesks, pickDesk } from "../logic/desks";
import { showRejection } from "../logic/rejections";
import { signOut } from "../logic/session";
import { conversations, desks, mcp, session, ui, type Screen } from "../stores";
import { shallowEqual, useStore } from "../stores/createStore";
import { PreviewHost } from "./PreviewHost";
import { Chat } from "./Chat";
import { ContextPanel } from "./ContextPanel";
import { DeskFormFields } from "./DeskForm";
import { Banner } from "./Notice";
import { ReportIssue } from "./ReportIssue";
import { ToastHome } from "./Toasts";
import { Dialog } from "./Dialog";
import { focusWhenReady, usePopup } from "./focus";
import { Menu } from "./Menu";
import { useRoving } from "./roving";
import { DropLayer, OtherScreen } from "./Screens";

// Screens and dialogs the first screen does not show load on first use (own
// chunks, served from the embedded assets like the rest).
const Settings = lazy(() => import("./Settings").then((m) => ({ default: m.Settings })));

const letterOf = (name: string) => (Array.from(name.trim())[0] ?? "?").toUpperCase();

const messageInput = () => document.getElementById("message-input");

// The row of the sidebar list `nav` ("Desks", "Conversations") by its key.
const sidebarRow = (nav: string, key: string) =>
  document.querySelector<HTMLElement>(`nav[aria-label="${nav}"] [data-roving="${CSS.escape(key)}"]`);

// The key of the row that takes a removed row's place: the next one, else
// the one before.
function neighbourOf(keys: string[], key: string): string | null {
  const at = keys.indexOf(key);
  return keys[at + 1] ?? keys[at - 1] ?? null;
}

function useNarrow(limit: number) {
  const [narrow, setNarrow] = useState(() => typeof window !== "undefined" && window.innerWidth < limit);
  useEffect(() => {
    const on = () => setNarrow(window.innerWidth < limit);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, [limit]);
  return narrow;
}

export function MainLayout() {
  const { list, activeId, loaded } = useStore(desks, (s) => ({ list: s.desks, activeId: s.activeId, loaded: s.loaded }), shallowEqual);
  const docked = !useNarrow(1120);
  const user = useStore(session, (s) => s.user);
  const { screen, deskForm, reportOpen, collapsed, listenersFailed, panelOpen } = useStore(
    ui,
    (s) => ({
      panelOpen: s.panelOpen,
      screen: s.screen,
      deskForm: s.deskForm,
      reportOpen: s.reportOpen,
      collapsed: s.sidebarCollapsed,
      listenersFailed: s.listenersFailed,
    }),
    shallowEqual,
  );
  // With no desks the layout asks once more (a sign-in may have made some).
  const [reloading, setReloading] = useState(list.length === 0);
  useEffect(() => {
    if (desks.get().desks.length) return;
    void loadDesks().finally(() => setReloading(false));
  }, []);
  const active = list.find((d) => d.id === activeId) ?? null;
  const editing = deskForm?.mode === "edit" ? (list.find((d) => d.id === deskForm.deskId) ?? null) : null;

  const listenerBanner = listenersFailed ? "Failed to initialize event listeners" : null;
  if (!list.length) {
    return (
      <div className="no-desks">
        <Banner fixed={listenerBanner} />
        <header className="no-desks-bar">
          <UserChip name={userName(user)} deskless />
        </header>
        <ToastHome />
        <main className="empty" aria-busy={!loaded || reloading}>
          {!loaded || reloading ? (
            <p>Loading workspace...</p>
          ) : (
            <>
              <h2>No desks yet</h2>
              <p>Create a desk for one area of your work.</p>
              <button className="btn btn-primary" onClick={() => ui.set((s) => ({ ...s, deskForm: { mode: "create" } }))}>
                <Plus size={16} aria-hidden /> Create desk
              </button>
            </>
          )}
        </main>
        {deskForm && <DeskDialog desk={null} />}
      </div>
    );
  }

  return (
    <div className={`app${collapsed ? " collapsed" : ""}`}>
      <a
        className="skip-link"
        href="#message-input"
        onClick={(e) => {
          // Focus itself, not the address: a link to a fragment only moves
          // where the next Tab starts, and typing would go nowhere.
          e.preventDefault();
          if (screen !== "chat") ui.set((s) => ({ ...s, screen: "chat" }));
          focusWhenReady(messageInput);
        }}
      >
        Skip to message input
      </a>
      <Sidebar active={active} desksList={list} screen={screen} />
      <div className="main-row">
      <main className="main">
        <Header active={active} screen={screen} />
        <Banner fixed={listenerBanner} />
        <div className="body">
          {active && screen === "chat" && <Chat key={active.id} desk={active} />}
          {/* The chat keeps its own, over the transcript only. */}
          {!(active && screen === "chat") && <ToastHome />}
          <Suspense fallback={null}>
            {screen === "settings" && <Settings />}
            {screen !== "chat" && screen !== "settings" && <OtherScreen screen={screen} desk={active} />}
          </Suspense>
          <DropLayer screen={screen} />
        </div>
      </main>
      {panelOpen && active && <ContextPanel desk={active} docked={docked} />}
      </div>
      {deskForm && <DeskDialog desk={editing} />}
      <PreviewHost />
      {/* Not a lazy chunk: a dialog answers Esc from its first frame, and a
          chunk still loading on the first open would take no key. */}
      {reportOpen && active && <ReportIssue desk={active} />}
    </div>
  );
}

function DeskDialog({ desk }: { desk: DeskRecord | null }) {
  const close = () => ui.set((s) => ({ ...s, deskForm: null }));
  return (
    <Dialog title={desk ? "Desk settings" : "New desk"} onClose={close} wide>
      <DeskFormFields
        initial={desk}
        submitLabel={desk ? "Save" : "Create desk"}
        onCancel={close}
        onDone={(created) => {
          close();
          ui.set((s) => ({ ...s, screen: "chat" }));
          // Saved: on the desk's row, under its new name; created: on the
          // new desk's row (it is the active desk now).
          const target = desk ?? created;
          if (target) focusWhenReady(() => sidebarRow("Desks", target.id));
        }}
      />
    </Dialog>
  );
}

const SCREEN_TITLES: Record<Screen, string> = {
  chat: "Chat",
  prompts: "Prompts",
  resources: "Resources",
  servers: "Tool servers",
  settings: "Settings",
  credentials: "Credentials",
};

function Sidebar({ active, desksList, screen }: { active: DeskRecord | null; desksList: DeskRecord[]; screen: Screen }) {
  const user = useStore(session, (s) => s.user);
  const chip = statusChip(useStore(mcp, (s) => (active ? s[active.id] : undefined)));
  const go = (next: Screen) => ui.set((s) => ({ ...s, screen: next }));
  const roving = useRoving(
    desksList.map((d) => d.id),
    active?.id ?? null,
  );
  const collapsed = useStore(ui, (s) => s.sidebarCollapsed);

  const removeDesk = async (desk: DeskRecord) => {
    if (!(await confirm(`Are you sure you want to delete "${desk.name}"? This cannot be undone.`))) return;
    // Deleting the open desk opens another: focus goes to the one that
    // opened; else to the row that took the deleted one's place.
    const wasActive = desk.id === desks.get().activeId;
    const neighbour = neighbourOf(desksList.map((d) => d.id), desk.id);
    try {
      await deleteDesk(desk.id);
    } catch (error) {
      showRejection(error);
      return;
    }
    const next = wasActive ? desks.get().activeId : neighbour;
    focusWhenReady(() => (next && sidebarRow("Desks", next)) || document.querySelector<HTMLElement>('button[aria-label="New desk"]'));
  };

  return (
    <aside className="sidebar" aria-label="Sidebar">
      <div className="sidebar-top">
        <button
          className="icon-btn"
          aria-label="Collapse sidebar"
          aria-pressed={collapsed}
          onClick={() => ui.set((s) => ({ ...s, sidebarCollapsed: !s.sidebarCollapsed }))}
        >
          <PanelLeft size={20} aria-hidden />
        </button>
        <span className="name">Quillmar Tandemix</span>
      </div>
      <div className="sidebar-scroll">
        <nav aria-label="Desks">
          <div className="section-title">
            <span>Desks</span>
            <button
              className="icon-btn"
              aria-label="New desk"
              style={{ width: 28, height: 28 }}
              onClick={() => ui.set((s) => ({ ...s, deskForm: { mode: "create" } }))}
            >
              <Plus size={16} aria-hidden />
            </button>
          </div>
          <ul className="list" onKeyDown={roving.onKeyDown}>
            {desksList.map((desk) => {
              const current = desk.id === active?.id;
              return (
                <li key={desk.id} className="list-row" aria-current={current ? "true" : undefined}>
                  <button
                    className="row-btn"
                    {...roving.row(desk.id)}
                    title={desk.name}
                    onClick={() => {
                      pickDesk(desk.id);
                      ui.set((s) => ({ ...s, screen: "chat" }));
                    }}
                  >
                    <span className="letter" aria-hidden>
                      {letterOf(desk.name)}
                    </span>
                    <span className="label">{desk.name}</span>
                  </button>
                  <Menu
                    label={`Actions for ${desk.name}`}
                    tabIndex={-1}
                    items={[
                      { label: "Desk settings", onSelect: () => ui.set((s) => ({ ...s, deskForm: { mode: "edit", deskId: desk.id } })) },
                      ...(desk.name === "Help Desk" ? [] : [{ label: "Delete", danger: true, onSelect: () => void removeDesk(desk) }]),
                    ]}
                  />
                </li>
              );
            })}
          </ul>
        </nav>
        {active && <ConversationList desk={active} />}
      </div>
      <nav className="sidebar-footer" aria-label="Workspace">
        <button className="nav-btn" aria-current={screen === "prompts" ? "page" : undefined} onClick={() => go("prompts")}>
          <BookText size={16} aria-hidden /> <span className="label">Prompts</span>
        </button>
        <button className="nav-btn" aria-current={screen === "resources" ? "page" : undefined} onClick={() => go("resources")}>
          <FileText size={16} aria-hidden /> <span className="label">Resources</span>
        </button>
        <button className="nav-btn" aria-current={screen === "servers" ? "page" : undefined} onClick={() => go("servers")}>
          <Server size={16} aria-hidden /> <span className="label">Tool servers</span>
          <span className={`dot ${chip.tone}`} aria-hidden />
        </button>
        <button className="nav-btn" aria-current={screen === "settings" ? "page" : undefined} onClick={() => go("settings")}>
          <SettingsIcon size={16} aria-hidden /> <span className="label">Settings</span>
        </button>
        <UserChip name={userName(user)} />
      </nav>
    </aside>
  );
}

const userName = (user: User | null) => user?.displayName || user?.name || user?.email || "";

// The signed-in user's menu. `deskless`: the layout without desks, where it
// stands at the top (its menu opens downwards) and only Sign out applies.
function UserChip({ name, deskless = false }: { name: string; deskless?: boolean }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const chip = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  // Closing by key or by an item gives focus back to the chip.
  const close = () => {
    setOpen(false);
    chip.current?.focus();
  };
  usePopup(menu, () => setOpen(false), "menu", open);
  // Esc and Tab are the popup's (focus.ts); the arrows move between items.
  const onMenuKeys = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const items = [...e.currentTarget.querySelectorAll<HTMLElement>("[role=menuitem]")];
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      items[(at + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
    }
  };
  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent) => !ref.current?.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);
  return (
    <div ref={ref} style={{ position: "relative" }}>
      <button ref={chip} className="nav-btn" title={name} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="letter" aria-hidden>
          {letterOf(name)}
        </span>
        <span className="label">{name}</span>
      </button>
      {open && (
        <div ref={menu} className="menu" role="menu" style={deskless ? { top: 36, right: 0 } : { bottom: 36, left: 0 }} onKeyDown={onMenuKeys}>
          {!deskless && (
            <button role="menuitem" onClick={() => { close(); ui.set((s) => ({ ...s, screen: "credentials" })); }}>
              <KeyRound size={14} aria-hidden /> Credentials
            </button>
          )}
          <button role="menuitem" onClick={() => { close(); void signOut(); }}>
            <LogOut size={14} aria-hidden /> Sign out
          </button>
        </div>
      )}
    </div>
  );
}

function ConversationList({ desk }: { desk: DeskRecord }) {
  const entry = useStore(conversations, (s) => s.byDesk[desk.id]);
  // Only a desk whose list never answered asks. The store is read when the
  // effect runs, not the render's value: effects run after the first frame,
  // and by then the start-up's opening may have brought the list.
  const loaded = entry?.loaded ?? false;
  useEffect(() => {
    if (!conversations.get().byDesk[desk.id]?.loaded) void loadConversationList(desk.id);
  }, [desk.id, loaded]);
  const roving = useRoving(
    ["new", ...(entry?.list ?? []).map((c) => String(c.id))],
    entry?.openId != null ? String(entry.openId) : null,
  );
  const remove = async (id: number) => {
    if (!(await confirm("Are you sure you want to delete this conversation?"))) return;
    const next = neighbourOf((entry?.list ?? []).map((c) => String(c.id)), String(id)) ?? "new";
    try {
      await deleteConversation(desk.id, id);
    } catch (error) {
      showRejection(error);
      return;
    }
    focusWhenReady(() => sidebarRow("Conversations", next) ?? sidebarRow("Conversations", "new"));
  };
  return (
    <nav aria-label="Conversations">
      <div className="section-title">
        <span>Conversations</span>
      </div>
      <ul className="list" onKeyDown={roving.onKeyDown}>
        <li className="list-row">
          <button
            className="row-btn"
            {...roving.row("new")}
            title="New chat"
            onClick={() => {
              ui.set((s) => ({ ...s, screen: "chat" }));
              // Opened: on to writing in it.
              void openNewConversation(desk.id).then(() => focusWhenReady(messageInput));
            }}
          >
            <MessageSquarePlus size={16} aria-hidden />
            <span className="label">New chat</span>
          </button>
        </li>
        {(entry?.list ?? []).map((c) => (
          <li key={c.id} className={`list-row${entry?.openId === c.id ? " current" : ""}`} aria-current={entry?.openId === c.id ? "true" : undefined}>
            <button
              className="row-btn"
              {...roving.row(String(c.id))}
              title={c.title ?? "Untitled"}
              onClick={() => {
                ui.set((s) => ({ ...s, screen: "chat" }));
                void showConversation(desk.id, c.id);
              }}
            >
              <MessageSquare size={16} className="rail-icon" aria-hidden />
              <span className="label">{c.title ?? "Untitled"}</span>
            </button>
            <Menu
              label={`Actions for ${c.title ?? "conversation"}`}
              tabIndex={-1}
              items={[{ label: "Delete", danger: true, onSelect: () => void remove(c.id) }]}
            />
          </li>
        ))}
      </ul>
    </nav>
  );
}

// What gives way in a narrow header, in turn, while the title would lose
// words or the tool chip all but a few letters of its text: the chip
// shortens to its count, then "Report an Issue" to its icon; only then is
// the title cut.
const HEADER_FITS = ["", "short", "short label"];
// The least of its text the chip shows cut ("11 co…"), in px.
const CHIP_TEXT_MIN = 48;

function useHeaderFit(header: RefObject<HTMLElement | null>, title: string, chip: string) {
  useLayoutEffect(() => {
    const el = header.current;
    if (!el) return;
    const cut = (part: Element | null) => !!part && part.scrollWidth > part.clientWidth + 1;
    const chipShows = () => {
      const text = el.querySelector(".chip-text");
      return !text || !cut(text) || text.clientWidth >= CHIP_TEXT_MIN;
    };
    const fit = () => {
      for (const level of HEADER_FITS) {
        if (el.dataset.fit !== level) el.dataset.fit = level;
        if (!cut(el.querySelector("h1")) && (level || chipShows())) return;
      }
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(el);
    return () => observer.disconnect();
  }, [header, title, chip]);
}

function Header({ active, screen }: { active: DeskRecord | null; screen: Screen }) {
  const desk = useStore(mcp, (s) => (active ? s[active.id] : undefined));
  const chip = statusChip(desk);
  const title = screen === "chat" ? (active?.name ?? "") : SCREEN_TITLES[screen];
  // Short, the chip keeps the count its text starts with, else how many
  // servers the desk has.
  const count = /^\d+/.exec(chip.text)?.[0] ?? String(desk?.servers.length ?? 0);
  const ref = useRef<HTMLElement>(null);
  useHeaderFit(ref, title, chip.text);
  return (
    <header ref={ref} className="header">
      <h1>{title}</h1>
      <button className="chip" aria-label={`Tool servers: ${chip.text}`} title={chip.text} onClick={() => ui.set((s) => ({ ...s, screen: "servers" }))}>
        <span className={`dot ${chip.tone}`} aria-hidden />
        <span className="chip-text">{chip.text}</span>
        <span className="chip-short" aria-hidden>
          {count}
        </span>
      </button>
      <button className="btn btn-ghost btn-small" aria-label="Report an Issue" onClick={() => ui.set((s) => ({ ...s, reportOpen: true }))}>
        <Flag size={16} aria-hidden />
        <span className="report-label">Report an Issue</span>
      </button>
      <button
        className="icon-btn"
        aria-label="Context panel"
        aria-pressed={useStore(ui, (s) => s.panelOpen)}
        onClick={() => ui.set((s) => ({ ...s, panelOpen: !s.panelOpen }))}
      >
        <PanelRight size={20} aria-hidden />
      </button>
    </header>
  );
}
