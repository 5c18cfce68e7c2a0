/*
 * Commands that sit between the interface and the MCP registry, and between the interface and
 * mcp::records. Commands that change stored servers first check the launch settings, then open the
 * vault and hand the work to records. Connecting reads the stored launch, resolves its secrets and
 * connects through the registry with a callback that sends a usage event. Auto-connect starts one
 * task for each active server and waits on a condition variable until every task has reported.
 * Calls to resources, prompts and tools that give no server id find the serving server with
 * mcp::server_offering. Outside text passes through shown before it reaches a log line, which
 * bounds its length.
 */
#include "commands/mcp.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "commands/analytics.hpp"
#include "commands/oauth_tokens.hpp"
#include "logging/flow.hpp"
#include "logging/logger.hpp"
#include "mcp/client.hpp"
#include "mcp/frames.hpp"
#include "mcp/server_records.hpp"
#include "models/failure_facts.hpp"
#include "vault/vault_manager.hpp"

namespace tandemix::commands {
namespace {

using logging::kFlowTarget;
// Dashboard tool runs log under this target. Connection flow logs under kFlowTarget.
constexpr const char* kTarget = kMcpCommandsTarget;

// Outside text (names, commands, parameters) on a log line.
std::string shown(std::string_view text, size_t max_bytes = 200) {
  // Names use the 200-byte default. Command lines, error messages and parameters pass 1000.
  return mcp::bounded_text(text, max_bytes);
}

// "{command} {args...}" for the connect line, secrets masked.
std::string command_line(const mcp::MCPServerConfig& config) {
  // Each argument is masked and joined with one space, so command "npx" with args "-y" and "pkg"
  // gives "npx -y pkg". With no command the line starts with a space.
  std::string line = config.command.value_or("");
  for (const auto& arg : config.args) {
    line += ' ';
    line += mcp::mask_argument(arg);
  }
  return shown(line, 1000);
}

}  // namespace

// ----- stored servers -----

Result<mcp::MCPServer> mcp_add_server(App& app, std::string desk_id, mcp::MCPServerConfig config) {
  // The check comes before the vault is opened, so a bad config fails without touching the vault
  // or the database.
  TRY(mcp::records::check_launch_settings(config));
  auto vault = TRY(vault::VaultManager::create(app));
  auto added = TRY(mcp::records::add_server(app, vault, desk_id, config));
  // The usage event is sent only after the row was added. workspace_type is moved out here and the
  // server is moved out on return.
  track_mcp_server_added(app, added.server.name, added.server.transport_type,
                         std::move(added.workspace_type));
  return std::move(added.server);
}

Result<std::vector<mcp::MCPServer>> mcp_list_servers(App& app, std::string desk_id) {
  return mcp::records::list_servers(app, desk_id);
}

Result<mcp::MCPServer> mcp_update_server(App& app, mcp::MCPRegistry& registry,
                                         mcp::ServerId server_id, mcp::MCPServerConfig config) {
  TRY(mcp::records::check_launch_settings(config));
  // The desk comes from the stored row. If the row is missing, the command fails before anything
  // is disconnected.
  auto desk_id = TRY(mcp::records::server_desk(app, server_id));
  // The running connection is dropped before the row changes, so it cannot go on with the old
  // settings.
  registry.disconnect_server(app.events(), desk_id, server_id);
  auto vault = TRY(vault::VaultManager::create(app));
  return mcp::records::update_server(app, vault, server_id, config);
}

Result<void> mcp_delete_server(App& app, mcp::MCPRegistry& registry, mcp::ServerId server_id,
                               std::string desk_id) {
  // The row's identity is read before the delete, because the desk and the name for the log line
  // come from it.
  auto identity = TRY(mcp::records::server_identity(app, server_id));
  // A row that names no desk falls back to the desk the caller gave.
  registry.disconnect_server(app.events(), identity.desk_id.value_or(desk_id), server_id);
  TRY(mcp::records::delete_server(app, server_id));
  TLOG_INFO(kFlowTarget, "🗑️ [Server] Deleted: {} (ID: {})", shown(identity.name),
            server_id.value());
  return {};
}

Result<void> mcp_log_error(App& app, std::string desk_id, std::optional<mcp::ServerId> server_id,
                           std::string error_type, std::string error_message,
                           std::optional<std::string> stack_trace) {
  return mcp::records::log_error(app, desk_id, server_id, error_type, error_message, stack_trace);
}

// ----- connections -----

namespace {

// The stored server's launch, its secrets resolved.
Result<mcp::MCPServerConfig> launch_of(App& app, const std::string& desk_id,
                                       mcp::ServerId server_id) {
  auto stored = TRY(mcp::records::read_launch(app, desk_id, server_id));
  // The stored launch is read first and its secrets resolved after, so a missing row fails before
  // the vault is used.
  return mcp::records::resolve_launch(app, std::move(stored));
}

// The registry logs the failure of the connect itself.
Result<void> connect_launch(App& app, mcp::MCPRegistry& registry, const std::string& desk_id,
                            mcp::ServerId server_id, mcp::MCPServerConfig config) {
  TLOG_INFO(kFlowTarget, "🔄 [MCP] Connecting: {} ({})", shown(config.name), command_line(config));
  // The tracking callback ignores its first argument and reports the server name and tool count
  // the registry passes.
  return registry.connect_server(
      app.events(), desk_id, server_id, std::move(config),
      [&app](const std::string&, const std::string& server_name, size_t tool_count) {
        track_mcp_server_connected(app, server_name, tool_count);
      });
}

Result<mcp::ConnectionInfo> connect_server(App& app, mcp::MCPRegistry& registry,
                                           const std::string& desk_id, mcp::ServerId server_id) {
  auto config = TRY(launch_of(app, desk_id, server_id));
  TRY(connect_launch(app, registry, desk_id, server_id, std::move(config)));
  // After a successful connect the answer is the whole desk's summary, not just this server's.
  return registry.get_connection_info(desk_id);
}

}  // namespace

Result<mcp::ConnectionInfo> mcp_connect_server(App& app, mcp::MCPRegistry& registry,
                                               std::string desk_id, std::string server_id) {
  // Text that is not an id fails here, before the registry is asked.
  auto id = TRY(mcp::ServerId::parse(server_id));
  return connect_server(app, registry, desk_id, id);
}

namespace {

using AutoConnectAnswer = mcp::MCPRegistry::AutoConnectAnswer;

AutoConnectAnswer auto_connect(App& app, mcp::MCPRegistry& registry, const std::string& desk_id) {
  // A failed listing is the only error this returns. Connect failures only leave a name out of the
  // answer.
  auto servers = TRY(mcp::records::list_servers(app, desk_id));
  // Inactive servers are dropped before the count is logged and before any task starts.
  std::erase_if(servers, [](const mcp::MCPServer& s) { return !s.is_active; });
  TLOG_INFO(kFlowTarget, "⚡ [MCP] Auto-connecting {} servers for desk: {}", servers.size(),
            shown(desk_id));
  // Side by side, so a server that hangs holds nobody else; each on a task
  // of its own (the runner is elastic: none waits for a free worker).
  struct Outcomes {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<bool> connected;
    size_t left = 0;
  };
  // The tasks share ownership of the outcomes. A task calls notify_all after releasing the lock,
  // and by then the waiting thread may already have returned, so the state must outlive this
  // frame.
  auto outcomes = std::make_shared<Outcomes>();
  outcomes->connected.assign(servers.size(), false);
  outcomes->left = servers.size();
  for (size_t i = 0; i < servers.size(); ++i) {
    // The server and desk_id are captured by reference. Each task last uses them before its
    // decrement, and the wait below keeps them alive until then.
    app.tasks().spawn([&app, &registry, &desk_id, &server = servers[i], i, outcomes] {
      TLOG_DEBUG(kFlowTarget, "🗂️ [Registry] Looking up server: {} (ID: {})",
                 shown(server.name), server.id.value());
      // One line per failure: the registry logs those of the connect.
      auto config = launch_of(app, desk_id, server.id);
      if (!config)
        TLOG_ERROR(kFlowTarget, "❌ [MCP] Connection failed: {} - {}", shown(server.name),
                   shown(config.error().message(), 1000));
      // Connect runs only when the launch resolved. A failed connect leaves false.
      const bool connected =
          config && connect_launch(app, registry, desk_id, server.id, std::move(*config));
      {
        std::lock_guard lock(outcomes->mutex);
        // Each task writes only its own index, so the outcomes keep list positions whatever order
        // the tasks finish in.
        outcomes->connected[i] = connected;
        --outcomes->left;
      }
      outcomes->done.notify_all();
    });
  }
  std::unique_lock lock(outcomes->mutex);
  // The predicate covers spurious wakeups. With no active servers, left is already 0 and the wait
  // returns at once.
  outcomes->done.wait(lock, [&] { return outcomes->left == 0; });
  // In list order, whichever finished first.
  std::vector<std::string> connected;
  // For servers A, B and C where B fails, the answer is A then C, even if C finished first.
  for (size_t i = 0; i < servers.size(); ++i)
    if (outcomes->connected[i]) connected.push_back(servers[i].name);
  logging::log_mcp_auto_connect_complete(connected.size(), servers.size());
  return connected;
}

}  // namespace

Result<std::vector<std::string>> mcp_auto_connect_desk_servers(App& app, mcp::MCPRegistry& registry,
                                                               std::string desk_id) {
  // The auto-connect body goes to the registry's auto_connect_once as a callable, so the registry
  // decides when it runs.
  return registry.auto_connect_once(desk_id, [&] { return auto_connect(app, registry, desk_id); });
}

Result<void> mcp_disconnect_server(App& app, mcp::MCPRegistry& registry, std::string desk_id,
                                   std::string server_id) {
  // The id is parsed before anything is disconnected, so bad text changes nothing.
  registry.disconnect_server(app.events(), desk_id, TRY(mcp::ServerId::parse(server_id)));
  return {};
}

Result<mcp::MCPCapabilities> mcp_test_connection(App& app, mcp::MCPServerConfig config) {
  TRY(mcp::records::check_launch_settings(config));
  TLOG_INFO(kFlowTarget, "🧪 [Test] Testing connection: {}", shown(config.name));
  // The client is built apart from the registry, so the test connection is never listed in any
  // desk's state.
  mcp::MCPClientWrapper client(config, app.paths().resource_dir);
  if (auto connected = client.connect(); !connected) {
    TLOG_ERROR(kFlowTarget, "❌ [Test] Connection failed: {} - {}", shown(config.name),
               shown(connected.error().message(), 1000));
    // On failure the error is returned as the client reported it.
    return tl::unexpected(connected.error());
  }
  mcp::MCPCapabilities capabilities = client.capabilities();
  TLOG_INFO(kFlowTarget,
            "✅ [Test] Connection successful: {} | 🔧 {} tools | 📋 {} resources | 💬 {} prompts",
            shown(config.name), capabilities.tools.size(), capabilities.resources.size(),
            capabilities.prompts.size());
  // The capabilities were copied above, before the disconnect.
  client.disconnect();
  return capabilities;
}

Result<mcp::ConnectionInfo> mcp_get_status(mcp::MCPRegistry& registry, std::string desk_id) {
  return registry.get_connection_info(desk_id);
}

Result<std::map<std::string, mcp::ServerConnectionState>> mcp_get_all_server_statuses(
    mcp::MCPRegistry& registry, std::string desk_id) {
  // Keyed by the id's text form, in that text's order, as the page reads it.
  std::map<std::string, mcp::ServerConnectionState> out;
  // The keys are text, so ids sort as strings: "10" comes before "9".
  for (auto& [id, state] : registry.get_all_server_statuses(desk_id))
    out.emplace(id.to_string(), std::move(state));
  return out;
}

// ----- what the servers offer -----

Result<std::vector<mcp::MCPTool>> mcp_list_tools(mcp::MCPRegistry& registry, std::string desk_id) {
  return mcp::list_tools(registry, desk_id);
}

Result<std::vector<mcp::MCPResource>> mcp_list_resources(mcp::MCPRegistry& registry,
                                                         std::string desk_id) {
  return registry.list_resources(desk_id);
}

Result<std::vector<mcp::MCPPrompt>> mcp_list_prompts(mcp::MCPRegistry& registry,
                                                     std::string desk_id) {
  return registry.list_prompts(desk_id);
}

Result<mcp::NamespacedCapabilities> mcp_get_desk_capabilities(mcp::MCPRegistry& registry,
                                                              std::string desk_id) {
  return mcp::get_desk_capabilities(registry, desk_id);
}

Result<mcp::MCPCapabilities> mcp_get_server_capabilities(mcp::MCPRegistry& registry,
                                                         std::string desk_id,
                                                         std::string server_id) {
  auto id = TRY(mcp::ServerId::parse(server_id));
  // Only the registry's recorded states are read. An unknown id is kNotFound; a known server with
  // no recorded capabilities is a plain failure.
  auto states = registry.get_all_server_statuses(desk_id);
  auto it = states.find(id);
  if (it == states.end()) return fail("Server not found", ErrorKind::kNotFound);
  if (!it->second.capabilities) return fail("No capabilities found for server");
  return *it->second.capabilities;
}

// ----- resources, prompts and tools -----

Result<Json> mcp_get_resource(mcp::MCPRegistry& registry, std::string desk_id, std::string uri) {
  // A URI that no connected server offers fails here, before any fetch.
  auto server_id = TRY(mcp::server_offering(registry, desk_id, mcp::Offering::kResource, uri));
  return registry.get_resource(desk_id, server_id, uri);
}

Result<Json> mcp_get_server_resource(mcp::MCPRegistry& registry, std::string desk_id,
                                     std::string server_id, std::string uri) {
  return registry.get_resource(desk_id, TRY(mcp::ServerId::parse(server_id)), uri);
}

Result<Json> mcp_get_prompt(mcp::MCPRegistry& registry, std::string desk_id, std::string name,
                            Json arguments) {
  auto server_id = TRY(mcp::server_offering(registry, desk_id, mcp::Offering::kPrompt, name));
  return registry.get_prompt(desk_id, server_id, name, arguments);
}

Result<Json> mcp_get_server_prompt(mcp::MCPRegistry& registry, std::string desk_id,
                                   std::string server_id, std::string name, Json arguments) {
  return registry.get_prompt(desk_id, TRY(mcp::ServerId::parse(server_id)), name, arguments);
}

Result<Json> execute_mcp_tool(mcp::MCPRegistry& registry, std::string desk_id,
                              std::string tool_name, Json parameters) {
  // The parameters are logged before they are moved into the call below.
  TLOG_INFO(kTarget, "🔄 [Dashboard] Executing tool '{}' for desk '{}' with params: {}",
            shown(tool_name), shown(desk_id), shown(mcp::serialize_frame(parameters), 1000));
  auto result = registry.call_namespaced_tool(desk_id, tool_name, std::move(parameters));
  // Failures reported by the server's own session go to debug, so each failure gets a single error
  // line.
  if (!result) {
    // A server that ended or dropped the answer logs that itself.
    if (models::reported_by_its_session(result.error()))
      TLOG_DEBUG(kTarget, "❌ [Dashboard] Tool '{}' execution failed: {}", shown(tool_name),
                 shown(result.error().message(), 1000));
    else
      TLOG_ERROR(kTarget, "❌ [Dashboard] Tool '{}' execution failed: {}", shown(tool_name),
                 shown(result.error().message(), 1000));
    // The cause is kept under the "Tool execution failed" prefix.
    return fail(result.error().wrap("Tool execution failed"));
  }
  TLOG_INFO(kTarget, "✅ [Dashboard] Tool '{}' executed successfully", shown(tool_name));
  return result;
}

Result<Json> mcp_call_server_tool(mcp::MCPRegistry& registry, std::string desk_id,
                                  std::string server_id, std::string tool_name, Json arguments) {
  return registry.call_tool(desk_id, TRY(mcp::ServerId::parse(server_id)), tool_name, arguments);
}

Result<Json> mcp_call_tool(mcp::MCPRegistry& registry, std::string desk_id, std::string tool_name,
                           Json arguments) {
  // A dotted name such as "files.read" goes to the namespaced index as it stands. A bare name like
  // "read" is first matched to a server.
  if (tool_name.find('.') != std::string::npos)
    return registry.call_namespaced_tool(desk_id, tool_name, std::move(arguments));
  auto server_id = TRY(mcp::server_offering(registry, desk_id, mcp::Offering::kTool, tool_name));
  return registry.call_tool(desk_id, server_id, tool_name, arguments);
}

// ----- sign-in tokens -----

Result<std::string> clear_mcp_oauth_tokens(App& app, mcp::MCPRegistry& registry) {
  // Each desk is reconnected through the same once-only auto-connect the page uses.
  return clear_mcp_oauth_tokens_with(app, [&](const std::string& desk_id) {
    return mcp_auto_connect_desk_servers(app, registry, desk_id);
  });
}

}  // namespace tandemix::commands
