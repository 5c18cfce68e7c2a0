// One typed wrapper per native command. Components never call invoke():
// every failure is logged here with its command and re-raised as an ApiError
// carrying the native text, its class and the failure's facts when the
// native side handed them. A command the native side does not serve (yet)
// rejects with "Command {name} not found" like any other.
import { invoke, NativeRejection } from "../bridge";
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
    const error =
      reason instanceof NativeRejection
        ? new ApiError(cmd, reason.reason, reason.failure)
        : new ApiError(cmd, typeof reason === "string" ? reason : String(reason));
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

type Json = unknown;
type NoArgs = Record<string, never>;

// The native command table as the page sees it, one row per command: how the
// native side runs it ("sync" on the window's thread, "async" on a worker),
// the keys of its arguments in the native table's order with their types,
// and its answer. The wrappers below are typed from these rows, so a key
// renamed or misspelt here or in a wrapper fails to compile, and a native
// test compares every row (keys, and the keys of every record an argument or
// an answer carries) with the native table.
export interface Commands {
  // application shell
  get_environment: { mode: "sync"; args: NoArgs; answer: AppConfig };
  check_prerequisites: { mode: "async"; args: NoArgs; answer: PrerequisiteStatus };
  close_splashscreen: { mode: "async"; args: NoArgs; answer: null };
  track_analytics_event: { mode: "async"; args: { eventName: string; properties: Record<string, unknown> }; answer: null };
  // accounts and sign-in
  check_auth: { mode: "sync"; args: NoArgs; answer: User | null };
  get_current_user: { mode: "sync"; args: NoArgs; answer: User | null };
  logout: { mode: "sync"; args: NoArgs; answer: null };
  restore_session: { mode: "sync"; args: NoArgs; answer: User | null };
  check_onboarding_status: { mode: "sync"; args: NoArgs; answer: OnboardingStatus };
  complete_onboarding: { mode: "sync"; args: NoArgs; answer: null };
  create_onboarding_user: { mode: "sync"; args: { name: string; email: string }; answer: User };
  exchange_code_for_token: { mode: "async"; args: { code: string }; answer: User | null };
  fetch_global_servers: { mode: "async"; args: NoArgs; answer: GlobalServer[] };
  log_desk_switch: { mode: "async"; args: { deskName: string; deskId: string }; answer: null };
  login: { mode: "async"; args: { email: string; password: string }; answer: User };
  login_with_token: { mode: "async"; args: { token: string }; answer: User };
  open_external_url: { mode: "async"; args: { url: string }; answer: null };
  poll_oauth_code: { mode: "async"; args: NoArgs; answer: string | null };
  start_google_oauth: { mode: "async"; args: NoArgs; answer: null };
  update_user_display_name: { mode: "sync"; args: { displayName: string }; answer: null };
  // workspace data
  create_conversation_for_desk: { mode: "sync"; args: { deskId: string }; answer: { id: number } };
  create_desk: {
    mode: "sync";
    args: { name: string; description: string; category: string; systemPrompt: string; enrichedData?: string | null };
    answer: Desk;
  };
  create_prompt: { mode: "sync"; args: { request: CreatePromptRequest }; answer: Prompt };
  debug_database_contents: { mode: "sync"; args: NoArgs; answer: string };
  delete_conversation: { mode: "sync"; args: { id: number }; answer: null };
  delete_desk: { mode: "sync"; args: { deskId: string }; answer: null };
  delete_prompt: { mode: "sync"; args: { promptId: number }; answer: null };
  get_conversation: { mode: "sync"; args: { id: number }; answer: Conversation };
  get_conversations_for_desk: { mode: "sync"; args: { deskId: string }; answer: Conversation[] };
  get_desk_resources_count: { mode: "sync"; args: { deskId: string }; answer: number };
  get_desk_tool_calls_count: { mode: "sync"; args: { deskId: string }; answer: number };
  get_desks: { mode: "sync"; args: NoArgs; answer: Desk[] };
  get_help_desk_resource_ids: { mode: "sync"; args: NoArgs; answer: string[] };
  get_prompts_for_desk: { mode: "sync"; args: { deskId: string }; answer: Prompt[] };
  load_chat_message_items: { mode: "sync"; args: { conversationId: number }; answer: ChatMessageItem[] };
  save_chat_message_item: { mode: "sync"; args: { item: ChatMessageItem }; answer: null };
  update_conversation_title: { mode: "sync"; args: { id: number; title: string }; answer: null };
  update_desk: {
    mode: "sync";
    args: { deskId: string; name: string; category: string; description: string; systemPrompt: string };
    answer: Desk;
  };
  update_desk_positions: { mode: "sync"; args: { positions: DeskPosition[] }; answer: null };
  update_prompt: { mode: "sync"; args: { request: UpdatePromptRequest }; answer: Prompt };
  add_or_get_resource: { mode: "async"; args: { filePath: string }; answer: Resource };
  create_help_desk_for_current_user: { mode: "sync"; args: NoArgs; answer: null };
  get_conversation_resources: { mode: "async"; args: { conversationId: number }; answer: Resource[] };
  get_output_style: { mode: "async"; args: { filename: string }; answer: Json };
  get_resource: { mode: "async"; args: { resourceId: string }; answer: Resource };
  list_output_styles: { mode: "async"; args: NoArgs; answer: OutputStyleMetadata[] };
  list_resources: { mode: "async"; args: { filter: ResourceFilter }; answer: Resource[] };
  open_file_external: { mode: "async"; args: { filePath: string }; answer: null };
  read_file_content: { mode: "async"; args: { filePath: string }; answer: string };
  remove_resource: { mode: "async"; args: { resourceId: string }; answer: null };
  verify_resources: { mode: "async"; args: NoArgs; answer: number };
  // vault and model settings
  validate_llm_api_key: { mode: "async"; args: { provider: Provider; apiKey: string }; answer: boolean };
  clear_llm_api_key: { mode: "sync"; args: { provider: Provider }; answer: null };
  get_active_model: { mode: "sync"; args: NoArgs; answer: LLMModel };
  get_available_providers: { mode: "sync"; args: NoArgs; answer: Provider[] };
  get_llm_api_key_status: { mode: "sync"; args: { provider: Provider }; answer: KeyStatus };
  get_model_info: { mode: "sync"; args: { model: LLMModel }; answer: ModelInfo };
  get_provider_models: { mode: "sync"; args: { provider: Provider }; answer: LLMModel[] };
  get_web_app_url: { mode: "sync"; args: NoArgs; answer: string };
  set_active_model: { mode: "sync"; args: { model: LLMModel }; answer: null };
  set_llm_api_key: { mode: "sync"; args: { provider: Provider; apiKey: string }; answer: null };
  clear_mcp_oauth_tokens: { mode: "async"; args: NoArgs; answer: string };
  vault_cleanup_orphaned: { mode: "async"; args: NoArgs; answer: number };
  vault_delete_credential: { mode: "async"; args: { vaultId: string }; answer: null };
  vault_get_credential: { mode: "async"; args: { vaultId: string }; answer: string };
  vault_get_credential_metadata: { mode: "async"; args: { vaultId: string }; answer: CredentialInfo };
  vault_list_credentials: { mode: "async"; args: NoArgs; answer: CredentialInfo[] };
  vault_resolve_ids: { mode: "async"; args: { vaultIds: Record<string, string> }; answer: Record<string, string> };
  vault_search_by_provider: { mode: "async"; args: { provider: string }; answer: CredentialInfo[] };
  vault_store_credential: {
    mode: "async";
    args: { value: string; provider: string; displayName: string; metadata: Json };
    answer: string;
  };
  vault_store_mcp_env: {
    mode: "async";
    args: { envVars: Record<string, string>; deskId: string; serverName: string };
    answer: Record<string, string>;
  };
  vault_update_credential: { mode: "async"; args: { vaultId: string; value: string }; answer: null };
  // tool servers
  execute_mcp_tool: { mode: "async"; args: { deskId: string; toolName: string; parameters: Json }; answer: Json };
  mcp_add_server: { mode: "async"; args: { deskId: string; config: MCPServerConfig }; answer: MCPServer };
  mcp_auto_connect_desk_servers: { mode: "async"; args: { deskId: string }; answer: string[] };
  mcp_call_server_tool: {
    mode: "async";
    args: { deskId: string; serverId: string; toolName: string; arguments: Json };
    answer: Json;
  };
  mcp_call_tool: { mode: "async"; args: { deskId: string; toolName: string; arguments: Json }; answer: Json };
  mcp_connect_server: { mode: "async"; args: { deskId: string; serverId: string }; answer: ConnectionInfo };
  mcp_delete_server: { mode: "async"; args: { serverId: number; deskId: string }; answer: null };
  mcp_disconnect_server: { mode: "async"; args: { deskId: string; serverId: string }; answer: null };
  mcp_get_all_server_statuses: {
    mode: "async";
    args: { deskId: string };
    answer: Record<string, ServerConnectionState>;
  };
  mcp_get_desk_capabilities: { mode: "async"; args: { deskId: string }; answer: Json };
  mcp_get_prompt: { mode: "async"; args: { deskId: string; name: string; arguments: Json }; answer: Json };
  mcp_get_resource: { mode: "async"; args: { deskId: string; uri: string }; answer: Json };
  mcp_get_server_capabilities: { mode: "async"; args: { deskId: string; serverId: string }; answer: MCPCapabilities };
  mcp_get_server_prompt: {
    mode: "async";
    args: { deskId: string; serverId: string; name: string; arguments: Json };
    answer: Json;
  };
  mcp_get_server_resource: { mode: "async"; args: { deskId: string; serverId: string; uri: string }; answer: Json };
  mcp_get_status: { mode: "async"; args: { deskId: string }; answer: ConnectionInfo };
  mcp_list_prompts: { mode: "async"; args: { deskId: string }; answer: Json[] };
  mcp_list_resources: { mode: "async"; args: { deskId: string }; answer: Json[] };
  mcp_list_servers: { mode: "async"; args: { deskId: string }; answer: MCPServer[] };
  mcp_list_tools: { mode: "async"; args: { deskId: string }; answer: Json[] };
  mcp_log_error: {
    mode: "async";
    args: {
      deskId: string;
      serverId?: number | null;
      errorType: string;
      errorMessage: string;
      stackTrace?: string | null;
    };
    answer: null;
  };
  mcp_test_connection: { mode: "async"; args: { config: MCPServerConfig }; answer: MCPCapabilities };
  mcp_update_server: { mode: "async"; args: { serverId: number; config: MCPServerConfig }; answer: MCPServer };
  // interaction engine and magic operations
  submit_feedback: { mode: "async"; args: { feedback: string; conversationId: number; deskId: string }; answer: null };
  execute_magic_operation: {
    mode: "async";
    args: { operationType: string; context: Json; deskId: string };
    answer: string;
  };
  execute_magic_operation_advanced: {
    mode: "async";
    args: {
      operationType: string;
      context: Json;
      deskId: string;
      modelOverride?: string | null;
      temperatureOverride?: number | null;
      maxTokensOverride?: number | null;
    };
    answer: string;
  };
  get_magic_logs_directory: { mode: "sync"; args: NoArgs; answer: string };
  execute_llm_interaction: {
    mode: "async";
    args: {
      content: string;
      fileResourceIds: string[];
      conversationId: number;
      conversationHistory: HistoryEntry[];
      deskId: string;
    };
    answer: InteractionResult;
  };
  cancel_llm_interaction: { mode: "async"; args: { conversationId: number }; answer: null };
}

