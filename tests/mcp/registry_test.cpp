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

TEST(MCPRegistry, EveryHandleReachesTheSameMaps) {
  auto registry = MCPRegistry::create();
  auto other = registry->shared_from_this();
  other->route_tool_for_testing("desk-1", "search", ServerId(1));
  // Routed through the index the other handle changed; the client is absent.
  auto call = registry->call_namespaced_tool("desk-1", "search", Json::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "Server not found");
  auto fresh = MCPRegistry::create()->call_namespaced_tool("desk-1", "search", Json::object());
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), "Tool 'search' not found in desk desk-1");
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
