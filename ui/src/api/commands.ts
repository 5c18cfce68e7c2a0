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

type Json = unknown;

// ----- application shell -----
export const check_prerequisites = () => call<PrerequisiteStatus>("check_prerequisites");
export const close_splashscreen = () => call<null>("close_splashscreen");
export const get_environment = () => call<AppConfig>("get_environment");
export const track_analytics_event = (eventName: string, properties: Record<string, unknown> = {}) =>
  call<null>("track_analytics_event", { eventName, properties });

// ----- accounts and sign-in -----
export const check_auth = () => call<User | null>("check_auth");
export const check_onboarding_status = () => call<OnboardingStatus>("check_onboarding_status");
export const complete_onboarding = () => call<null>("complete_onboarding");
export const create_onboarding_user = (name: string, email: string) =>
  call<User>("create_onboarding_user", { name, email });
export const exchange_code_for_token = (code: string) => call<User | null>("exchange_code_for_token", { code });
export const fetch_global_servers = () => call<GlobalServer[]>("fetch_global_servers");
export const get_current_user = () => call<User | null>("get_current_user");
export const log_desk_switch = (deskName: string, deskId: string) =>
  call<null>("log_desk_switch", { deskName, deskId });
export const login = (email: string, password: string) => call<User>("login", { email, password });
export const login_with_token = (token: string) => call<User>("login_with_token", { token });
export const logout = () => call<null>("logout");
export const open_external_url = (url: string) => call<null>("open_external_url", { url });
export const poll_oauth_code = () => call<string | null>("poll_oauth_code");
export const restore_session = () => call<User | null>("restore_session");
export const start_google_oauth = () => call<null>("start_google_oauth");
export const update_user_display_name = (displayName: string) =>
  call<null>("update_user_display_name", { displayName });

// ----- workspace data -----
export const add_or_get_resource = (filePath: string) => call<Resource>("add_or_get_resource", { filePath });
export const create_conversation_for_desk = (deskId: string) =>
  call<{ id: number } & Partial<Conversation>>("create_conversation_for_desk", { deskId });
export const create_desk = (a: {
  name: string;
  category: string;
  description: string;
  systemPrompt: string;
  enrichedData?: string | null;
}) => call<Desk>("create_desk", a);
export const create_help_desk_for_current_user = () => call<null>("create_help_desk_for_current_user");
export const create_prompt = (request: CreatePromptRequest) => call<Prompt>("create_prompt", { request });
export const debug_database_contents = () => call<string>("debug_database_contents");
export const delete_conversation = (id: number) => call<null>("delete_conversation", { id });
export const delete_desk = (deskId: string) => call<null>("delete_desk", { deskId });
export const delete_prompt = (promptId: number) => call<null>("delete_prompt", { promptId });
export const get_conversation = (id: number) => call<Conversation>("get_conversation", { id });
export const get_conversation_resources = (conversationId: number) =>
  call<Resource[]>("get_conversation_resources", { conversationId });
export const get_conversations_for_desk = (deskId: string) =>
  call<Conversation[]>("get_conversations_for_desk", { deskId });
export const get_desk_resources_count = (deskId: string) => call<number>("get_desk_resources_count", { deskId });
export const get_desk_tool_calls_count = (deskId: string) => call<number>("get_desk_tool_calls_count", { deskId });
export const get_desks = () => call<Desk[]>("get_desks");
export const get_help_desk_resource_ids = () => call<string[]>("get_help_desk_resource_ids");
export const get_output_style = (filename: string) => call<Json>("get_output_style", { filename });
export const get_prompts_for_desk = (deskId: string) => call<Prompt[]>("get_prompts_for_desk", { deskId });
export const get_resource = (resourceId: string) => call<Resource>("get_resource", { resourceId });
export const list_output_styles = () => call<OutputStyleMetadata[]>("list_output_styles");
export const list_resources = (filter: ResourceFilter) => call<Resource[]>("list_resources", { filter });
export const load_chat_message_items = (conversationId: number) =>
  call<ChatMessageItem[]>("load_chat_message_items", { conversationId });