export type CommandName = keyof Commands;
export type ArgsOf<N extends CommandName> = Commands[N]["args"];
export type AnswerOf<N extends CommandName> = Commands[N]["answer"];

// `command("name", args)`: the name must be a row of the table and the
// arguments exactly its keys; the answer is the row's.
const command = <N extends CommandName>(
  cmd: N,
  ...args: ArgsOf<N> extends NoArgs ? [] : [ArgsOf<N>]
): Promise<AnswerOf<N>> => call<AnswerOf<N>>(cmd, args[0]);


// ----- application shell -----
export const check_prerequisites = () => command("check_prerequisites");
export const close_splashscreen = () => command("close_splashscreen");
export const get_environment = () => command("get_environment");
export const track_analytics_event = (eventName: string, properties: Record<string, unknown> = {}) =>
  command("track_analytics_event", { eventName, properties });

// ----- accounts and sign-in -----
export const check_auth = () => command("check_auth");
export const check_onboarding_status = () => command("check_onboarding_status");
export const complete_onboarding = () => command("complete_onboarding");
export const create_onboarding_user = (name: string, email: string) =>
  command("create_onboarding_user", { name, email });
export const exchange_code_for_token = (code: string) => command("exchange_code_for_token", { code });
export const fetch_global_servers = () => command("fetch_global_servers");
export const get_current_user = () => command("get_current_user");
export const log_desk_switch = (deskName: string, deskId: string) =>
  command("log_desk_switch", { deskName, deskId });
