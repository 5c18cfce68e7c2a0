#include "mcp/registry.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "logging/flow.hpp"
#include "logging/logger.hpp"
#include "mcp/client.hpp"
#include "mcp/frames.hpp"

namespace tandemix::mcp {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::mcp::registry";

using ClientList = std::vector<std::pair<ServerId, std::shared_ptr<MCPClientWrapper>>>;

// The desk's clients by server id (the map's order: server 9 before server
// 10), so the winner of a shared tool name is always the lowest id.
template <class ClientMap>
ClientList desk_clients_sorted(const ClientMap& clients, const std::string& desk_id) {
  ClientList list;
  auto desk = clients.find(desk_id);
  if (desk == clients.end()) return list;
  for (const auto& [server_id, client] : desk->second)
    if (client) list.emplace_back(server_id, client);
  return list;
}

MCPStatusEvent status_event(const std::string& desk_id, ServerId server_id, const std::string& name,
                            ConnectionStatus status) {
  MCPStatusEvent event;
  event.desk_id = desk_id;
  event.server_id = server_id;
  event.server_name = name;
  event.status = status;
  return event;
}

// The error of a connect that a disconnect of its server stopped.
tl::unexpected<Error> stopped_by_disconnect(const std::string& name) {
  return fail("Failed to connect MCP server '" + name + "': disconnected while connecting",
              ErrorKind::kCancelled);
}

// Runs `leave` when the scope ends, however it ends.
struct OnLeave {
  std::function<void()> leave;
  ~OnLeave() { leave(); }
};

}  // namespace

std::shared_ptr<MCPRegistry> MCPRegistry::create(std::filesystem::path resource_dir) {
  // The constructor is private: the registry exists only behind a handle.
  return std::shared_ptr<MCPRegistry>(new MCPRegistry(std::move(resource_dir)));
}

MCPRegistry::MCPRegistry(std::filesystem::path resource_dir)
    : m_resource_dir(std::move(resource_dir)),
      m_end_tasks(std::make_unique<TaskRunner>(std::chrono::seconds(5))) {
  m_end_post->registry = this;
}

MCPRegistry::~MCPRegistry() {
  // No end is handed on from here, and those under way finish before the
  // maps go.
  {
    std::lock_guard lock(m_end_post->mutex);
    m_end_post->registry = nullptr;
  }
  m_end_tasks.reset();
}

// ----- statuses and the desk's tool list -----

void MCPRegistry::emit_status_event(platform::EventSink& events, const MCPStatusEvent& event) {
  auto emitted = events.emit(std::string(kStatusChangedEvent), write_json(event));
  if (!emitted)
    TLOG_ERROR(kLogTarget, "Failed to emit MCP status event: {}", emitted.error().message());
}

std::vector<NamespacedTool> MCPRegistry::get_namespaced_tools(const std::string& desk_id) const {
  auto cached = m_tool_cache.read(
      [&](const ToolCache& cache) -> std::shared_ptr<const std::vector<NamespacedTool>> {
        auto it = cache.find(desk_id);
        if (it == cache.end() || !it->second || it->second->empty()) return nullptr;
        return it->second;
      });
  // A server whose session ended leaves Connected at once, and the cache
  // a moment later (session_ended runs on the registry's tasks): a list
  // read meanwhile (a turn's next round) is made anew.
  if (cached && every_server_connected(desk_id, *cached)) {
    TLOG_DEBUG(kLogTarget, "🗂️ [Tool Cache] Using cached tools for desk {}: {} tools",
               bounded_text(desk_id, 200), cached->size());
    return *cached;
  }
  return m_clients.read([&](const ClientMap& clients) {
    std::vector<NamespacedTool> list;
    std::set<std::string> seen;
    for (const auto& [server_id, client] : desk_clients_sorted(clients, desk_id)) {
      if (!client->is_connected()) continue;
      for (auto& tool : client->tools()) {
        // One entry per name, from the lowest server id: the same server the
        // tool index routes the name to.
        if (!seen.insert(tool.name).second) continue;
        NamespacedTool entry;
        entry.original_name = tool.name;
        entry.namespaced_name = tool.name;
        entry.server_id = server_id;
        entry.tool = std::move(tool);
        list.push_back(std::move(entry));
      }
    }
    if (!list.empty()) {
      auto stored = std::make_shared<const std::vector<NamespacedTool>>(list);
      m_tool_cache.write([&](ToolCache& cache) {
        TLOG_INFO(kLogTarget, "🗂️ [Tool Cache] Caching {} tools for desk {}", list.size(),
                  bounded_text(desk_id, 200));
        cache[desk_id] = std::move(stored);
      });
    }
    return list;
  });
}

