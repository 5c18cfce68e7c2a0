#pragma once
// The one in-memory store of the tool servers connected for any desk. Built
// empty at start-up (MCPRegistry::create) and registered as managed state;
// nothing of it is persisted. One object, held through one shared handle:
// it is neither copied nor moved, and whoever keeps it beyond a call (a
// chat turn's tool executor) keeps that handle (shared_from_this).
//
// Four maps, each behind its own reader-writer lock, reached only through
// the operations below; beside them the connect gates and the desks'
// auto-connects under way.
//
// Liveness rule: no map lock is ever held across process or network I/O.
// Clients are shared handles: an operation copies the handle it needs under a
// short read lock and talks to the server with no lock held, so one hung or
// slow server never blocks another server, another desk, a listing or a chat
// turn. Connects and disconnects of one server (desk id + server id) are
// serialised by a per-server mutex; a disconnect first stops the connects of
// its server that have begun, so it never waits out a handshake. Results are
// published under a short write lock.
// Lock order: clients before states; no lock is requested while the
// tool-cache, tool-index, connect-gate or auto-connect lock is held.
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/managed_state.hpp"
#include "mcp/types.hpp"
#include "platform/platform.hpp"
#include "support/cancel.hpp"
#include "support/json_parse.hpp"
#include "support/result.hpp"
#include "support/synchronized.hpp"
#include "support/tasks.hpp"

namespace tandemix::mcp {

class MCPClientWrapper;  // the live connection of one server (mcp/client.hpp)

class MCPRegistry : public std::enable_shared_from_this<MCPRegistry> {
 public:
  // Called after a server connected (a new session, not a refresh), with no
  // lock held; the commands use it for the usage-analytics send.
  using ConnectedHook = std::function<void(const std::string& desk_id,
                                           const std::string& server_name, size_t tool_count)>;
  // The clients of one desk with their server ids, lowest id first.
  using DeskClients = std::vector<std::pair<ServerId, std::shared_ptr<MCPClientWrapper>>>;

  // The registry with its four maps empty. Never fails. `resource_dir` is
  // the application's resource folder, handed to every client it makes
  // (local servers' runtime); empty in registries that launch nothing.
  static std::shared_ptr<MCPRegistry> create(std::filesystem::path resource_dir = {});

  MCPRegistry(const MCPRegistry&) = delete;
  MCPRegistry& operator=(const MCPRegistry&) = delete;
  MCPRegistry(MCPRegistry&&) = delete;
  MCPRegistry& operator=(MCPRegistry&&) = delete;
  ~MCPRegistry();

  // ----- statuses and the desk's tool list -----

  static constexpr std::string_view kStatusChangedEvent = "mcp_status_changed";
  // Emits "mcp_status_changed"; an emit failure is logged, never returned.
  static void emit_status_event(platform::EventSink& events, const MCPStatusEvent& event);

  // The desk's tools from its Connected clients, cached per desk. Where two
  // servers offer one tool name the list holds it once, from the server with
  // the lowest id (a warning is logged); the tool index routes the name to
  // the same server. Never fails.
  std::vector<NamespacedTool> get_namespaced_tools(const std::string& desk_id) const;

  // ----- connection -----

  // Connects a server of a desk, or refreshes it when it is already
  // connected (a refresh whose server is gone becomes a new connection).
  // Records each step in the states map, emits the status events, drops the
  // desk's tool cache and rebuilds its tool index. The error is the
  // connection's user-visible text. A disconnect of the server while this
  // runs (or waits for an earlier connect) ends it at once with kind
  // kCancelled; it then records nothing and leaves no process.
  // When the session ends by itself later (the process exits, the server
  // ends the HTTP session), the server moves to Error with the facts of
  // it, on `events` as well (see session_ended): `events` must outlive the
  // registry. Nothing restarts it: a later connect does.
  Result<void> connect_server(platform::EventSink& events, std::string desk_id, ServerId server_id,
                              MCPServerConfig config, const ConnectedHook& on_connected = {},
                              const CancelToken& cancel = CancelToken::none());

