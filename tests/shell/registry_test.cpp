/*
 * Checks that a freshly created MCP registry holds four empty maps, that copies of one registry
 * share the same underlying maps, and that the test application exposes a registry as managed
 * state.
 */
#include "mcp/registry.hpp"

#include <gtest/gtest.h>

#include "kit/test_kit.hpp"

namespace tandemix::mcp {
namespace {

TEST(MCPRegistry, StartsWithFourEmptyMapsSharedByCopies) {
  MCPRegistry registry = MCPRegistry::create();
  EXPECT_TRUE(registry.clients().read([](const auto& m) { return m.empty(); }));
  EXPECT_TRUE(registry.states().read([](const auto& m) { return m.empty(); }));
  EXPECT_TRUE(registry.tool_cache().read([](const auto& m) { return m.empty(); }));
  EXPECT_TRUE(registry.tool_index().read([](const auto& m) { return m.empty(); }));

  // A write made through the copy is read back through the original, so copies share their maps; a
  // separate create() still starts empty.
  MCPRegistry copy = registry;
  copy.tool_index().write([](auto& m) { m["desk-1"]["search"] = "server-1"; });
  EXPECT_EQ(registry.tool_index().read([](const auto& m) { return m.at("desk-1").at("search"); }),
            "server-1");
  EXPECT_TRUE(MCPRegistry::create().tool_index().read([](const auto& m) { return m.empty(); }));
}

TEST(MCPRegistry, IsManagedStateOfTheApplication) {
  testkit::TestApp app;
  ASSERT_TRUE(app.app().has_state<MCPRegistry>());
  EXPECT_TRUE(
      app.app().state<MCPRegistry>().clients().read([](const auto& m) { return m.empty(); }));
}

}  // namespace
}  // namespace tandemix::mcp
