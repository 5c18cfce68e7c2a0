// One typed wrapper per native command. Components never call invoke():
// every failure is logged here with its command and re-raised as an ApiError
// carrying the native text and its class. A command the native side does
// not serve (yet) rejects with "Command {name} not found" like any other.
import { invoke } from "../bridge";
import { ApiError } from "./errors";
import type {
  AppConfig,
  ChatMessageItem,
  ConnectionInfo,
  Conversation,
  CreatePromptRequest,
  CredentialInfo,
  Desk,
  DeskPosition,
  GlobalServer,
  HistoryEntry,
  InteractionResult,
  KeyStatus,
  LLMModel,
  MCPCapabilities,
  MCPServer,
  MCPServerConfig,
  McpSummary,
  ModelInfo,
  OnboardingStatus,
  OutputStyleMetadata,
  PrerequisiteStatus,
  Prompt,
  Provider,
  Resource,
  ResourceFilter,
  ServerConnectionState,
  UpdatePromptRequest,
  User,
} from "./types";

export async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (reason) {
    const error = new ApiError(cmd, typeof reason === "string" ? reason : String(reason));
    console.error(`${cmd} failed:`, error.reason);
    throw error;
  }
}

// The native desk summary in the interface's keys; missing counts read 0.
export function toSummary(info: Partial<ConnectionInfo> | null | undefined): McpSummary {
  return {
    connected: Boolean(info?.connected),
    toolsCount: info?.tools_count ?? 0,
    resourcesCount: info?.resources_count ?? 0,
    promptsCount: info?.prompts_count ?? 0,
  };
}

