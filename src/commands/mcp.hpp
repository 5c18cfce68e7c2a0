#pragma once
// The tool-server commands of the interface: the stored servers of a desk
// (add, list, update, delete, error history), connecting and disconnecting
// them, their states and what they offer, and using their resources, prompts
// and tools directly. Also forgetting the servers' OAuth sign-ins.
//
// All run as tasks on the App's runner. The registry is the managed
// MCPRegistry; the commands hold none of its locks themselves, and no
// database connection is kept across a registry call. The stored rows and
// their secrets belong to mcp::records.
//
// The server id comes as the page sends it: a number where a command changes
// a stored row, text where it names a connection (mcp::ServerId reads both;
// text that is not an id fails with "Invalid server id: {text}").
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "mcp/registry.hpp"
#include "mcp/registry_capabilities.hpp"
#include "mcp/types.hpp"
#include "support/json_parse.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

inline constexpr const char* kMcpCommandsTarget = "quillmar_tandemix::commands::mcp";

// ----- stored servers -----

Result<mcp::MCPServer> mcp_add_server(App& app, std::string desk_id, mcp::MCPServerConfig config);
Result<std::vector<mcp::MCPServer>> mcp_list_servers(App& app, std::string desk_id);
// Disconnects the server first; the new settings apply at its next connect.
Result<mcp::MCPServer> mcp_update_server(App& app, mcp::MCPRegistry& registry,
                                         mcp::ServerId server_id, mcp::MCPServerConfig config);
// Disconnects the server in the desk its row names (the given desk when the
// row is gone), then deletes the row and its vault records.
Result<void> mcp_delete_server(App& app, mcp::MCPRegistry& registry, mcp::ServerId server_id,
                               std::string desk_id);
Result<void> mcp_log_error(App& app, std::string desk_id, std::optional<mcp::ServerId> server_id,
                           std::string error_type, std::string error_message,
                           std::optional<std::string> stack_trace);

// ----- connections -----

// The connect body: the stored, active server with its secrets from the
// vault, connected through the registry; answers the desk's summary.
Result<mcp::ConnectionInfo> mcp_connect_server(App& app, mcp::MCPRegistry& registry,
                                               std::string desk_id, std::string server_id);
// Connects the desk's active servers one after another (newest first);
// answers the names that connected. Fails only when the listing fails.
Result<std::vector<std::string>> mcp_auto_connect_desk_servers(App& app, mcp::MCPRegistry& registry,
                                                               std::string desk_id);
Result<void> mcp_disconnect_server(App& app, mcp::MCPRegistry& registry, std::string desk_id,
                                   std::string server_id);
// A throw-away connection to a configuration that is not stored.
Result<mcp::MCPCapabilities> mcp_test_connection(App& app, mcp::MCPServerConfig config);
Result<mcp::ConnectionInfo> mcp_get_status(mcp::MCPRegistry& registry, std::string desk_id);
Result<std::map<std::string, mcp::ServerConnectionState>> mcp_get_all_server_statuses(
    mcp::MCPRegistry& registry, std::string desk_id);

// ----- what the servers offer -----

Result<std::vector<mcp::MCPTool>> mcp_list_tools(mcp::MCPRegistry& registry, std::string desk_id);
Result<std::vector<mcp::MCPResource>> mcp_list_resources(mcp::MCPRegistry& registry,
                                                         std::string desk_id);
Result<std::vector<mcp::MCPPrompt>> mcp_list_prompts(mcp::MCPRegistry& registry,
                                                     std::string desk_id);
Result<mcp::NamespacedCapabilities> mcp_get_desk_capabilities(mcp::MCPRegistry& registry,
                                                              std::string desk_id);
// The capabilities recorded with the server's state; the server is not asked.
Result<mcp::MCPCapabilities> mcp_get_server_capabilities(mcp::MCPRegistry& registry,
                                                         std::string desk_id,
                                                         std::string server_id);

// ----- resources, prompts and tools -----
// Without a server id the desk's Connected server that offers the URI,
// prompt or tool is used.

Result<Json> mcp_get_resource(mcp::MCPRegistry& registry, std::string desk_id, std::string uri);
Result<Json> mcp_get_server_resource(mcp::MCPRegistry& registry, std::string desk_id,
                                     std::string server_id, std::string uri);
Result<Json> mcp_get_prompt(mcp::MCPRegistry& registry, std::string desk_id, std::string name,
                            Json arguments);
Result<Json> mcp_get_server_prompt(mcp::MCPRegistry& registry, std::string desk_id,
                                   std::string server_id, std::string name, Json arguments);
// The dashboard's runner: through the desk's tool index, with its log lines;
// failures read "Tool execution failed: {cause}".
Result<Json> execute_mcp_tool(mcp::MCPRegistry& registry, std::string desk_id,
                              std::string tool_name, Json parameters);
Result<Json> mcp_call_server_tool(mcp::MCPRegistry& registry, std::string desk_id,
                                  std::string server_id, std::string tool_name, Json arguments);
// A name with a "." goes through the tool index; any other name to the
// server that offers it.
Result<Json> mcp_call_tool(mcp::MCPRegistry& registry, std::string desk_id, std::string tool_name,
                           Json arguments);

// ----- sign-in tokens -----

// Deletes the token files under ~/.mcp and reconnects every desk.
Result<std::string> clear_mcp_oauth_tokens(App& app, mcp::MCPRegistry& registry);

}  // namespace tandemix::commands
