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
// Toasts go after 6 s, unless the user opened their details (held).
const heldToasts = new Set<number>();
export function toast(text: string, tone: Toast["tone"] = "info", detail: string | null = null): void {
  const id = nextToast++;
  ui.set((s) => ({ ...s, toasts: [...s.toasts, { id, text, tone, detail }] }));
  setTimeout(() => {
    if (!heldToasts.has(id)) dismissToast(id);
  }, 6000);
}
export function holdToast(id: number): void {
  heldToasts.add(id);
}
export function dismissToast(id: number): void {
  heldToasts.delete(id);
  ui.set((s) => ({ ...s, toasts: s.toasts.filter((t) => t.id !== id) }));
}

export const modelKey = (m: LLMModel) => `${m.provider}:${m.model}`;

export function resetAll(): void {
  for (const s of [session, desks, conversations, mcp, models, prompts, drafts, ui] as const) s.reset();
}