// The native command table as the page sees it: every command's name, how
// the native side runs it ("sync" on the window's thread, "async" on a
// worker) and its argument keys in the table's order. A native test compares
// this table with the native one row by row.
export const COMMANDS = {
  // application shell
  get_environment: { mode: "sync", args: [] },
  check_prerequisites: { mode: "async", args: [] },
  close_splashscreen: { mode: "async", args: [] },
  track_analytics_event: { mode: "async", args: ["eventName", "properties"] },
  // accounts and sign-in
  check_auth: { mode: "sync", args: [] },
  get_current_user: { mode: "sync", args: [] },
  logout: { mode: "sync", args: [] },
  restore_session: { mode: "sync", args: [] },
  check_onboarding_status: { mode: "sync", args: [] },
  complete_onboarding: { mode: "sync", args: [] },
  create_onboarding_user: { mode: "sync", args: ["name", "email"] },
  exchange_code_for_token: { mode: "async", args: ["code"] },
  fetch_global_servers: { mode: "async", args: [] },
  log_desk_switch: { mode: "async", args: ["deskName", "deskId"] },
  login: { mode: "async", args: ["email", "password"] },
  login_with_token: { mode: "async", args: ["token"] },
  open_external_url: { mode: "async", args: ["url"] },
  poll_oauth_code: { mode: "async", args: [] },
  start_google_oauth: { mode: "async", args: [] },
  update_user_display_name: { mode: "sync", args: ["displayName"] },
  // workspace data
  create_conversation_for_desk: { mode: "sync", args: ["deskId"] },
  create_desk: { mode: "sync", args: ["name", "description", "category", "systemPrompt", "enrichedData"] },
  create_prompt: { mode: "sync", args: ["request"] },
  debug_database_contents: { mode: "sync", args: [] },
  delete_conversation: { mode: "sync", args: ["id"] },
  delete_desk: { mode: "sync", args: ["deskId"] },
  delete_prompt: { mode: "sync", args: ["promptId"] },
  get_conversation: { mode: "sync", args: ["id"] },
  get_conversations_for_desk: { mode: "sync", args: ["deskId"] },
  get_desk_resources_count: { mode: "sync", args: ["deskId"] },
  get_desk_tool_calls_count: { mode: "sync", args: ["deskId"] },
  get_desks: { mode: "sync", args: [] },
  get_help_desk_resource_ids: { mode: "sync", args: [] },
  get_prompts_for_desk: { mode: "sync", args: ["deskId"] },
  load_chat_message_items: { mode: "sync", args: ["conversationId"] },
  save_chat_message_item: { mode: "sync", args: ["item"] },
  update_conversation_title: { mode: "sync", args: ["id", "title"] },
  update_desk: { mode: "sync", args: ["deskId", "name", "category", "description", "systemPrompt"] },
  update_desk_positions: { mode: "sync", args: ["positions"] },
  update_prompt: { mode: "sync", args: ["request"] },
  add_or_get_resource: { mode: "async", args: ["filePath"] },
  create_help_desk_for_current_user: { mode: "sync", args: [] },
  get_conversation_resources: { mode: "async", args: ["conversationId"] },
  get_output_style: { mode: "async", args: ["filename"] },
  get_resource: { mode: "async", args: ["resourceId"] },
  list_output_styles: { mode: "async", args: [] },
  list_resources: { mode: "async", args: ["filter"] },
  open_file_external: { mode: "async", args: ["filePath"] },
  read_file_content: { mode: "async", args: ["filePath"] },
  remove_resource: { mode: "async", args: ["resourceId"] },
  verify_resources: { mode: "async", args: [] },
  // vault and model settings
  validate_llm_api_key: { mode: "async", args: ["provider", "apiKey"] },
  clear_llm_api_key: { mode: "sync", args: ["provider"] },
  get_active_model: { mode: "sync", args: [] },
  get_available_providers: { mode: "sync", args: [] },
  get_llm_api_key_status: { mode: "sync", args: ["provider"] },
  get_model_info: { mode: "sync", args: ["model"] },
  get_provider_models: { mode: "sync", args: ["provider"] },
  get_web_app_url: { mode: "sync", args: [] },
  set_active_model: { mode: "sync", args: ["model"] },
  set_llm_api_key: { mode: "sync", args: ["provider", "apiKey"] },
  clear_mcp_oauth_tokens: { mode: "async", args: [] },
  vault_cleanup_orphaned: { mode: "async", args: [] },
  vault_delete_credential: { mode: "async", args: ["vaultId"] },
  vault_get_credential: { mode: "async", args: ["vaultId"] },
  vault_get_credential_metadata: { mode: "async", args: ["vaultId"] },
  vault_list_credentials: { mode: "async", args: [] },
  vault_resolve_ids: { mode: "async", args: ["vaultIds"] },
  vault_search_by_provider: { mode: "async", args: ["provider"] },
  vault_store_credential: { mode: "async", args: ["value", "provider", "displayName", "metadata"] },
  vault_store_mcp_env: { mode: "async", args: ["envVars", "deskId", "serverName"] },
  vault_update_credential: { mode: "async", args: ["vaultId", "value"] },
  // tool servers
  execute_mcp_tool: { mode: "async", args: ["deskId", "toolName", "parameters"] },
  mcp_add_server: { mode: "async", args: ["deskId", "config"] },
  mcp_auto_connect_desk_servers: { mode: "async", args: ["deskId"] },
  mcp_call_server_tool: { mode: "async", args: ["deskId", "serverId", "toolName", "arguments"] },
  mcp_call_tool: { mode: "async", args: ["deskId", "toolName", "arguments"] },
  mcp_connect_server: { mode: "async", args: ["deskId", "serverId"] },
  mcp_delete_server: { mode: "async", args: ["serverId", "deskId"] },
  mcp_disconnect_server: { mode: "async", args: ["deskId", "serverId"] },
  mcp_get_all_server_statuses: { mode: "async", args: ["deskId"] },
  mcp_get_desk_capabilities: { mode: "async", args: ["deskId"] },
  mcp_get_prompt: { mode: "async", args: ["deskId", "name", "arguments"] },
  mcp_get_resource: { mode: "async", args: ["deskId", "uri"] },
  mcp_get_server_capabilities: { mode: "async", args: ["deskId", "serverId"] },
  mcp_get_server_prompt: { mode: "async", args: ["deskId", "serverId", "name", "arguments"] },
  mcp_get_server_resource: { mode: "async", args: ["deskId", "serverId", "uri"] },
  mcp_get_status: { mode: "async", args: ["deskId"] },
  mcp_list_prompts: { mode: "async", args: ["deskId"] },
  mcp_list_resources: { mode: "async", args: ["deskId"] },
  mcp_list_servers: { mode: "async", args: ["deskId"] },
  mcp_list_tools: { mode: "async", args: ["deskId"] },
  mcp_log_error: { mode: "async", args: ["deskId", "serverId", "errorType", "errorMessage", "stackTrace"] },
  mcp_test_connection: { mode: "async", args: ["config"] },
  mcp_update_server: { mode: "async", args: ["serverId", "config"] },
  // interaction engine and magic operations
  submit_feedback: { mode: "async", args: ["feedback", "conversationId", "deskId"] },
  execute_magic_operation: { mode: "async", args: ["operationType", "context", "deskId"] },
  execute_magic_operation_advanced: { mode: "async", args: ["operationType", "context", "deskId", "modelOverride", "temperatureOverride", "maxTokensOverride"] },
  get_magic_logs_directory: { mode: "sync", args: [] },
  execute_llm_interaction: { mode: "async", args: ["content", "fileResourceIds", "conversationId", "conversationHistory", "deskId"] },
  cancel_llm_interaction: { mode: "async", args: ["conversationId"] },
} as const satisfies Record<string, { mode: "sync" | "async"; args: readonly string[] }>;

