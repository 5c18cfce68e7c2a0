// The registry's disconnect, status, resource and prompt operations, and the
// capability reads of registry_capabilities.hpp.
//
// No map lock is held while a server is asked anything: handles are copied
// under a short read lock, and a disconnect removes the client under the
// write locks and ends its session after releasing them.
#include "mcp/registry_capabilities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "logging/flow.hpp"
#include "logging/logger.hpp"
#include "mcp/client.hpp"
#include "mcp/frames.hpp"

namespace tandemix::mcp {
namespace {

using Handle = std::shared_ptr<MCPClientWrapper>;

// Returned when the registry has no entry for the desk at all; a desk whose servers all left keeps
// an empty entry, so it gets empty results instead of this error.
tl::unexpected<Error> no_clients(const std::string& desk_id) {
  return fail(fmt::format("No clients found for desk: {}", desk_id), ErrorKind::kNotFound);
}

// The client of a server, with the two lookup errors.
Result<Handle> client_of(const MCPRegistry& registry, const std::string& desk_id,
                         ServerId server_id) {
  // Works on the handles copied out by desk_clients, so the returned client is a shared handle and
  // the server is then asked with no map lock held.
  auto desk = registry.desk_clients(desk_id);
  if (!desk) return no_clients(desk_id);
  for (auto& [id, client] : *desk)
    if (id == server_id) return client;
  return fail(fmt::format("No client found for server {} in desk {}", server_id.value(), desk_id),
              ErrorKind::kNotFound);
}

// Used only for the error text of server_offering; the empty return covers a value outside the
// three enumerators.
std::string_view kind_name(Offering kind) {
  switch (kind) {
    case Offering::kResource:
      return "resource";
    case Offering::kPrompt:
      return "prompt";
    case Offering::kTool:
      return "tool";
  }
  return {};
}

// Resources match by uri, prompts and tools by name, each against the list the client reports at
// the time of the call.
bool offers(const MCPClientWrapper& client, Offering kind, const std::string& name) {
  switch (kind) {
    case Offering::kResource: {
      auto items = client.resources();
      return std::any_of(items.begin(), items.end(), [&](const auto& r) { return r.uri == name; });
    }
    case Offering::kPrompt: {
      auto items = client.prompts();
      return std::any_of(items.begin(), items.end(), [&](const auto& p) { return p.name == name; });
    }
    case Offering::kTool: {
      auto items = client.tools();
      return std::any_of(items.begin(), items.end(), [&](const auto& t) { return t.name == name; });
    }
  }
  return false;
}

}  // namespace

// ----- registry methods -----

void MCPRegistry::disconnect_server(platform::EventSink& events, const std::string& desk_id,
                                    ServerId server_id) {
  // A connect of this server that has begun is stopped first, then waited
  // for (it ends promptly), so that it cannot publish its client after the
  // disconnect.
  auto [gate, stopped] = stop_connects(desk_id, server_id);
  // Holding the server's mutex waits out any connect that was just stopped, so it cannot publish
  // its client after the removal below.
  std::lock_guard serial(*gate);

  // Kept outside the write locks so that its session is ended only after they are released, as the
  // liveness rule requires.
  Handle removed;
  m_clients.write([&](ClientMap& clients) {
    auto desk = clients.find(desk_id);
    if (desk != clients.end()) {
      auto it = desk->second.find(server_id);
      if (it != desk->second.end()) {
        removed = std::move(it->second);
        desk->second.erase(it);  // the desk's entry stays, even when empty
      }
    }
    // Taken inside the clients lock, following the clients-before-states order. A desk with no
    // states entry gets none, so a desk already forgotten is not brought back; otherwise a fresh
    // state holding only the id and Disconnected replaces any error or capabilities.
    m_states.write([&](StateMap& states) {
      auto desk_states = states.find(desk_id);
      if (desk_states == states.end()) return;
      auto state = std::make_shared<ServerConnectionState>();
      state->server_id = server_id;
      state->status = ConnectionStatus::kDisconnected;
      desk_states->second[server_id] = std::move(state);
    });
  });
  // With no client removed and no connect stopped, there is no event and no cache change, so a
  // repeated disconnect stays silent apart from the state recorded above.
  if (!removed && !stopped) return;

  // The name comes from the removed client's config, or else from the connect that was stopped.
  const std::string name = removed ? removed->config().name : *stopped;
  if (removed) {
    TLOG_INFO(logging::kFlowTarget, "🔴 [MCP] Disconnected: {} (ID: {})", bounded_text(name, 200),
              server_id.value());
    TLOG_DEBUG(logging::kFlowTarget, "🗂️ [Registry] Removing disconnected client: {}",
               bounded_text(name, 200));
    // Ends the session with no lock held, so a slow or hung server delays only this call.
    removed->disconnect();
    removed.reset();
  }

  MCPStatusEvent event;
  event.desk_id = desk_id;
  event.server_id = server_id;
  event.server_name = name;
  event.status = ConnectionStatus::kDisconnected;
  emit_status_event(events, event);

  // Both steps run after the removal, so the tool list and index no longer name this server.
  invalidate_tool_cache(desk_id, "after server " + bounded_text(name, 200) + " disconnected");
  rebuild_tool_index(desk_id);
}

void MCPRegistry::forget_desk(platform::EventSink& events, TaskRunner& tasks,
                              const std::string& desk_id) {
  // Server ids are gathered from clients, states and pending connects; the set merges duplicates.
  // For example, server 3 with a client and a state plus server 5 that is only connecting gives
  // {3, 5} and a count of 2.
  std::set<ServerId> servers;
  m_clients.read([&](const ClientMap& clients) {
    if (auto desk = clients.find(desk_id); desk != clients.end())
      for (const auto& [server_id, client] : desk->second) servers.insert(server_id);
  });
  m_states.read([&](const StateMap& states) {
    if (auto desk = states.find(desk_id); desk != states.end())
      for (const auto& [server_id, state] : desk->second) servers.insert(server_id);
  });
  m_gates.with([&](ConnectGates& gates) {
    for (const auto& [key, gate] : gates)
      if (key.first == desk_id && !gate.pending.empty()) servers.insert(key.second);
  });

  auto self = shared_from_this();
  // The shared handle keeps the registry alive until the last task runs; clients are locked before
  // states, as the lock order asks.
  auto forget = [self, desk_id, count = servers.size()] {
    self->m_clients.write([&](ClientMap& clients) {
      clients.erase(desk_id);
      self->m_states.write([&](StateMap& states) { states.erase(desk_id); });
    });
    self->m_tool_cache.write([&](ToolCache& cache) { cache.erase(desk_id); });
    self->m_tool_index.write([&](ToolIndex& index) { index.erase(desk_id); });
    TLOG_INFO(logging::kFlowTarget, "🗂️ [Registry] Forgot desk {} and its {} server(s)",
              bounded_text(desk_id, 200), count);
  };
  // With no servers there is nothing to wait for, so the maps are cleared at once on the caller's
  // thread.
  if (servers.empty()) {
    forget();
    return;
  }
  // Each server gets its grace period at the same time; the last one to end
  // takes the desk out of the maps (a disconnect still under way would add
  // its Disconnected state back otherwise).
  auto remaining = std::make_shared<std::atomic<size_t>>(servers.size());
  // Each disconnect is its own task, so the grace periods overlap instead of adding up; `events`
  // is captured by reference and must outlive these tasks.
  for (const auto& server_id : servers)
    tasks.spawn([self, &events, desk_id, server_id, remaining, forget] {
      self->disconnect_server(events, desk_id, server_id);
      // fetch_sub returns the value before the decrement, so only the last task sees 1. With two
      // servers, the first sees 2 and the second sees 1, and the second one clears the maps.
      if (remaining->fetch_sub(1) == 1) forget();
    });
}

// Copies each state out under the read lock; null entries are skipped.
std::map<ServerId, ServerConnectionState> MCPRegistry::get_all_server_statuses(
    const std::string& desk_id) const {
  return m_states.read([&](const StateMap& states) {
    std::map<ServerId, ServerConnectionState> out;
    auto desk = states.find(desk_id);
    if (desk == states.end()) return out;
    for (const auto& [server_id, state] : desk->second)
      if (state) out.emplace(server_id, *state);
    return out;
  });
}

// The error arises only when the desk has no entry. Clients that are not connected are skipped,
// and results follow server id order.
Result<std::vector<MCPResource>> MCPRegistry::list_resources(const std::string& desk_id) const {
  auto desk = desk_clients(desk_id);
  if (!desk) return no_clients(desk_id);
  std::vector<MCPResource> out;
  for (const auto& [id, client] : *desk) {
    if (!client->is_connected()) continue;
    auto items = client->resources();
    out.insert(out.end(), items.begin(), items.end());
  }
  return out;
}

// Same rules as list_resources: no entry gives an error, and disconnected clients are skipped.
Result<std::vector<MCPPrompt>> MCPRegistry::list_prompts(const std::string& desk_id) const {
  auto desk = desk_clients(desk_id);
  if (!desk) return no_clients(desk_id);
  std::vector<MCPPrompt> out;
  for (const auto& [id, client] : *desk) {
    if (!client->is_connected()) continue;
    auto items = client->prompts();
    out.insert(out.end(), items.begin(), items.end());
  }
  return out;
}

// Lookup errors come from client_of; the server is asked with no lock held.
Result<Json> MCPRegistry::get_resource(const std::string& desk_id, ServerId server_id,
                                       const std::string& uri) const {
  auto client = TRY(client_of(*this, desk_id, server_id));
  return client->get_resource(uri);
}

Result<Json> MCPRegistry::get_prompt(const std::string& desk_id, ServerId server_id,
                                     const std::string& name, const Json& arguments) const {
  auto client = TRY(client_of(*this, desk_id, server_id));
  return client->get_prompt(name, arguments);
}

// ----- capability reads -----

Result<std::vector<MCPTool>> list_tools(const MCPRegistry& registry, const std::string& desk_id) {
  // Unlike get_namespaced_tools, shared names are not merged, so a tool offered by two servers
  // appears twice.
  auto desk = registry.desk_clients(desk_id);
  if (!desk) return no_clients(desk_id);
  std::vector<MCPTool> out;
  for (const auto& [id, client] : *desk) {
    if (!client->is_connected()) continue;
    auto items = client->tools();
    out.insert(out.end(), items.begin(), items.end());
  }
  return out;
}

// The tool list is built before the desk check, but a desk with no entry still ends in the error.
// Each resource and prompt uses its name for both naming fields and carries its server id.
Result<NamespacedCapabilities> get_desk_capabilities(const MCPRegistry& registry,
                                                     const std::string& desk_id) {
  NamespacedCapabilities out;
  out.tools = registry.get_namespaced_tools(desk_id);
  auto desk = registry.desk_clients(desk_id);
  if (!desk) return no_clients(desk_id);
  for (const auto& [id, client] : *desk) {
    if (!client->is_connected()) continue;
    for (auto& resource : client->resources())
      out.resources.push_back({resource.name, resource.name, id, std::move(resource)});
    for (auto& prompt : client->prompts())
      out.prompts.push_back({prompt.name, prompt.name, id, std::move(prompt)});
  }
  return out;
}

// Returns the lowest connected id that offers the name. If none does and exactly one server is
// connected, that server is returned. For example, connected {2, 7} with only 7 offering the name
// gives 7; connected {4} offering nothing gives 4; no connected server gives the error.
Result<ServerId> server_offering(const MCPRegistry& registry, const std::string& desk_id,
                                 Offering kind, const std::string& name) {
  auto desk = registry.desk_clients(desk_id);
  if (!desk) return no_clients(desk_id);
  // In id order (the registry's): the lowest id first, as the desk's tool
  // list decides shared names.
  std::vector<std::pair<ServerId, Handle>> connected;
  // The entries are moved out of this call's own copy of the desk's clients, not out of the
  // registry's map.
  for (auto& entry : *desk)
    if (entry.second->is_connected()) connected.push_back(std::move(entry));
  for (const auto& [id, client] : connected)
    if (offers(*client, kind, name)) return id;
  if (connected.size() == 1) return connected.front().first;
  return fail(
      fmt::format("No connected server of desk {} offers {} '{}'", desk_id, kind_name(kind), name),
      ErrorKind::kNotFound);
}

}  // namespace tandemix::mcp