export const login = (email: string, password: string) => command("login", { email, password });
export const login_with_token = (token: string) => command("login_with_token", { token });
export const logout = () => command("logout");
export const open_external_url = (url: string) => command("open_external_url", { url });
export const poll_oauth_code = () => command("poll_oauth_code");
export const restore_session = () => command("restore_session");
export const start_google_oauth = () => command("start_google_oauth");
export const update_user_display_name = (displayName: string) =>
  command("update_user_display_name", { displayName });

// ----- workspace data -----
export const add_or_get_resource = (filePath: string) => command("add_or_get_resource", { filePath });
export const create_conversation_for_desk = (deskId: string) =>
  command("create_conversation_for_desk", { deskId });
export const create_desk = (a: ArgsOf<"create_desk">) => command("create_desk", a);
export const create_help_desk_for_current_user = () => command("create_help_desk_for_current_user");
export const create_prompt = (request: CreatePromptRequest) => command("create_prompt", { request });
export const debug_database_contents = () => command("debug_database_contents");
export const delete_conversation = (id: number) => command("delete_conversation", { id });
export const delete_desk = (deskId: string) => command("delete_desk", { deskId });
export const delete_prompt = (promptId: number) => command("delete_prompt", { promptId });
export const get_conversation = (id: number) => command("get_conversation", { id });
export const get_conversation_resources = (conversationId: number) =>
  command("get_conversation_resources", { conversationId });