export type CommandName = keyof typeof COMMANDS;
type ArgsOf<N extends CommandName> = { [K in (typeof COMMANDS)[N]["args"][number]]?: unknown };

// `command("name")<Result>(args)`: the name must be in the table and the
// argument keys among its keys.
const command =
  <N extends CommandName>(cmd: N) =>
  <T>(args: ArgsOf<N> = {}): Promise<T> =>
    call<T>(cmd, args);

type Json = unknown;

// ----- application shell -----
export const check_prerequisites = () => command("check_prerequisites")<PrerequisiteStatus>();
export const close_splashscreen = () => command("close_splashscreen")<null>();
export const get_environment = () => command("get_environment")<AppConfig>();
export const track_analytics_event = (eventName: string, properties: Record<string, unknown> = {}) =>
  command("track_analytics_event")<null>({ eventName, properties });

// ----- accounts and sign-in -----
export const check_auth = () => command("check_auth")<User | null>();
export const check_onboarding_status = () => command("check_onboarding_status")<OnboardingStatus>();
export const complete_onboarding = () => command("complete_onboarding")<null>();
export const create_onboarding_user = (name: string, email: string) =>
  command("create_onboarding_user")<User>({ name, email });
export const exchange_code_for_token = (code: string) => command("exchange_code_for_token")<User | null>({ code });
export const fetch_global_servers = () => command("fetch_global_servers")<GlobalServer[]>();
export const get_current_user = () => command("get_current_user")<User | null>();
export const log_desk_switch = (deskName: string, deskId: string) =>
  command("log_desk_switch")<null>({ deskName, deskId });
export const login = (email: string, password: string) => command("login")<User>({ email, password });
export const login_with_token = (token: string) => command("login_with_token")<User>({ token });
export const logout = () => command("logout")<null>();
export const open_external_url = (url: string) => command("open_external_url")<null>({ url });
export const poll_oauth_code = () => command("poll_oauth_code")<string | null>();
export const restore_session = () => command("restore_session")<User | null>();
export const start_google_oauth = () => command("start_google_oauth")<null>();
export const update_user_display_name = (displayName: string) =>
  command("update_user_display_name")<null>({ displayName });

// ----- workspace data -----
export const add_or_get_resource = (filePath: string) => command("add_or_get_resource")<Resource>({ filePath });
export const create_conversation_for_desk = (deskId: string) =>
  command("create_conversation_for_desk")<{ id: number } & Partial<Conversation>>({ deskId });
export const create_desk = (a: {
  name: string;
  category: string;
  description: string;
  systemPrompt: string;
  enrichedData?: string | null;
}) => command("create_desk")<Desk>(a);
export const create_help_desk_for_current_user = () => command("create_help_desk_for_current_user")<null>();
export const create_prompt = (request: CreatePromptRequest) => command("create_prompt")<Prompt>({ request });
export const debug_database_contents = () => command("debug_database_contents")<string>();
export const delete_conversation = (id: number) => command("delete_conversation")<null>({ id });
export const delete_desk = (deskId: string) => command("delete_desk")<null>({ deskId });
export const delete_prompt = (promptId: number) => command("delete_prompt")<null>({ promptId });
export const get_conversation = (id: number) => command("get_conversation")<Conversation>({ id });
export const get_conversation_resources = (conversationId: number) =>
  command("get_conversation_resources")<Resource[]>({ conversationId });
export const get_conversations_for_desk = (deskId: string) =>
  command("get_conversations_for_desk")<Conversation[]>({ deskId });