export const open_file_external = (filePath: string) => call<null>("open_file_external", { filePath });
export const read_file_content = (filePath: string) => call<string>("read_file_content", { filePath });
export const remove_resource = (resourceId: string) => call<null>("remove_resource", { resourceId });
export const save_chat_message_item = (item: ChatMessageItem) => call<null>("save_chat_message_item", { item });
export const update_conversation_title = (id: number, title: string) =>
  call<null>("update_conversation_title", { id, title });
export const update_desk = (a: {
  deskId: string;
  name: string;
  category: string;
  description: string;
  systemPrompt: string;
}) => call<Desk>("update_desk", a);
export const update_desk_positions = (positions: DeskPosition[]) =>
  call<null>("update_desk_positions", { positions });
export const update_prompt = (request: UpdatePromptRequest) => call<Prompt>("update_prompt", { request });
export const verify_resources = () => call<number>("verify_resources");

// ----- credential vault and model settings -----
export const clear_llm_api_key = (provider: Provider) => call<null>("clear_llm_api_key", { provider });
export const clear_mcp_oauth_tokens = () => call<string>("clear_mcp_oauth_tokens");
export const get_active_model = () => call<LLMModel>("get_active_model");
export const get_available_providers = () => call<Provider[]>("get_available_providers");
export const get_llm_api_key_status = (provider: Provider) => call<KeyStatus>("get_llm_api_key_status", { provider });
export const get_model_info = (model: LLMModel) => call<ModelInfo>("get_model_info", { model });
export const get_provider_models = (provider: Provider) => call<LLMModel[]>("get_provider_models", { provider });
export const get_web_app_url = () => call<string>("get_web_app_url");
export const set_active_model = (model: LLMModel) => call<null>("set_active_model", { model });
export const set_llm_api_key = (provider: Provider, apiKey: string) =>
  call<null>("set_llm_api_key", { provider, apiKey });
export const validate_llm_api_key = (provider: Provider, apiKey: string) =>
  call<boolean>("validate_llm_api_key", { provider, apiKey });
export const vault_cleanup_orphaned = () => call<number>("vault_cleanup_orphaned");
export const vault_delete_credential = (vaultId: string) => call<null>("vault_delete_credential", { vaultId });
export const vault_get_credential = (vaultId: string) => call<string>("vault_get_credential", { vaultId });
export const vault_get_credential_metadata = (vaultId: string) =>
  call<CredentialInfo>("vault_get_credential_metadata", { vaultId });
export const vault_list_credentials = () => call<CredentialInfo[]>("vault_list_credentials");
export const vault_resolve_ids = (vaultIds: Record<string, string>) =>
  call<Record<string, string>>("vault_resolve_ids", { vaultIds });
export const vault_search_by_provider = (provider: string) =>
  call<CredentialInfo[]>("vault_search_by_provider", { provider });
export const vault_store_credential = (value: string, provider: string, displayName: string, metadata: Json = null) =>
  call<string>("vault_store_credential", { value, provider, displayName, metadata });
export const vault_store_mcp_env = (envVars: Record<string, string>, deskId: string, serverName: string) =>
  call<Record<string, string>>("vault_store_mcp_env", { envVars, deskId, serverName });
export const vault_update_credential = (vaultId: string, value: string) =>
  call<null>("vault_update_credential", { vaultId, value });

// ----- tool servers -----
export const execute_mcp_tool = (deskId: string, toolName: string, parameters: Json) =>
  call<Json>("execute_mcp_tool", { deskId, toolName, parameters });
export const mcp_add_server = (deskId: string, config: MCPServerConfig) =>
  call<MCPServer>("mcp_add_server", { deskId, config });
export const mcp_auto_connect_desk_servers = (deskId: string) =>
  call<string[]>("mcp_auto_connect_desk_servers", { deskId });