export const get_conversations_for_desk = (deskId: string) =>
  command("get_conversations_for_desk", { deskId });
export const get_desk_resources_count = (deskId: string) => command("get_desk_resources_count", { deskId });
export const get_desk_tool_calls_count = (deskId: string) => command("get_desk_tool_calls_count", { deskId });
export const get_desks = () => command("get_desks");
export const get_help_desk_resource_ids = () => command("get_help_desk_resource_ids");
export const get_output_style = (filename: string) => command("get_output_style", { filename });
export const get_prompts_for_desk = (deskId: string) => command("get_prompts_for_desk", { deskId });
export const get_resource = (resourceId: string) => command("get_resource", { resourceId });
export const list_output_styles = () => command("list_output_styles");
export const list_resources = (filter: ResourceFilter) => command("list_resources", { filter });
export const load_chat_message_items = (conversationId: number) =>
  command("load_chat_message_items", { conversationId });
export const open_file_external = (filePath: string) => command("open_file_external", { filePath });
export const read_file_content = (filePath: string) => command("read_file_content", { filePath });
export const remove_resource = (resourceId: string) => command("remove_resource", { resourceId });
export const save_chat_message_item = (item: ChatMessageItem) => command("save_chat_message_item", { item });
export const update_conversation_title = (id: number, title: string) =>
  command("update_conversation_title", { id, title });
export const update_desk = (a: ArgsOf<"update_desk">) => command("update_desk", a);
export const update_desk_positions = (positions: DeskPosition[]) =>
  command("update_desk_positions", { positions });
export const update_prompt = (request: UpdatePromptRequest) => command("update_prompt", { request });
export const verify_resources = () => command("verify_resources");

// ----- credential vault and model settings -----
export const clear_llm_api_key = (provider: Provider) => command("clear_llm_api_key", { provider });
export const clear_mcp_oauth_tokens = () => command("clear_mcp_oauth_tokens");
export const get_active_model = () => command("get_active_model");
export const get_available_providers = () => command("get_available_providers");
export const get_llm_api_key_status = (provider: Provider) => command("get_llm_api_key_status", { provider });
export const get_model_info = (model: LLMModel) => command("get_model_info", { model });
export const get_provider_models = (provider: Provider) => command("get_provider_models", { provider });
export const get_web_app_url = () => command("get_web_app_url");
export const set_active_model = (model: LLMModel) => command("set_active_model", { model });
export const set_llm_api_key = (provider: Provider, apiKey: string) =>
  command("set_llm_api_key", { provider, apiKey });
export const validate_llm_api_key = (provider: Provider, apiKey: string) =>
  command("validate_llm_api_key", { provider, apiKey });
export const vault_cleanup_orphaned = () => command("vault_cleanup_orphaned");
export const vault_delete_credential = (vaultId: string) => command("vault_delete_credential", { vaultId });
export const vault_get_credential = (vaultId: string) => command("vault_get_credential", { vaultId });
export const vault_get_credential_metadata = (vaultId: string) =>
  command("vault_get_credential_metadata", { vaultId });