export const get_desk_resources_count = (deskId: string) => command("get_desk_resources_count")<number>({ deskId });
export const get_desk_tool_calls_count = (deskId: string) => command("get_desk_tool_calls_count")<number>({ deskId });
export const get_desks = () => command("get_desks")<Desk[]>();
export const get_help_desk_resource_ids = () => command("get_help_desk_resource_ids")<string[]>();
export const get_output_style = (filename: string) => command("get_output_style")<Json>({ filename });
export const get_prompts_for_desk = (deskId: string) => command("get_prompts_for_desk")<Prompt[]>({ deskId });
export const get_resource = (resourceId: string) => command("get_resource")<Resource>({ resourceId });
export const list_output_styles = () => command("list_output_styles")<OutputStyleMetadata[]>();
export const list_resources = (filter: ResourceFilter) => command("list_resources")<Resource[]>({ filter });
export const load_chat_message_items = (conversationId: number) =>
  command("load_chat_message_items")<ChatMessageItem[]>({ conversationId });
export const open_file_external = (filePath: string) => command("open_file_external")<null>({ filePath });
export const read_file_content = (filePath: string) => command("read_file_content")<string>({ filePath });
export const remove_resource = (resourceId: string) => command("remove_resource")<null>({ resourceId });
export const save_chat_message_item = (item: ChatMessageItem) => command("save_chat_message_item")<null>({ item });
export const update_conversation_title = (id: number, title: string) =>
  command("update_conversation_title")<null>({ id, title });
export const update_desk = (a: {
  deskId: string;
  name: string;
  category: string;
  description: string;
  systemPrompt: string;
}) => command("update_desk")<Desk>(a);
export const update_desk_positions = (positions: DeskPosition[]) =>
  command("update_desk_positions")<null>({ positions });
export const update_prompt = (request: UpdatePromptRequest) => command("update_prompt")<Prompt>({ request });
export const verify_resources = () => command("verify_resources")<number>();

// ----- credential vault and model settings -----
export const clear_llm_api_key = (provider: Provider) => command("clear_llm_api_key")<null>({ provider });
export const clear_mcp_oauth_tokens = () => command("clear_mcp_oauth_tokens")<string>();
export const get_active_model = () => command("get_active_model")<LLMModel>();
export const get_available_providers = () => command("get_available_providers")<Provider[]>();
export const get_llm_api_key_status = (provider: Provider) => command("get_llm_api_key_status")<KeyStatus>({ provider });
export const get_model_info = (model: LLMModel) => command("get_model_info")<ModelInfo>({ model });
export const get_provider_models = (provider: Provider) => command("get_provider_models")<LLMModel[]>({ provider });
export const get_web_app_url = () => command("get_web_app_url")<string>();
export const set_active_model = (model: LLMModel) => command("set_active_model")<null>({ model });
export const set_llm_api_key = (provider: Provider, apiKey: string) =>
  command("set_llm_api_key")<null>({ provider, apiKey });
export const validate_llm_api_key = (provider: Provider, apiKey: string) =>
  command("validate_llm_api_key")<boolean>({ provider, apiKey });
export const vault_cleanup_orphaned = () => command("vault_cleanup_orphaned")<number>();
export const vault_delete_credential = (vaultId: string) => command("vault_delete_credential")<null>({ vaultId });
export const vault_get_credential = (vaultId: string) => command("vault_get_credential")<string>({ vaultId });
export const vault_get_credential_metadata = (vaultId: string) =>
  command("vault_get_credential_metadata")<CredentialInfo>({ vaultId });
export const vault_list_credentials = () => command("vault_list_credentials")<CredentialInfo[]>();
export const vault_resolve_ids = (vaultIds: Record<string, string>) =>
  command("vault_resolve_ids")<Record<string, string>>({ vaultIds });
export const vault_search_by_provider = (provider: string) =>
  command("vault_search_by_provider")<CredentialInfo[]>({ provider });
export const vault_store_credential = (value: string, provider: string, displayName: string, metadata: Json = null) =>
  command("vault_store_credential")<string>({ value, provider, displayName, metadata });
export const vault_store_mcp_env = (envVars: Record<string, string>, deskId: string, serverName: string) =>
  command("vault_store_mcp_env")<Record<string, string>>({ envVars, deskId, serverName });
export const vault_update_credential = (vaultId: string, value: string) =>
  command("vault_update_credential")<null>({ vaultId, value });

// ----- tool servers -----
export const execute_mcp_tool = (deskId: string, toolName: string, parameters: Json) =>
  command("execute_mcp_tool")<Json>({ deskId, toolName, parameters });
