// Records as they cross the bridge. Key styles are the native side's own:
// camelCase for most records, snake_case for resources, transcript items,
// tool-server configs and states, and the status events.
import type { ChannelMessage, FailureFacts, Provider } from "./wire";

export type { FailureFacts, FailureReason, FailureStep, Provider } from "./wire";
export const PROVIDERS: Provider[] = ["anthropic", "gemini", "openai"];

export interface AppConfig {
  backend_url: string;
  web_app_url: string;
  environment: string;
}

export interface PrerequisiteStatus {
  node_installed: boolean;
  node_version: string | null;
}

export interface User {
  id: number;
  email: string;
  name: string;
  displayName?: string | null;
  avatarUrl?: string | null;
  onboardingCompleted: boolean;
  // Signed in with a backend account (not a local user).
  hasAccount: boolean;
}

export type OnboardingStatus =
  | "needsFullOnboarding"
  | "needsApiKeys"
  | "needsFirstDesk"
  | "onboardingComplete";

export interface Desk {
  id: string;
  name: string;
  description: string | null;
  category: string;
  integrations: string;
  theme: string | null;
  enrichedData: string | null;
  systemPrompt: string | null;
  position: number;
  createdAt: string;
}

// A desk as the interface keeps it: integrations parsed.
export interface DeskRecord extends Omit<Desk, "integrations"> {
  integrations: unknown;
}

export interface DeskPosition {
  id: string;
  position: number;
}

export interface Conversation {
  id: number;
  title: string | null;
  deskId: string;
  createdAt: string;
  messageCount: number;
}

export interface ChatMessageItem {
  item_id: string;
  conversation_id: number;
  item_type: "user" | "assistant" | "tool_execution" | "system";
  sequence: number;
  round_number: number | null;
  content: string | null;
  thoughts: string | null;
  tool_name: string | null;
  tool_use_id: string | null;
  execution_id: string | null;
  parameters: string | null;
  result: string | null;
  error: string | null;
  execution_time_ms: number | null;
  level: string | null;
  file_resource_ids: string | null;
  // JSON text of a ChatItemMetadata: what an error notice keeps of its
  // failure (null on other items and on notices stored before).
  metadata: string | null;
  created_at: string;
}

// The parsed `metadata` of a stored item: an error notice's failure; a user
// message's files whose resource records were removed, as they were named
// then. Either key may be missing.
export interface ChatItemMetadata {
  failure?: FailureFacts | null;
  attachments?: AttachedFile[] | null;
}
export interface AttachedFile {
  id: string;
  name: string;
  file_type: string | null;
}

export interface Resource {
  id: string;
  path: string;
  name: string;
  resource_type: string;
  file_type: string | null;
  mime_type: string | null;
  size_bytes: number | null;
  checksum: string | null;
  last_verified: string | null;
  last_accessed: string | null;
  access_count: number;
  is_available: boolean;
  tags: unknown;
  description: string | null;
  created_at: string;
  updated_at: string;
}

// One variant a key: the native reader takes {"Recent":{"limit":n}},
// {"Popular":{"limit":n}} or {"Type":{"resource_type":text}}.
export interface ResourceFilterVariants {
  Recent: { limit: number };
  Popular: { limit: number };
  Type: { resource_type: string };
}
export type ResourceFilter =
  | { [K in keyof ResourceFilterVariants]: Pick<ResourceFilterVariants, K> }[keyof ResourceFilterVariants]
  | null;

export interface PromptVariable {
  name: string;
  description?: string | null;
  defaultValue?: string | null;
  required: boolean;
}

export interface Prompt {
  id: number;
  deskId: string;
  title: string;
  content: string;
  variables: PromptVariable[];
  createdAt: string;
  updatedAt: string;
}

export interface CreatePromptRequest {
  deskId: string;
  title: string;
  content: string;
  variables: PromptVariable[];
}

export interface UpdatePromptRequest {
  id: number;
  title: string;
  content: string;
  variables: PromptVariable[];
}

export interface OutputStyleMetadata {
  name: string;
  description: string;
  filename: string;
}

export interface LLMModel {
  provider: Provider;
  model: string;
}

export type ModelTier = "fast" | "balanced" | "premium";

export interface ModelInfo {
  provider: Provider;
  modelId: string;
  displayName: string;
  contextWindow: number;
  maxOutputTokens: number;
  supportsTools: boolean;
  supportsVision: boolean;
  tier: ModelTier;
}

export interface KeyStatus {
  isSet: boolean;
  maskedKey: string | null;
}

export interface CredentialInfo {
  id: string;
  provider: string;
  displayName: string;
  metadata: unknown;
  createdAt: string;
  lastUsed?: string | null;
  useCount: number;
  usedInDesks: string[];
}

export interface MCPServerConfig {
  name: string;
  transport_type: "Stdio" | "HttpStreamable";
  command?: string;
  args: string[];
  env: Record<string, string>;
  working_dir?: string;
  url: string | null;
  headers: Record<string, string>;
}

