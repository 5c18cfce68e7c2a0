#pragma once
// What a desk's connected servers offer, read from the registry: the plain
// tool list, the tagged lists of all three kinds, and which server offers a
// given resource, prompt or tool. The registry's own disconnect, status,
// resource and prompt methods are defined beside these (registry.hpp).
//
// Like every registry operation, these copy client handles under a short
// read lock and read the clients' lists with no registry lock held.
#include <string>
#include <vector>

#include "mcp/registry.hpp"
#include "mcp/types.hpp"
#include "support/result.hpp"

namespace tandemix::mcp {

struct NamespacedCapabilities {
  std::vector<NamespacedTool> tools;
  std::vector<NamespacedResource> resources;
  std::vector<NamespacedPrompt> prompts;
};

inline auto json_fields(const NamespacedCapabilities*) {
  return std::make_tuple(json_field("tools", &NamespacedCapabilities::tools),
                         json_field("resources", &NamespacedCapabilities::resources),
                         json_field("prompts", &NamespacedCapabilities::prompts));
}

// The tools of the desk's Connected clients; "No clients found for desk: {}"
// when the registry has no entry for the desk.
Result<std::vector<MCPTool>> list_tools(const MCPRegistry& registry, const std::string& desk_id);

// The desk's tool list (get_namespaced_tools, cached) with the tagged
// resources and prompts of its Connected clients; the same error as
// list_tools.
Result<NamespacedCapabilities> get_desk_capabilities(const MCPRegistry& registry,
                                                     const std::string& desk_id);

enum class Offering { kResource, kPrompt, kTool };

// The id of the desk's Connected server that offers the resource URI, prompt
// or tool name (the lowest id when several do); when none lists it and the
// desk has exactly one Connected server, that one (a resource may come from
// a template the server does not list). Errors: "No clients found for desk:
// {desk}", or "No connected server of desk {desk} offers {kind} '{name}'".
Result<ServerId> server_offering(const MCPRegistry& registry, const std::string& desk_id,
                                 Offering kind, const std::string& name);

}  // namespace tandemix::mcp