  // The auto-connect of a desk's servers: `connect_desk` runs unless one
  // of the desk is under way, which is then joined and its answer is this
  // call's too (a page reloaded while its desk connects), so each server is
  // connected, and each failure logged, once. Blocks until the answer; any
  // thread.
  using AutoConnectAnswer = Result<std::vector<std::string>>;
  AutoConnectAnswer auto_connect_once(const std::string& desk_id,
                                      const std::function<AutoConnectAnswer()>& connect_desk);

  // Rebuilds the desk's tool name -> server id map from its Connected
  // clients (lowest server id wins a shared name). Never fails.
  void rebuild_tool_index(const std::string& desk_id) const;

  // ----- tool calls -----

  // By plain tool name through the desk's tool index, under 30 s. Errors:
  // "Tool '{name}' not found in desk {desk}", "Server not found",
  // "Service not connected", "Tool execution timed out after 30 seconds",
  // or the server's / transport's error text.
  Result<Json> call_namespaced_tool(std::string desk_id, std::string tool_name, Json arguments,
                                    const CancelToken& cancel = CancelToken::none()) const;

  // On a named server, under 300 s. Errors: "No clients found for desk:
  // {desk}", "No client found for server {server} in desk {desk}",
  // "Service not connected", or the server's / transport's error text.
  Result<Json> call_tool(const std::string& desk_id, ServerId server_id,
                         const std::string& tool_name, const Json& arguments,
                         const CancelToken& cancel = CancelToken::none()) const;

  // The client of a server, when the desk has one (a shared handle; no lock
  // is held once it is returned).
  std::shared_ptr<MCPClientWrapper> find_client(const std::string& desk_id,
                                                ServerId server_id) const;
  // Every client of the desk; nothing when the registry has no entry for the
  // desk (a desk whose servers all left keeps an empty entry).
  std::optional<DeskClients> desk_clients(const std::string& desk_id) const;

  // ----- disconnect, statuses, resources, prompts -----
  // (defined in registry_capabilities.cpp)

  // Stops the server's connects under way (see connect_server), removes and
  // disconnects its client; records Disconnected; emits the event (also when
  // only a connect was stopped); drops the desk's tool cache; rebuilds its
  // index. Never fails.
  void disconnect_server(platform::EventSink& events, const std::string& desk_id,
                         ServerId server_id);
  // The desk is going away: every server of it is disconnected as above
  // (its process ended, connects under way stopped), then the desk leaves
  // every map, so no status of it remains. Returns at once: the servers end
  // together on `tasks` (one that ignores SIGTERM takes its whole grace, and
  // the caller is the window's thread), the maps are cleared after the last.
  // `events` must outlive the tasks. Never fails.
  void forget_desk(platform::EventSink& events, TaskRunner& tasks, const std::string& desk_id);
  std::map<ServerId, ServerConnectionState> get_all_server_statuses(
      const std::string& desk_id) const;
  Result<std::vector<MCPResource>> list_resources(const std::string& desk_id) const;
  Result<std::vector<MCPPrompt>> list_prompts(const std::string& desk_id) const;
  Result<Json> get_resource(const std::string& desk_id, ServerId server_id,
                            const std::string& uri) const;
  Result<Json> get_prompt(const std::string& desk_id, ServerId server_id, const std::string& name,
                          const Json& arguments) const;

  // The desk's summary over its Connected clients. Never fails.
  ConnectionInfo get_connection_info(const std::string& desk_id) const;

  // Ends every session of every desk (the application's quit path) and
  // stops every connect under way; the maps are emptied. Never fails.
  void disconnect_all();

  // Tests only: points the desk's tool index at a server for a tool name, as
  // the index may briefly do for a server whose client just left (a state
  // no sequence of calls holds still long enough to test).
  void route_tool_for_testing(const std::string& desk_id, const std::string& tool_name,
                              ServerId server_id);
  // Tests only: returns once every session end handed on so far has been
  // handled (an end that changes nothing tells nobody, so no event says so).
  void settle_ends_for_testing();

 private:
  // desk id -> server id -> client
  using ClientMap = std::map<std::string, std::map<ServerId, std::shared_ptr<MCPClientWrapper>>>;
  // desk id -> server id -> state
  using StateMap =
      std::map<std::string, std::map<ServerId, std::shared_ptr<ServerConnectionState>>>;
  // desk id -> the desk's tool list
  using ToolCache = std::map<std::string, std::shared_ptr<const std::vector<NamespacedTool>>>;
  // desk id -> tool name -> server id
  using ToolIndex = std::map<std::string, std::map<std::string, ServerId>>;

