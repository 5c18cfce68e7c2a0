#include "mcp/registry.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "kit/test_kit.hpp"

namespace tandemix::mcp {
namespace {

// One object behind one handle: a copy or a moved-from registry would be a
// second store that the first one's users never see.
static_assert(!std::is_copy_constructible_v<MCPRegistry> &&
              !std::is_copy_assignable_v<MCPRegistry>);
static_assert(!std::is_move_constructible_v<MCPRegistry> &&
              !std::is_move_assignable_v<MCPRegistry>);

TEST(MCPRegistry, StartsEmpty) {
  auto registry = MCPRegistry::create();
  EXPECT_FALSE(registry->desk_clients("desk-1"));
  EXPECT_TRUE(registry->get_all_server_statuses("desk-1").empty());
  EXPECT_TRUE(registry->get_namespaced_tools("desk-1").empty());
  EXPECT_FALSE(registry->get_connection_info("desk-1").connected);
  auto call = registry->call_namespaced_tool("desk-1", "search", Json::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "Tool 'search' not found in desk desk-1");
}

// The tool index may briefly name a server whose client just left: a call
// by that name fails as "Server not found" without reaching any client, only
// in that desk and that registry, and the next rebuild of the desk's index
// drops the route.
TEST(MCPRegistry, AStaleRouteFailsUntilTheIndexIsRebuilt) {
  auto call = [](const MCPRegistry& registry, const std::string& desk) {
    auto result = registry.call_namespaced_tool(desk, "search", Json::object());
    EXPECT_FALSE(result) << desk;
    return result ? std::string() : result.error().message();
  };
  auto registry = MCPRegistry::create();
  registry->route_tool_for_testing("desk-1", "search", ServerId(1));
  EXPECT_EQ(call(*registry, "desk-1"), "Server not found");
  EXPECT_EQ(call(*registry, "desk-2"), "Tool 'search' not found in desk desk-2");
  EXPECT_EQ(call(*MCPRegistry::create(), "desk-1"), "Tool 'search' not found in desk desk-1");

  registry->rebuild_tool_index("desk-1");
  EXPECT_EQ(call(*registry, "desk-1"), "Tool 'search' not found in desk desk-1");
}

TEST(MCPRegistry, IsManagedStateOfTheApplication) {
  testkit::TestApp app;
  ASSERT_TRUE(app.app().has_state<MCPRegistry>());
  auto& registry = app.app().state<MCPRegistry>();
  EXPECT_FALSE(registry.desk_clients("desk-1"));
  EXPECT_EQ(registry.shared_from_this().get(), &registry) << "held through a shared handle";
}

}  // namespace
}  // namespace tandemix::mcp