bool MCPRegistry::every_server_connected(const std::string& desk_id,
                                         const std::vector<NamespacedTool>& tools) const {
  return m_clients.read([&](const ClientMap& clients) {
    auto desk = clients.find(desk_id);
    if (desk == clients.end()) return false;
    return std::all_of(tools.begin(), tools.end(), [&](const NamespacedTool& tool) {
      auto client = desk->second.find(tool.server_id);
      return client != desk->second.end() && client->second && client->second->is_connected();
    });
  });
}

void MCPRegistry::rebuild_tool_index(const std::string& desk_id) const {
  m_clients.read([&](const ClientMap& clients) {
    std::map<std::string, ServerId> index;
    for (const auto& [server_id, client] : desk_clients_sorted(clients, desk_id)) {
      if (!client->is_connected()) continue;
      for (const auto& tool : client->tools()) {
        auto [it, inserted] = index.emplace(tool.name, server_id);
        if (!inserted && it->second != server_id)
          TLOG_WARN(kLogTarget,
                    "⚠️ [Tool Cache] Tool '{}' of desk {} is offered by servers {} and {}; "
                    "calls go to server {}",
                    bounded_text(tool.name, 200), bounded_text(desk_id, 200), it->second.value(),
                    server_id.value(), it->second.value());
      }
    }
    m_tool_index.write([&](ToolIndex& tool_index) { tool_index[desk_id] = std::move(index); });
  });
}

void MCPRegistry::invalidate_tool_cache(const std::string& desk_id,
                                        const std::string& reason) const {
  m_tool_cache.write([&](ToolCache& cache) {
    if (cache.erase(desk_id))
      TLOG_INFO(kLogTarget, "🗂️ [Tool Cache] Invalidated cache for desk {} {}",
                bounded_text(desk_id, 200), reason);
  });
}

void MCPRegistry::set_state(const std::string& desk_id, ServerId server_id, ConnectionStatus status,
                            std::optional<std::string> error,
                            std::optional<MCPCapabilities> capabilities,
                            std::optional<models::FailureFacts> failure) const {
  auto state = std::make_shared<ServerConnectionState>();
  state->server_id = server_id;
  state->status = status;
  state->error = std::move(error);
  state->capabilities = std::move(capabilities);
  state->failure = std::move(failure);
  state->last_change = std::chrono::steady_clock::now();
  m_states.write([&](StateMap& states) { states[desk_id][server_id] = std::move(state); });
}

// ----- connection -----

std::shared_ptr<std::mutex> MCPRegistry::begin_connect(const std::string& desk_id,
                                                       ServerId server_id, PendingConnect pending) {
  return m_gates.with([&](ConnectGates& gates) {
    auto& gate = gates[{desk_id, server_id}];
    gate.pending.push_back(std::move(pending));
    return gate.serial;
  });
}

void MCPRegistry::end_connect(const std::string& desk_id, ServerId server_id,
                              const CancelToken& stop) {
  m_gates.with([&](ConnectGates& gates) {
    auto& pending = gates[{desk_id, server_id}].pending;
    std::erase_if(pending, [&](const PendingConnect& p) { return p.stop.same_as(stop); });
  });
}

std::pair<std::shared_ptr<std::mutex>, std::optional<std::string>> MCPRegistry::stop_connects(
    const std::string& desk_id, ServerId server_id) {
  std::vector<PendingConnect> pending;
  auto serial = m_gates.with([&](ConnectGates& gates) {
    auto& gate = gates[{desk_id, server_id}];
    pending = gate.pending;
    return gate.serial;
  });
  // Tripped outside the gate lock: a token's wake-ups take other locks.
  for (const auto& connect : pending) connect.stop.cancel();
  if (pending.empty()) return {serial, std::nullopt};
  return {serial, pending.front().name};
}

std::optional<MCPRegistry::DeskClients> MCPRegistry::desk_clients(
    const std::string& desk_id) const {
  return m_clients.read([&](const ClientMap& clients) -> std::optional<DeskClients> {
    auto desk = clients.find(desk_id);
    if (desk == clients.end()) return std::nullopt;
    DeskClients out;
    for (const auto& [server_id, client] : desk->second) out.emplace_back(server_id, client);
    return out;
  });
}