export const vault_list_credentials = () => command("vault_list_credentials");
export const vault_resolve_ids = (vaultIds: Record<string, string>) =>
  command("vault_resolve_ids", { vaultIds });
export const vault_search_by_provider = (provider: string) =>
  command("vault_search_by_provider", { provider });
export const vault_store_credential = (value: string, provider: string, displayName: string, metadata: Json = null) =>
  command("vault_store_credential", { value, provider, displayName, metadata });
export const vault_store_mcp_env = (envVars: Record<string, string>, deskId: string, serverName: string) =>
  command("vault_store_mcp_env", { envVars, deskId, serverName });
export const vault_update_credential = (vaultId: string, value: string) =>
  command("vault_update_credential", { vaultId, value });

// ----- tool servers -----
export const execute_mcp_tool = (deskId: string, toolName: string, parameters: Json) =>
  command("execute_mcp_tool", { deskId, toolName, parameters });
export const mcp_add_server = (deskId: string, config: MCPServerConfig) =>
  command("mcp_add_server", { deskId, config });
export const mcp_auto_connect_desk_servers = (deskId: string) =>
  command("mcp_auto_connect_desk_servers", { deskId });
export const mcp_call_server_tool = (deskId: string, serverId: string, toolName: string, args: Json) =>
  command("mcp_call_server_tool", { deskId, serverId, toolName, arguments: args });
export const mcp_call_tool = (deskId: string, toolName: string, args: Json) =>
  command("mcp_call_tool", { deskId, toolName, arguments: args });
export const mcp_connect_server = async (deskId: string, serverId: string) =>
  toSummary(await command("mcp_connect_server", { deskId, serverId }));
export const mcp_delete_server = (serverId: number, deskId: string) =>
  command("mcp_delete_server", { serverId, deskId });
export const mcp_disconnect_server = (deskId: string, serverId: string) =>
  command("mcp_disconnect_server", { deskId, serverId });
export const mcp_get_all_server_statuses = (deskId: string) =>
  command("mcp_get_all_server_statuses", { deskId });
export const mcp_get_desk_capabilities = (deskId: string) => command("mcp_get_desk_capabilities", { deskId });
export const mcp_get_prompt = (deskId: string, name: string, args: Json) =>
  command("mcp_get_prompt", { deskId, name, arguments: args });
export const mcp_get_resource = (deskId: string, uri: string) => command("mcp_get_resource", { deskId, uri });
export const mcp_get_server_capabilities = (deskId: string, serverId: string) =>
  command("mcp_get_server_capabilities", { deskId, serverId });
export const mcp_get_server_prompt = (deskId: string, serverId: string, name: string, args: Json) =>
  command("mcp_get_server_prompt", { deskId, serverId, name, arguments: args });
export const mcp_get_server_resource = (deskId: string, serverId: string, uri: string) =>
  command("mcp_get_server_resource", { deskId, serverId, uri });
export const mcp_get_status = async (deskId: string) =>
  toSummary(await command("mcp_get_status", { deskId }));
export const mcp_list_prompts = (deskId: string) => command("mcp_list_prompts", { deskId });
export const mcp_list_resources = (deskId: string) => command("mcp_list_resources", { deskId });
export const mcp_list_servers = (deskId: string) => command("mcp_list_servers", { deskId });
export const mcp_list_tools = (deskId: string) => command("mcp_list_tools", { deskId });
export const mcp_log_error = (a: ArgsOf<"mcp_log_error">) => command("mcp_log_error", a);
export const mcp_test_connection = (config: MCPServerConfig) => command("mcp_test_connection", { config });
export const mcp_update_server = (serverId: number, config: MCPServerConfig) =>
  command("mcp_update_server", { serverId, config });

// ----- interaction engine -----
export const cancel_llm_interaction = (conversationId: number) =>
  command("cancel_llm_interaction", { conversationId });
export const execute_llm_interaction = (a: ArgsOf<"execute_llm_interaction">) => command("execute_llm_interaction", a);
export const submit_feedback = (feedback: string, conversationId: number, deskId: string) =>
  command("submit_feedback", { feedback, conversationId, deskId });

// ----- magic operations -----
export const execute_magic_operation = (operationType: string, context: Json, deskId: string) =>
  command("execute_magic_operation", { operationType, context, deskId });
export const execute_magic_operation_advanced = (a: ArgsOf<"execute_magic_operation_advanced">) => command("execute_magic_operation_advanced", a);
export const get_magic_logs_directory = () => command("get_magic_logs_directory");
