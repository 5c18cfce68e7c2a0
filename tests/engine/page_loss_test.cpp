// A lost page reaches the running chat turns through the application's
// page-lost signal, as start-up wires it: losing "main" (the page that
// starts turns) ends them as abandoned, losing another page does nothing.
#include <gtest/gtest.h>

#include "engine/interaction_state.hpp"
#include "kit/test_kit.hpp"

namespace tandemix::engine {
namespace {

TEST(PageLoss, LosingMainAbandonsTheRunningTurnsAndOtherPagesDoNot) {
  testkit::TestApp test_app(testkit::TestApp::loopback_endpoints(), false);
  App& app = test_app.app();
  auto& turns = app.state<InteractionState>();
  auto first = turns.try_begin(1);
  auto second = turns.try_begin(2);
  ASSERT_TRUE(first && second);

  testkit::LogCapture logs;
  app.page_lost().fire("splashscreen");
  EXPECT_FALSE(first->is_cancelled());
  EXPECT_FALSE(logs.contains("of the lost page"));

  app.page_lost().fire("main");
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_TRUE(second->is_cancelled());
  EXPECT_TRUE(logs.contains("cancelled 2 running chat turn(s) of the lost page"));
  EXPECT_TRUE(turns.end(1, *first)) << "the turn learns it was abandoned";
  EXPECT_TRUE(turns.end(2, *second));

  // With nothing running, a loss is quiet.
  logs.clear();
  app.page_lost().fire("main");
  EXPECT_FALSE(logs.contains("of the lost page"));
}

}  // namespace
}  // namespace tandemix::engine