std::shared_ptr<MCPClientWrapper> MCPRegistry::find_client(const std::string& desk_id,
                                                           ServerId server_id) const {
  return m_clients.read([&](const ClientMap& clients) -> std::shared_ptr<MCPClientWrapper> {
    auto desk = clients.find(desk_id);
    if (desk == clients.end()) return nullptr;
    auto client = desk->second.find(server_id);
    return client == desk->second.end() ? nullptr : client->second;
  });
}

void MCPRegistry::publish_connected(platform::EventSink& events, const std::string& desk_id,
                                    ServerId server_id, const std::string& name,
                                    MCPCapabilities caps, const std::string& reason) const {
  set_state(desk_id, server_id, ConnectionStatus::kConnected, std::nullopt, caps);
  auto event = status_event(desk_id, server_id, name, ConnectionStatus::kConnected);
  event.tools = std::move(caps.tools);
  event.resources = std::move(caps.resources);
  event.prompts = std::move(caps.prompts);
  emit_status_event(events, event);
  invalidate_tool_cache(desk_id, reason);
  rebuild_tool_index(desk_id);
}

Result<void> MCPRegistry::connect_server(platform::EventSink& events, std::string desk_id,
                                         ServerId server_id, MCPServerConfig config,
                                         const ConnectedHook& on_connected,
                                         const CancelToken& cancel) {
  // Connects of one server run one at a time; other servers and every other
  // registry operation go on meanwhile (no map lock is held below while a
  // server is asked anything). A disconnect of this server trips `stop`,
  // also while this connect still waits for its turn.
  const std::string config_name = config.name;
  CancelToken stop;
  auto gate = begin_connect(desk_id, server_id, PendingConnect{stop, config_name});
  // The server is asked under one token that either side can trip.
  CancelToken asked;
  CancelRegistration by_caller(cancel, [asked] { asked.cancel(); });
  CancelRegistration by_disconnect(stop, [asked] { asked.cancel(); });
  std::lock_guard serial(*gate);
  // Leaves the pending list before the next operation of the server may
  // start, so a later disconnect finds only connects still under way.
  OnLeave leave{[&] { end_connect(desk_id, server_id, stop); }};
  if (stop.is_cancelled()) return stopped_by_disconnect(config_name);

  // Phase A: a connected client is only asked again for its lists.
  if (auto existing = find_client(desk_id, server_id); existing && existing->is_connected()) {
    const std::string name = existing->config().name;
    emit_status_event(events,
                      status_event(desk_id, server_id, name, ConnectionStatus::kConnecting));
    auto refreshed = existing->discover_capabilities(asked);
    if (refreshed) {
      MCPCapabilities caps = existing->capabilities();
      logging::log_mcp_connected(name, server_id, caps.tools.size(), caps.resources.size(),
                                 caps.prompts.size());
      publish_connected(events, desk_id, server_id, name, std::move(caps),
                        "after capability refresh");
      return {};
    }
    // The disconnect that stopped the refresh removes the client itself.
    if (stop.is_cancelled()) return stopped_by_disconnect(name);
    TLOG_WARN(kLogTarget,
              "⚠️ [Registry] Failed to rediscover capabilities for {}, will reconnect: {}",
              bounded_text(name, 200), refreshed.error().message());
    // The dead client leaves the desk at once: its tools must not be offered
    // while the new connection is being made.
    m_clients.write([&](ClientMap& clients) {
      auto desk = clients.find(desk_id);
      if (desk == clients.end()) return;
      auto it = desk->second.find(server_id);
      if (it != desk->second.end() && it->second == existing) desk->second.erase(it);
    });
    invalidate_tool_cache(desk_id, "after server " + bounded_text(name, 200) + " failed");
    rebuild_tool_index(desk_id);
    existing->disconnect();
  }

  // Phase B: a new connection.
  const std::string& name = config_name;
  m_clients.write([&](ClientMap& clients) { clients[desk_id]; });
  set_state(desk_id, server_id, ConnectionStatus::kConnecting, std::nullopt, std::nullopt);
  emit_status_event(events, status_event(desk_id, server_id, name, ConnectionStatus::kConnecting));

  std::shared_ptr<MCPClientWrapper> old;
  m_clients.write([&](ClientMap& clients) {
    auto& desk = clients[desk_id];
    if (auto it = desk.find(server_id); it != desk.end()) {
      old = std::move(it->second);
      desk.erase(it);
    }
  });
  if (old) {
    old->disconnect();
    old.reset();
    invalidate_tool_cache(desk_id, "after server " + bounded_text(name, 200) + " was replaced");
    rebuild_tool_index(desk_id);
  }

  TLOG_DEBUG(logging::kFlowTarget, "🗂️ [Registry] Creating new client for: {}",
             server_id.value());
  auto client = std::make_shared<MCPClientWrapper>(std::move(config), m_resource_dir);
  client->on_end([post = m_end_post, events = &events, desk_id, server_id,
                  watched = std::weak_ptr<MCPClientWrapper>(client)](const Error& reason) {
    // On the transport's thread: the work goes to the registry's tasks.
    std::lock_guard lock(post->mutex);
    if (!post->registry) return;
    MCPRegistry* registry = post->registry;
    registry->m_end_tasks->spawn([registry, events, desk_id, server_id, watched, reason] {
      registry->session_ended(*events, desk_id, server_id, watched, reason);
    });
  });
  auto connected = client->connect(asked);
  if (stop.is_cancelled()) {
    // Stopped by a disconnect, which records and announces the outcome;
    // whatever the attempt started ends here.
    TLOG_INFO(logging::kFlowTarget, "🔴 [MCP] Connection stopped by a disconnect: {}",
              bounded_text(name, 200));
    client.reset();
    return stopped_by_disconnect(name);
  }
  if (!connected) {
    const std::string text = connected.error().message();
    TLOG_ERROR(logging::kFlowTarget, "❌ [MCP] Connection failed: {} - {}", bounded_text(name, 200),
               text);
    const auto facts = client->connect_failure();
    set_state(desk_id, server_id, ConnectionStatus::kError, text, std::nullopt, facts);
    auto event = status_event(desk_id, server_id, name, ConnectionStatus::kError);
    event.error = text;
    event.failure = facts;
    emit_status_event(events, event);
    client.reset();  // ends whatever the failed attempt started
    return fail(connected.error());
  }

  MCPCapabilities caps = client->capabilities();
  logging::log_mcp_connected(name, server_id, caps.tools.size(), caps.resources.size(),
                             caps.prompts.size());
  if (on_connected) on_connected(desk_id, name, caps.tools.size());
  m_clients.write([&](ClientMap& clients) { clients[desk_id][server_id] = client; });
  publish_connected(events, desk_id, server_id, name, std::move(caps),
                    "after server " + bounded_text(name, 200) + " connected");
  return {};
}

