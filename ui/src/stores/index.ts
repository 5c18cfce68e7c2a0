// The page's state, one small store per domain. Off-screen desks and
// conversations keep their data; only the active desk's view is mounted.
import type {
  Conversation,
  DeskRecord,
  KeyStatus,
  LLMModel,
  ModelInfo,
  OnboardingStatus,
  Prompt,
  Provider,
  Resource,
  User,
} from "../api/types";
import type { McpByDesk } from "../events/mcp";
import type { Drafts } from "../logic/drafts";
import type { Transcript } from "../events/transcript";
import { createStore } from "./createStore";

export interface SessionState {
  user: User | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  isInitialized: boolean;
  // The answer of check_onboarding_status for the current user; null until
  // it answers (the layout then follows user.onboardingCompleted).
  onboarding: OnboardingStatus | null;
  // How and when the current sign-in happened in this run.
  method: "email" | "google" | "session_restore" | "local" | null;
  signedInAt: number | null;
}

export const session = createStore<SessionState>({
  user: null,
  isAuthenticated: false,
  isLoading: true,
  isInitialized: false,
  onboarding: null,
  method: null,
  signedInAt: null,
});

export interface DesksState {
  desks: DeskRecord[];
  activeId: string | null;
  isExpanded: boolean;
  loaded: boolean;
}
export const desks = createStore<DesksState>({ desks: [], activeId: null, isExpanded: true, loaded: false });

export interface DeskConversations {
  list: Conversation[];
  openId: number | null;
  opening: boolean;
  openFailed: boolean;
  loaded: boolean;
}
export interface ConversationsState {
  byDesk: Record<string, DeskConversations>;
  transcripts: Record<number, Transcript>;
  records: Record<number, Conversation>;
  resources: Record<number, Resource[]>;
  loading: Record<number, boolean>;
}
export const conversations = createStore<ConversationsState>({
  byDesk: {},
  transcripts: {},
  records: {},
  resources: {},
  loading: {},
});

export const mcp = createStore<McpByDesk>({});

export interface ModelsState {
  active: LLMModel | null;
  providers: Provider[];
  keyStatus: Partial<Record<Provider, KeyStatus>>;
  models: Partial<Record<Provider, LLMModel[]>>;
  infos: Record<string, ModelInfo>;
}
export const models = createStore<ModelsState>({ active: null, providers: [], keyStatus: {}, models: {}, infos: {} });

export const prompts = createStore<Record<string, Prompt[]>>({});

// Unsent drafts by conversation id (logic/drafts keeps them stored).
export const drafts = createStore<Drafts>({});

export type Screen = "chat" | "prompts" | "resources" | "servers" | "settings" | "credentials";
// A message on screen, with the native text behind it when the message is
// not that text (a fixed sentence, a rewording), reachable under Details.
export interface Notice {
  text: string;
  detail?: string | null;
}
export interface Toast extends Notice {
  id: number;
  tone: "info" | "error" | "success";
  // How many times this same notice came while it stood.
  count: number;
  // Its Details as the user left them: the toast is drawn again wherever
  // the stack moves (another view, a dialog), and keeps them.
  detailsOpen?: boolean;
}
// A file to preview: a resource by id, or a file by path.
export interface PreviewTarget {
  resourceId?: string;
  path?: string;
  name?: string;
}
export interface UiState {
  screen: Screen;
  toasts: Toast[];
  banner: Notice | null;
  listenersFailed: boolean;
  deskForm: { mode: "create" } | { mode: "edit"; deskId: string } | null;
  reportOpen: boolean;
  panelOpen: boolean;
  sidebarCollapsed: boolean;
  // The file preview open over the window (chat chips, the context panel,
  // Help Desk documents).
  preview: PreviewTarget | null;
}
export const ui = createStore<UiState>({
  screen: "chat",
  toasts: [],
  banner: null,
  listenersFailed: false,
  deskForm: null,
  reportOpen: false,
  panelOpen: false,
  sidebarCollapsed: false,
  preview: null,
});

export function openPreview(target: PreviewTarget): void {
  ui.set((s) => ({ ...s, preview: target }));
}

let nextToast = 1;
// Toasts go 6 s after they last came, unless the user opened their details
// (held).
const TOAST_MS = 6000;
// Beyond this many, the oldest one not held goes: a burst of different
// failures leaves the latest in the window.
export const MAX_TOASTS = 4;
const heldToasts = new Set<number>();
const toastTimers = new Map<number, ReturnType<typeof setTimeout>>();
// While the user reads the notices (their popup is open) none goes: those
// whose time came then go TOAST_MS after the popup closed.
let toastsPaused = false;
const dueToasts = new Set<number>();
function armToast(id: number): void {
  clearTimeout(toastTimers.get(id));
  dueToasts.delete(id);
  toastTimers.set(
    id,
    setTimeout(() => {
      toastTimers.delete(id);
      if (heldToasts.has(id)) return;
      if (toastsPaused) dueToasts.add(id);
      else dismissToast(id);
    }, TOAST_MS),
  );
}
export function pauseToasts(paused: boolean): void {
  toastsPaused = paused;
  if (paused) return;
  for (const id of [...dueToasts]) armToast(id);
}
// A notice identical to one that stands (same text, tone and details) adds
// to its count instead of standing again.
export function toast(text: string, tone: Toast["tone"] = "info", detail: string | null = null): void {
  const same = ui.get().toasts.find((t) => t.text === text && t.tone === tone && (t.detail ?? null) === detail);
  if (same) {
    ui.set((s) => ({ ...s, toasts: s.toasts.map((t) => (t.id === same.id ? { ...t, count: t.count + 1 } : t)) }));
    armToast(same.id);
    return;
  }
  const id = nextToast++;
  let list = [...ui.get().toasts, { id, text, tone, detail, count: 1 }];
  while (list.length > MAX_TOASTS) {
    const oldest = list.find((t) => t.id !== id && !heldToasts.has(t.id));
    if (!oldest) break;
    clearTimeout(toastTimers.get(oldest.id));
    toastTimers.delete(oldest.id);
    list = list.filter((t) => t !== oldest);
  }
  ui.set((s) => ({ ...s, toasts: list }));
  armToast(id);
}
// The user opened or closed a toast's Details: it is held from then on.
export function holdToast(id: number, detailsOpen: boolean): void {
  heldToasts.add(id);
  ui.set((s) => ({ ...s, toasts: s.toasts.map((t) => (t.id === id && !!t.detailsOpen !== detailsOpen ? { ...t, detailsOpen } : t)) }));
}
export function dismissToast(id: number): void {
  heldToasts.delete(id);
  dueToasts.delete(id);
  clearTimeout(toastTimers.get(id));
  toastTimers.delete(id);
  ui.set((s) => ({ ...s, toasts: s.toasts.filter((t) => t.id !== id) }));
}

export const modelKey = (m: LLMModel) => `${m.provider}:${m.model}`;

export function resetAll(): void {
  for (const s of [session, desks, conversations, mcp, models, prompts, drafts, ui] as const) s.reset();
}
