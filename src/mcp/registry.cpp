#include "mcp/registry.hpp"

namespace tandemix::mcp {

MCPRegistry MCPRegistry::create() {
  MCPRegistry registry;
  registry.m_clients = std::make_shared<SharedSynchronized<ClientMap>>();
  registry.m_states = std::make_shared<SharedSynchronized<StateMap>>();
  registry.m_tool_cache = std::make_shared<SharedSynchronized<ToolCache>>();
  registry.m_tool_index = std::make_shared<SharedSynchronized<ToolIndex>>();
  return registry;
}

}  // namespace tandemix::mcp