  // A connect that has begun (waiting for its turn or running) and not
  // ended: `stop` is what a disconnect of its server trips.
  struct PendingConnect {
    CancelToken stop;
    std::string name;
  };
  // Per server: the mutex that serialises its connects and disconnects, and
  // its pending connects.
  struct ConnectGate {
    std::shared_ptr<std::mutex> serial = std::make_shared<std::mutex>();
    std::vector<PendingConnect> pending;
  };
  using ConnectGates = std::map<std::pair<std::string, ServerId>, ConnectGate>;

  explicit MCPRegistry(std::filesystem::path resource_dir);

  // Where the sessions' end handlers (which run on a transport's thread
  // and may outlive the registry) hand an end on: to the registry's own
  // tasks while it lives, to nobody once it is going away.
  struct EndPost {
    std::mutex mutex;
    MCPRegistry* registry = nullptr;  // guarded by mutex; null once going away
  };
  // The session of `client` (server `server_id` of `desk_id`) ended by
  // itself: if it is still the server's client, it leaves the desk, the
  // server's state becomes Error with the facts of the end, the event goes
  // out, the desk's tool list is made again; its process is then ended.
  // Serialised with the server's connects and disconnects, so an end that
  // one of them overtook changes nothing. Runs on m_end_tasks.
  void session_ended(platform::EventSink& events, const std::string& desk_id, ServerId server_id,
                     const std::weak_ptr<MCPClientWrapper>& client, const Error& reason);
  // The server's connect-gate mutex.
  std::shared_ptr<std::mutex> gate_of(const std::string& desk_id, ServerId server_id);

  // Registers a connect of the server; returns the server's mutex.
  std::shared_ptr<std::mutex> begin_connect(const std::string& desk_id, ServerId server_id,
                                            PendingConnect pending);
  void end_connect(const std::string& desk_id, ServerId server_id, const CancelToken& stop);
  // Trips the stop signal of every pending connect of the server; returns
  // the server's mutex and the name of a connect it stopped, if any.
  std::pair<std::shared_ptr<std::mutex>, std::optional<std::string>> stop_connects(
      const std::string& desk_id, ServerId server_id);
  void set_state(const std::string& desk_id, ServerId server_id, ConnectionStatus status,
                 std::optional<std::string> error, std::optional<MCPCapabilities> capabilities,
                 std::optional<models::FailureFacts> failure = std::nullopt) const;
  void invalidate_tool_cache(const std::string& desk_id, const std::string& reason) const;
  // Whether every server that `tools` came from is still a Connected client
  // of the desk.
  bool every_server_connected(const std::string& desk_id,
                              const std::vector<NamespacedTool>& tools) const;
  // The server is connected with `caps`: its state and its "Connected" event
  // carry them, and the desk's tool list is made again (`reason` logged).
  void publish_connected(platform::EventSink& events, const std::string& desk_id,
                         ServerId server_id, const std::string& name, MCPCapabilities caps,
                         const std::string& reason) const;

  // Internally locked: const operations fill the cache and rebuild the index.
  const std::filesystem::path m_resource_dir;
  mutable SharedSynchronized<ClientMap> m_clients;
  mutable SharedSynchronized<StateMap> m_states;
  mutable SharedSynchronized<ToolCache> m_tool_cache;
  mutable SharedSynchronized<ToolIndex> m_tool_index;
  Synchronized<ConnectGates> m_gates;
  // desk id -> the answer of its auto-connect under way
  Synchronized<std::map<std::string, std::shared_future<AutoConnectAnswer>>> m_auto_connects;
  const std::shared_ptr<EndPost> m_end_post = std::make_shared<EndPost>();
  // Runs session_ended; stopped (waited for) first when the registry goes.
  std::unique_ptr<TaskRunner> m_end_tasks;
};

}  // namespace tandemix::mcp

namespace tandemix {
template <>
struct is_managed_state<mcp::MCPRegistry> : std::true_type {};
}  // namespace tandemix