export const mcp_call_server_tool = (deskId: string, serverId: string, toolName: string, args: Json) =>
  call<Json>("mcp_call_server_tool", { deskId, serverId, toolName, arguments: args });
export const mcp_call_tool = (deskId: string, toolName: string, args: Json) =>
  call<Json>("mcp_call_tool", { deskId, toolName, arguments: args });
export const mcp_connect_server = async (deskId: string, serverId: string) =>
  toSummary(await call<ConnectionInfo>("mcp_connect_server", { deskId, serverId }));
export const mcp_delete_server = (serverId: number, deskId: string) =>
  call<null>("mcp_delete_server", { serverId, deskId });
export const mcp_disconnect_server = (deskId: string, serverId: string) =>
  call<null>("mcp_disconnect_server", { deskId, serverId });
export const mcp_get_all_server_statuses = (deskId: string) =>
  call<Record<string, ServerConnectionState>>("mcp_get_all_server_statuses", { deskId });
export const mcp_get_desk_capabilities = (deskId: string) => call<Json>("mcp_get_desk_capabilities", { deskId });
export const mcp_get_prompt = (deskId: string, name: string, args: Json) =>
  call<Json>("mcp_get_prompt", { deskId, name, arguments: args });
export const mcp_get_resource = (deskId: string, uri: string) => call<Json>("mcp_get_resource", { deskId, uri });
export const mcp_get_server_capabilities = (deskId: string, serverId: string) =>
  call<MCPCapabilities>("mcp_get_server_capabilities", { deskId, serverId });
export const mcp_get_server_prompt = (deskId: string, serverId: string, name: string, args: Json) =>
  call<Json>("mcp_get_server_prompt", { deskId, serverId, name, arguments: args });
export const mcp_get_server_resource = (deskId: string, serverId: string, uri: string) =>
  call<Json>("mcp_get_server_resource", { deskId, serverId, uri });
export const mcp_get_status = async (deskId: string) =>
  toSummary(await call<ConnectionInfo>("mcp_get_status", { deskId }));
export const mcp_list_prompts = (deskId: string) => call<Json[]>("mcp_list_prompts", { deskId });
export const mcp_list_resources = (deskId: string) => call<Json[]>("mcp_list_resources", { deskId });
export const mcp_list_servers = (deskId: string) => call<MCPServer[]>("mcp_list_servers", { deskId });
export const mcp_list_tools = (deskId: string) => call<Json[]>("mcp_list_tools", { deskId });
export const mcp_log_error = (a: {
  deskId: string;
  serverId?: number | null;
  errorType: string;
  errorMessage: string;
  stackTrace?: string | null;
}) => call<null>("mcp_log_error", a);
export const mcp_test_connection = (config: MCPServerConfig) => call<MCPCapabilities>("mcp_test_connection", { config });
export const mcp_update_server = (serverId: number, config: MCPServerConfig) =>
  call<MCPServer>("mcp_update_server", { serverId, config });

// ----- interaction engine -----
export const cancel_llm_interaction = (conversationId: number) =>
  call<null>("cancel_llm_interaction", { conversationId });
export const execute_llm_interaction = (a: {
  content: string;
  fileResourceIds: string[];
  conversationId: number;
  conversationHistory: HistoryEntry[];
  deskId: string;
}) => call<InteractionResult>("execute_llm_interaction", a);
export const submit_feedback = (feedback: string, conversationId: number, deskId: string) =>
  call<null>("submit_feedback", { feedback, conversationId, deskId });

// ----- magic operations -----
export const execute_magic_operation = (operationType: string, context: Json, deskId: string) =>
  call<string>("execute_magic_operation", { operationType, context, deskId });
export const execute_magic_operation_advanced = (a: {
  operationType: string;
  context: Json;
  deskId: string;
  modelOverride?: string | null;
  temperatureOverride?: number | null;
  maxTokensOverride?: number | null;
}) => call<string>("execute_magic_operation_advanced", a);
export const get_magic_logs_directory = () => call<string>("get_magic_logs_directory");