export const mcp_add_server = (deskId: string, config: MCPServerConfig) =>
  command("mcp_add_server")<MCPServer>({ deskId, config });
export const mcp_auto_connect_desk_servers = (deskId: string) =>
  command("mcp_auto_connect_desk_servers")<string[]>({ deskId });
export const mcp_call_server_tool = (deskId: string, serverId: string, toolName: string, args: Json) =>
  command("mcp_call_server_tool")<Json>({ deskId, serverId, toolName, arguments: args });
export const mcp_call_tool = (deskId: string, toolName: string, args: Json) =>
  command("mcp_call_tool")<Json>({ deskId, toolName, arguments: args });
export const mcp_connect_server = async (deskId: string, serverId: string) =>
  toSummary(await command("mcp_connect_server")<ConnectionInfo>({ deskId, serverId }));
export const mcp_delete_server = (serverId: number, deskId: string) =>
  command("mcp_delete_server")<null>({ serverId, deskId });
export const mcp_disconnect_server = (deskId: string, serverId: string) =>
  command("mcp_disconnect_server")<null>({ deskId, serverId });
export const mcp_get_all_server_statuses = (deskId: string) =>
  command("mcp_get_all_server_statuses")<Record<string, ServerConnectionState>>({ deskId });
export const mcp_get_desk_capabilities = (deskId: string) => command("mcp_get_desk_capabilities")<Json>({ deskId });
export const mcp_get_prompt = (deskId: string, name: string, args: Json) =>
  command("mcp_get_prompt")<Json>({ deskId, name, arguments: args });
export const mcp_get_resource = (deskId: string, uri: string) => command("mcp_get_resource")<Json>({ deskId, uri });
export const mcp_get_server_capabilities = (deskId: string, serverId: string) =>
  command("mcp_get_server_capabilities")<MCPCapabilities>({ deskId, serverId });
export const mcp_get_server_prompt = (deskId: string, serverId: string, name: string, args: Json) =>
  command("mcp_get_server_prompt")<Json>({ deskId, serverId, name, arguments: args });
export const mcp_get_server_resource = (deskId: string, serverId: string, uri: string) =>
  command("mcp_get_server_resource")<Json>({ deskId, serverId, uri });
export const mcp_get_status = async (deskId: string) =>
  toSummary(await command("mcp_get_status")<ConnectionInfo>({ deskId }));
export const mcp_list_prompts = (deskId: string) => command("mcp_list_prompts")<Json[]>({ deskId });
export const mcp_list_resources = (deskId: string) => command("mcp_list_resources")<Json[]>({ deskId });
export const mcp_list_servers = (deskId: string) => command("mcp_list_servers")<MCPServer[]>({ deskId });
export const mcp_list_tools = (deskId: string) => command("mcp_list_tools")<Json[]>({ deskId });
export const mcp_log_error = (a: {
  deskId: string;
  serverId?: number | null;
  errorType: string;
  errorMessage: string;
  stackTrace?: string | null;
}) => command("mcp_log_error")<null>(a);
export const mcp_test_connection = (config: MCPServerConfig) => command("mcp_test_connection")<MCPCapabilities>({ config });
export const mcp_update_server = (serverId: number, config: MCPServerConfig) =>
  command("mcp_update_server")<MCPServer>({ serverId, config });

// ----- interaction engine -----
export const cancel_llm_interaction = (conversationId: number) =>
  command("cancel_llm_interaction")<null>({ conversationId });
export const execute_llm_interaction = (a: {
  content: string;
  fileResourceIds: string[];
  conversationId: number;
  conversationHistory: HistoryEntry[];
  deskId: string;
}) => command("execute_llm_interaction")<InteractionResult>(a);
export const submit_feedback = (feedback: string, conversationId: number, deskId: string) =>
  command("submit_feedback")<null>({ feedback, conversationId, deskId });

// ----- magic operations -----
export const execute_magic_operation = (operationType: string, context: Json, deskId: string) =>
  command("execute_magic_operation")<string>({ operationType, context, deskId });
export const execute_magic_operation_advanced = (a: {
  operationType: string;
  context: Json;
  deskId: string;
  modelOverride?: string | null;
  temperatureOverride?: number | null;
  maxTokensOverride?: number | null;
}) => command("execute_magic_operation_advanced")<string>(a);
export const get_magic_logs_directory = () => command("get_magic_logs_directory")<string>();
