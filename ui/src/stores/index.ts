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
export interface Toast {
  id: number;
  text: string;
  tone: "info" | "error" | "success";
}
export interface UiState {
  screen: Screen;
  toasts: Toast[];
  banner: string | null;
  listenersFailed: boolean;
  deskForm: { mode: "create" } | { mode: "edit"; deskId: string } | null;
  reportOpen: boolean;
  panelOpen: boolean;
  sidebarCollapsed: boolean;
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
});

let nextToast = 1;
export function toast(text: string, tone: Toast["tone"] = "info"): void {
  const id = nextToast++;
  ui.set((s) => ({ ...s, toasts: [...s.toasts, { id, text, tone }] }));
  setTimeout(() => dismissToast(id), 6000);
}
export function dismissToast(id: number): void {
  ui.set((s) => ({ ...s, toasts: s.toasts.filter((t) => t.id !== id) }));
}

export const modelKey = (m: LLMModel) => `${m.provider}:${m.model}`;

export function resetAll(): void {
  for (const s of [session, desks, conversations, mcp, models, prompts, drafts, ui] as const) s.reset();
}