MCPRegistry::AutoConnectAnswer MCPRegistry::auto_connect_once(
    const std::string& desk_id, const std::function<AutoConnectAnswer()>& connect_desk) {
  std::promise<AutoConnectAnswer> promise;
  auto joined = m_auto_connects.with(
      [&](auto& running) -> std::optional<std::shared_future<AutoConnectAnswer>> {
        if (auto it = running.find(desk_id); it != running.end()) return it->second;
        running.emplace(desk_id, promise.get_future().share());
        return std::nullopt;
      });
  if (joined) {
    TLOG_INFO(logging::kFlowTarget, "⚡ [MCP] Auto-connect of desk {} already running; joining it",
              bounded_text(desk_id, 200));
    return joined->get();
  }
  AutoConnectAnswer answer = connect_desk();
  m_auto_connects.with([&](auto& running) { running.erase(desk_id); });
  promise.set_value(answer);
  return answer;
}

std::shared_ptr<std::mutex> MCPRegistry::gate_of(const std::string& desk_id, ServerId server_id) {
  return m_gates.with([&](ConnectGates& gates) { return gates[{desk_id, server_id}].serial; });
}

void MCPRegistry::session_ended(platform::EventSink& events, const std::string& desk_id,
                                ServerId server_id, const std::weak_ptr<MCPClientWrapper>& watched,
                                const Error& reason) {
  auto client = watched.lock();
  if (!client) return;  // already replaced or disconnected, and gone
  const std::string name = client->config().name;
  const std::string text = reason.message();
  const auto facts = models::failure_facts(reason, models::FailureStep::kOther);
  bool current = false;
  {
    // After a connect or disconnect of the server that began first: one
    // that replaced or removed this client has the last word.
    auto gate = gate_of(desk_id, server_id);
    std::lock_guard serial(*gate);
    m_clients.write([&](ClientMap& clients) {
      auto desk = clients.find(desk_id);
      if (desk == clients.end()) return;
      auto it = desk->second.find(server_id);
      if (it == desk->second.end() || it->second != client) return;
      desk->second.erase(it);
      current = true;
      set_state(desk_id, server_id, ConnectionStatus::kError, text, std::nullopt, facts);
    });
    if (current) {
      TLOG_ERROR(logging::kFlowTarget, "❌ [MCP] Server stopped: {} - {}", bounded_text(name, 200),
                 text);
      // Its tools are gone before anyone hears of it.
      invalidate_tool_cache(desk_id, "after server " + bounded_text(name, 200) + " stopped");
      rebuild_tool_index(desk_id);
      // Told while the gate is held, so no connect of the server can come
      // between this end and its event: released first, a connect begun at
      // once (a listener reconnecting) could publish Connected before this
      // Error went out, and the page would keep the stale Error. The emit
      // only queues the event for the page (no I/O, no lock of ours).
      auto event = status_event(desk_id, server_id, name, ConnectionStatus::kError);
      event.error = text;
      event.failure = facts;
      emit_status_event(events, event);
    }
  }
  // Its process is reaped and its threads end, with no lock held.
  if (current) client->disconnect();
}

