// The command table: one row per command the interface may invoke. Each
// family adds its rows in its own section; includes go in the matching
// include section.
#include "main/dispatcher.hpp"

// -- includes: application shell --
#include "commands/analytics.hpp"
#include "commands/health.hpp"
#include "commands/shell.hpp"
#include "commands/splash.hpp"
// -- includes: accounts and sign-in --
#include "commands/auth.hpp"
#include "commands/signin.hpp"
// -- includes: workspace data --
#include "commands/chat.hpp"
#include "commands/file_preview.hpp"
#include "commands/help_desk.hpp"
#include "commands/output_styles.hpp"
#include "commands/prompts.hpp"
#include "commands/resources.hpp"
// -- includes: vault and model settings --
#include "commands/llm_validation.hpp"
#include "commands/settings.hpp"
#include "commands/vault.hpp"
// -- includes: tool servers --
#include "commands/mcp.hpp"
// -- includes: interaction engine and magic operations --
#include "commands/feedback.hpp"
#include "commands/llm_interaction.hpp"
#include "commands/magic.hpp"

namespace tandemix::dispatch {

namespace {
using enum Mode;
namespace c = ::tandemix::commands;

// Each row binds a name the page may send to a handler, a thread mode and the payload keys in
// parameter order; parameters of type App& or a managed state are injected and take no key. For
// example, mcp_log_error names five keys, so its handler must take exactly five payload
// parameters, or the static_assert in command() stops the build. A missing key rejects the call
// with "invalid args `deskId` for command `mcp_log_error`: command mcp_log_error missing required
// key deskId", unless that parameter is a std::optional. kSync rows block the calling thread;
// kAsync rows run on the task runner. A row may name at most kMaxKeys keys.
const CommandRow kCommands[] = {
    // -- rows: application shell --
    command<&c::get_environment>("get_environment", kSync),
    command<&c::check_prerequisites>("check_prerequisites", kAsync),
    command<&c::close_splashscreen>("close_splashscreen", kAsync),
    command<&c::track_analytics_event>("track_analytics_event", kAsync,
                                       {"eventName", "properties"}),
    // -- rows: accounts and sign-in --
    command<&c::check_auth>("check_auth", kSync),
    command<&c::get_current_user>("get_current_user", kSync),
    command<&c::logout>("logout", kSync),
    command<&c::restore_session>("restore_session", kSync),
    command<&c::check_onboarding_status>("check_onboarding_status", kSync),
    command<&c::complete_onboarding>("complete_onboarding", kSync),
    command<&c::create_onboarding_user>("create_onboarding_user", kSync, {"name", "email"}),
    command<&c::exchange_code_for_token>("exchange_code_for_token", kAsync, {"code"}),
    command<&c::fetch_global_servers>("fetch_global_servers", kAsync),
    command<&c::log_desk_switch>("log_desk_switch", kAsync, {"deskName", "deskId"}),
    command<&c::login>("login", kAsync, {"email", "password"}),
    command<&c::login_with_token>("login_with_token", kAsync, {"token"}),
    command<&c::open_external_url>("open_external_url", kAsync, {"url"}),
    command<&c::poll_oauth_code>("poll_oauth_code", kAsync),
    command<&c::start_google_oauth>("start_google_oauth", kAsync),
    command<&c::update_user_display_name>("update_user_display_name", kSync, {"displayName"}),
    // -- rows: workspace data --
    command<&c::create_conversation_for_desk>("create_conversation_for_desk", kSync, {"deskId"}),
    command<&c::create_desk>("create_desk", kSync,
                             {"name", "description", "category", "systemPrompt", "enrichedData"}),
    command<&c::create_prompt>("create_prompt", kSync, {"request"}),
    command<&c::debug_database_contents>("debug_database_contents", kSync),
    command<&c::delete_conversation>("delete_conversation", kSync, {"id"}),
    command<&c::delete_desk>("delete_desk", kSync, {"deskId"}),
    command<&c::delete_prompt>("delete_prompt", kSync, {"promptId"}),
    command<&c::get_conversation>("get_conversation", kSync, {"id"}),
    command<&c::get_conversations_for_desk>("get_conversations_for_desk", kSync, {"deskId"}),
    command<&c::get_desk_resources_count>("get_desk_resources_count", kSync, {"deskId"}),
    command<&c::get_desk_tool_calls_count>("get_desk_tool_calls_count", kSync, {"deskId"}),
    command<&c::get_desks>("get_desks", kSync),
    command<&c::get_help_desk_resource_ids>("get_help_desk_resource_ids", kSync),
    command<&c::get_prompts_for_desk>("get_prompts_for_desk", kSync, {"deskId"}),
    command<&c::load_chat_message_items>("load_chat_message_items", kSync, {"conversationId"}),
    command<&c::save_chat_message_item>("save_chat_message_item", kSync, {"item"}),
    command<&c::update_conversation_title>("update_conversation_title", kSync, {"id", "title"}),
    command<&c::update_desk>("update_desk", kSync,
                             {"deskId", "name", "category", "description", "systemPrompt"}),
    command<&c::update_desk_positions>("update_desk_positions", kSync, {"positions"}),
    command<&c::update_prompt>("update_prompt", kSync, {"request"}),
    command<&c::add_or_get_resource>("add_or_get_resource", kAsync, {"filePath"}),
    command<&c::create_help_desk_for_current_user>("create_help_desk_for_current_user", kSync),
    command<&c::get_conversation_resources>("get_conversation_resources", kAsync,
                                            {"conversationId"}),
    command<&c::get_output_style>("get_output_style", kAsync, {"filename"}),
    command<&c::get_resource>("get_resource", kAsync, {"resourceId"}),
    command<&c::list_output_styles>("list_output_styles", kAsync),
    command<&c::list_resources>("list_resources", kAsync, {"filter"}),
    command<&c::open_file_external>("open_file_external", kAsync, {"filePath"}),
    command<&c::read_file_content>("read_file_content", kAsync, {"filePath"}),
    command<&c::remove_resource>("remove_resource", kAsync, {"resourceId"}),
    command<&c::verify_resources>("verify_resources", kAsync),
    // -- rows: vault and model settings --
    command<&c::validate_llm_api_key>("validate_llm_api_key", kAsync, {"provider", "apiKey"}),
    command<&c::settings::clear_llm_api_key>("clear_llm_api_key", kSync, {"provider"}),
    command<&c::settings::get_active_model>("get_active_model", kSync),
    command<&c::settings::get_available_providers>("get_available_providers", kSync),
    command<&c::settings::get_llm_api_key_status>("get_llm_api_key_status", kSync, {"provider"}),
    command<&c::settings::get_model_info>("get_model_info", kSync, {"model"}),
    command<&c::settings::get_provider_models>("get_provider_models", kSync, {"provider"}),
    command<&c::settings::get_web_app_url>("get_web_app_url", kSync),
    command<&c::settings::set_active_model>("set_active_model", kSync, {"model"}),
    command<&c::settings::set_llm_api_key>("set_llm_api_key", kSync, {"provider", "apiKey"}),
    command<&c::clear_mcp_oauth_tokens>("clear_mcp_oauth_tokens", kAsync),
    command<&c::vault_cleanup_orphaned>("vault_cleanup_orphaned", kAsync),
    command<&c::vault_delete_credential>("vault_delete_credential", kAsync, {"vaultId"}),
    command<&c::vault_get_credential>("vault_get_credential", kAsync, {"vaultId"}),
    command<&c::vault_get_credential_metadata>("vault_get_credential_metadata", kAsync,
                                               {"vaultId"}),
    command<&c::vault_list_credentials>("vault_list_credentials", kAsync),
    command<&c::vault_resolve_ids>("vault_resolve_ids", kAsync, {"vaultIds"}),
    command<&c::vault_search_by_provider>("vault_search_by_provider", kAsync, {"provider"}),
    command<&c::vault_store_credential>("vault_store_credential", kAsync,
                                        {"value", "provider", "displayName", "metadata"}),
    command<&c::vault_store_mcp_env>("vault_store_mcp_env", kAsync,
                                     {"envVars", "deskId", "serverName"}),
    command<&c::vault_update_credential>("vault_update_credential", kAsync, {"vaultId", "value"}),
    // -- rows: tool servers --
    command<&c::execute_mcp_tool>("execute_mcp_tool", kAsync, {"deskId", "toolName", "parameters"}),
    command<&c::mcp_add_server>("mcp_add_server", kAsync, {"deskId", "config"}),
    command<&c::mcp_auto_connect_desk_servers>("mcp_auto_connect_desk_servers", kAsync, {"deskId"}),
    command<&c::mcp_call_server_tool>("mcp_call_server_tool", kAsync,
                                      {"deskId", "serverId", "toolName", "arguments"}),
    command<&c::mcp_call_tool>("mcp_call_tool", kAsync, {"deskId", "toolName", "arguments"}),
    command<&c::mcp_connect_server>("mcp_connect_server", kAsync, {"deskId", "serverId"}),
    command<&c::mcp_delete_server>("mcp_delete_server", kAsync, {"serverId", "deskId"}),
    command<&c::mcp_disconnect_server>("mcp_disconnect_server", kAsync, {"deskId", "serverId"}),
    command<&c::mcp_get_all_server_statuses>("mcp_get_all_server_statuses", kAsync, {"deskId"}),
    command<&c::mcp_get_desk_capabilities>("mcp_get_desk_capabilities", kAsync, {"deskId"}),
    command<&c::mcp_get_prompt>("mcp_get_prompt", kAsync, {"deskId", "name", "arguments"}),
    command<&c::mcp_get_resource>("mcp_get_resource", kAsync, {"deskId", "uri"}),
    command<&c::mcp_get_server_capabilities>("mcp_get_server_capabilities", kAsync,
                                             {"deskId", "serverId"}),
    command<&c::mcp_get_server_prompt>("mcp_get_server_prompt", kAsync,
                                       {"deskId", "serverId", "name", "arguments"}),
    command<&c::mcp_get_server_resource>("mcp_get_server_resource", kAsync,
                                         {"deskId", "serverId", "uri"}),
    command<&c::mcp_get_status>("mcp_get_status", kAsync, {"deskId"}),
    command<&c::mcp_list_prompts>("mcp_list_prompts", kAsync, {"deskId"}),
    command<&c::mcp_list_resources>("mcp_list_resources", kAsync, {"deskId"}),
    command<&c::mcp_list_servers>("mcp_list_servers", kAsync, {"deskId"}),
    command<&c::mcp_list_tools>("mcp_list_tools", kAsync, {"deskId"}),
    command<&c::mcp_log_error>("mcp_log_error", kAsync,
                               {"deskId", "serverId", "errorType", "errorMessage", "stackTrace"}),
    command<&c::mcp_test_connection>("mcp_test_connection", kAsync, {"config"}),
    command<&c::mcp_update_server>("mcp_update_server", kAsync, {"serverId", "config"}),
    // -- rows: interaction engine and magic operations --
    command<&c::submit_feedback>("submit_feedback", kAsync,
                                 {"feedback", "conversationId", "deskId"}),
    command<&c::execute_magic_operation>("execute_magic_operation", kAsync,
                                         {"operationType", "context", "deskId"}),
    command<&c::execute_magic_operation_advanced>(
        "execute_magic_operation_advanced", kAsync,
        {"operationType", "context", "deskId", "modelOverride", "temperatureOverride",
         "maxTokensOverride"}),
    command<&c::get_magic_logs_directory>("get_magic_logs_directory", kSync),
    command<&c::execute_llm_interaction>(
        "execute_llm_interaction", kAsync,
        {"content", "fileResourceIds", "conversationId", "conversationHistory", "deskId"}),
    command<&c::cancel_llm_interaction>("cancel_llm_interaction", kAsync, {"conversationId"}),
};
}  // namespace

// The span views the static array, so rows live for the whole process; dispatch_row's async tasks
// hold references to rows and depend on this. find_command scans this span from the front on every
// call and returns the first exact match, so if a name appeared twice, the later row could never
// be reached.
std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace tandemix::dispatch
