#pragma once
// The one in-memory store of the tool servers connected for any desk. Built
// empty at start-up (MCPRegistry::create) and registered as managed state;
// nothing of it is persisted.
//
// Four maps, each behind its own reader-writer lock. The maps are held
// through shared handles: copying an MCPRegistry copies the handles, so every
// copy (a tool-call task's, say) sees and changes the same maps. Lock order:
// clients before states; no lock is requested while the tool-cache or
// tool-index lock is held.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "main/managed_state.hpp"
#include "support/synchronized.hpp"

namespace tandemix::mcp {

class MCPClientWrapper;        // the live connection of one server
struct ServerConnectionState;  // a server's connection status record
struct NamespacedTool;         // a tool of a desk's list

class MCPRegistry {
 public:
  // desk id -> server id -> client
  using ClientMap = std::map<std::string, std::map<std::string, std::shared_ptr<MCPClientWrapper>>>;
  // desk id -> server id -> state
  using StateMap =
      std::map<std::string, std::map<std::string, std::shared_ptr<ServerConnectionState>>>;
  // desk id -> the desk's tool list
  using ToolCache = std::map<std::string, std::shared_ptr<const std::vector<NamespacedTool>>>;
  // desk id -> tool name -> server id
  using ToolIndex = std::map<std::string, std::map<std::string, std::string>>;

  // The registry with its four maps empty. Never fails.
  static MCPRegistry create();

  SharedSynchronized<ClientMap>& clients() const { return *m_clients; }
  SharedSynchronized<StateMap>& states() const { return *m_states; }
  SharedSynchronized<ToolCache>& tool_cache() const { return *m_tool_cache; }
  SharedSynchronized<ToolIndex>& tool_index() const { return *m_tool_index; }

 private:
  MCPRegistry() = default;

  std::shared_ptr<SharedSynchronized<ClientMap>> m_clients;
  std::shared_ptr<SharedSynchronized<StateMap>> m_states;
  std::shared_ptr<SharedSynchronized<ToolCache>> m_tool_cache;
  std::shared_ptr<SharedSynchronized<ToolIndex>> m_tool_index;
};

}  // namespace tandemix::mcp

namespace tandemix {
template <>
struct is_managed_state<mcp::MCPRegistry> : std::true_type {};
}  // namespace tandemix