export interface MCPServer {
  id: number;
  deskId: string;
  name: string;
  transportType: string;
  isActive: boolean;
  createdAt: string;
  updatedAt: string;
  command: string | null;
  args: string[];
  env: Record<string, string>;
  workingDir: string | null;
  url: string | null;
  headers: Record<string, string>;
}

export interface MCPCapabilities {
  tools: unknown[];
  resources: unknown[];
  prompts: unknown[];
}

export type ServerStatus = "Connecting" | "Connected" | "Error" | "Disconnected";

export interface ServerConnectionState {
  server_id: string;
  status: ServerStatus;
  error: string | null;
  capabilities: MCPCapabilities | null;
  // With an Error status: what the failure is worded by.
  failure: FailureFacts | null;
}

// The native desk summary (`mcp_get_status`, `mcp_connect_server`).
export interface ConnectionInfo {
  connected: boolean;
  tools_count: number;
  resources_count: number;
  prompts_count: number;
}

export interface McpSummary {
  connected: boolean;
  toolsCount: number;
  resourcesCount: number;
  promptsCount: number;
}

export interface GlobalServer {
  id: string;
  name: string;
  description: string | null;
  category: string | null;
  status: string | null;
  npmPackageName: string | null;
  npmVersion: string | null;
  toolsInfo: { count: number; summary: string; list: string[] } | null;
  tags: string[] | null;
  tandemixMetadata: unknown;
  projectId: string;
  organizationId: string;
  createdBy: string;
  createdAt: string;
  updatedAt: string;
  templateId: string;
  config: unknown;
  useCases: string[] | null;
  serverCategory: string | null;
  brandFetch: string | null;
}

export interface InteractionResult {
  conversationId: number;
  totalRounds: number;
  totalToolsExecuted: number;
  conversationComplete: boolean;
  toolSummary: unknown[];
}

export interface HistoryEntry {
  role: "user" | "assistant";
  content: string;
}

// ----- events -----

export interface LlmContentReceived {
  conversationId: number;
  content: string;
  interactionRound: number;
  isFinal: boolean;
  thoughts: string | null;
}
export interface LlmThoughtsReceived {
  conversationId: number;
  thoughts: string;
  interactionRound: number;
}
export interface ToolExecutionStarted {
  conversationId: number;
  toolExecutionId: string;
  toolUseId: string;
  toolName: string;
  parameters: unknown;
  startedAt: number;
}
export interface ToolExecutionCompleted {
  conversationId: number;
  toolExecutionId: string;
  toolUseId: string;
  toolName: string;
  success: boolean;
  resultData: unknown;
  errorMessage: string | null;
  executionTimeMs: number;
  completedAt: number;
}
export interface InteractionComplete {
  conversationId: number;
  totalRounds: number;
  totalToolsExecuted: number;
  conversationComplete: boolean;
  toolSummary: unknown[];
}
export type InteractionErrorType = "api-error" | "tool-error" | "configuration-error" | "parse-error" | "unknown";
export interface InteractionError {
  conversationId: number;
  error: string;
  errorType: InteractionErrorType;
  interactionRound: number;
  context: string | null;
  failure: FailureFacts;
}
export interface InteractionCancelled {
  conversationId: number;
  interactionRound: number;
  cancelledTools: number;
}
export interface ConversationUpdated {
  conversationId: number;
  title: string;
  messageCount: number;
}
export interface MCPStatusEvent {
  desk_id: string;
  server_id: string;
  server_name: string;
  status: ServerStatus;
  tools: unknown[] | null;
  resources: unknown[] | null;
  prompts: unknown[] | null;
  error: string | null;
  failure: FailureFacts | null;
}

// The window's file drags (subscribed on the main window only).
export interface DragPosition {
  x: number;
  y: number;
}
export interface DragDropPayload {
  paths: string[];
  position: DragPosition;
}
export interface DragOverPayload {
  position: DragPosition;
}

// Every event the page listens to, with its payload: listeners are typed
// from this table (api/events.ts), and the native side's names and records
// are compared with it.
export interface Events {
  "llm-content-received": LlmContentReceived;
  "llm-thoughts-received": LlmThoughtsReceived;
  "tool-execution-started": ToolExecutionStarted;
  "tool-execution-completed": ToolExecutionCompleted;
  "interaction-complete": InteractionComplete;
  "interaction-error": InteractionError;
  "interaction-cancelled": InteractionCancelled;
  "conversation-updated": ConversationUpdated;
  "desk-updated": Desk;
  mcp_status_changed: MCPStatusEvent;
  "deep-link-login": null;
  "deep-link-auth-success": null;
  "deep-link://new-url": string[];
  "tandemix://drag-enter": DragDropPayload;
  "tandemix://drag-over": DragOverPayload;
  "tandemix://drag-leave": null;
  "tandemix://drag-drop": DragDropPayload;
  "bridge:channel": ChannelMessage;
}

export const INTERACTION_EVENTS = [
  "llm-content-received",
  "llm-thoughts-received",
  "tool-execution-started",
  "tool-execution-completed",
  "interaction-complete",
  "interaction-error",
  "interaction-cancelled",
] as const;
export type InteractionEventName = (typeof INTERACTION_EVENTS)[number];