// ----- tool calls -----

Result<Json> MCPRegistry::call_namespaced_tool(std::string desk_id, std::string tool_name,
                                               Json arguments, const CancelToken& cancel) const {
  auto server_id = m_tool_index.read([&](const ToolIndex& index) -> std::optional<ServerId> {
    auto desk = index.find(desk_id);
    if (desk == index.end()) return std::nullopt;
    auto tool = desk->second.find(tool_name);
    if (tool == desk->second.end()) return std::nullopt;
    return tool->second;
  });
  if (!server_id)
    return fail("Tool '" + tool_name + "' not found in desk " + desk_id, ErrorKind::kNotFound);
  auto client = find_client(desk_id, *server_id);
  if (!client) return fail("Server not found", ErrorKind::kNotFound);
  return client->call_tool_with_timeout(tool_name, arguments, kNamespacedCallTimeout, cancel);
}

Result<Json> MCPRegistry::call_tool(const std::string& desk_id, ServerId server_id,
                                    const std::string& tool_name, const Json& arguments,
                                    const CancelToken& cancel) const {
  auto found =
      m_clients.read([&](const ClientMap& clients) -> Result<std::shared_ptr<MCPClientWrapper>> {
        auto desk = clients.find(desk_id);
        if (desk == clients.end())
          return fail("No clients found for desk: " + desk_id, ErrorKind::kNotFound);
        auto client = desk->second.find(server_id);
        if (client == desk->second.end())
          return fail("No client found for server " + server_id.to_string() + " in desk " + desk_id,
                      ErrorKind::kNotFound);
        return client->second;
      });
  if (!found) return fail(found.error());
  return (*found)->call_tool(tool_name, arguments, cancel);
}

// ----- summaries and shutdown -----

ConnectionInfo MCPRegistry::get_connection_info(const std::string& desk_id) const {
  return m_clients.read([&](const ClientMap& clients) {
    ConnectionInfo info;
    auto desk = clients.find(desk_id);
    if (desk == clients.end()) return info;
    for (const auto& [server_id, client] : desk->second) {
      if (!client || !client->is_connected()) continue;
      auto caps = client->capabilities();
      info.connected = true;
      info.tools_count += caps.tools.size();
      info.resources_count += caps.resources.size();
      info.prompts_count += caps.prompts.size();
    }
    return info;
  });
}

void MCPRegistry::disconnect_all() {
  // Connects under way end without publishing what they connected.
  std::vector<CancelToken> connects;
  m_gates.with([&](ConnectGates& gates) {
    for (const auto& [key, gate] : gates)
      for (const auto& pending : gate.pending) connects.push_back(pending.stop);
  });
  for (const auto& stop : connects) stop.cancel();

  std::vector<std::shared_ptr<MCPClientWrapper>> all;
  m_clients.write([&](ClientMap& clients) {
    for (auto& [desk_id, desk] : clients) {
      for (auto& [server_id, client] : desk)
        if (client) all.push_back(std::move(client));
      desk.clear();
    }
  });
  m_tool_cache.write([](ToolCache& cache) { cache.clear(); });
  m_tool_index.write([](ToolIndex& index) { index.clear(); });
  // Each server gets its grace period at the same time, not one after another.
  std::vector<std::thread> enders;
  for (auto& client : all) enders.emplace_back([client] { client->disconnect(); });
  for (auto& ender : enders) ender.join();
}

void MCPRegistry::route_tool_for_testing(const std::string& desk_id, const std::string& tool_name,
                                         ServerId server_id) {
  m_tool_index.write([&](ToolIndex& index) { index[desk_id][tool_name] = server_id; });
}

void MCPRegistry::settle_ends_for_testing() { m_end_tasks->wait_idle(); }

}  // namespace tandemix::mcp
