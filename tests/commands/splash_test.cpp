#include "commands/splash.hpp"

#include <gtest/gtest.h>

#include "kit/fake_windows.hpp"
#include "kit/test_kit.hpp"

namespace tandemix::commands {
namespace {

class CloseSplashscreenTest : public ::testing::Test {
 protected:
  CloseSplashscreenTest() { app.app().set_windows(windows); }
  testkit::TestApp app;
  std::shared_ptr<testkit::FakeWindows> windows = std::make_shared<testkit::FakeWindows>();
};

TEST_F(CloseSplashscreenTest, ClosesSplashThenShowsAndFocusesMain) {
  auto answer = app.invoke("close_splashscreen");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "null");
  EXPECT_EQ(windows->ops(),
            (std::vector<std::string>{"close splashscreen", "show main", "focus main"}));
}

TEST_F(CloseSplashscreenTest, SecondCallOnlyShowsAndFocusesMain) {
  ASSERT_TRUE(app.invoke("close_splashscreen"));
  auto again = app.invoke("close_splashscreen");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "null");
  EXPECT_EQ(windows->ops(), (std::vector<std::string>{"close splashscreen", "show main",
                                                      "focus main", "show main", "focus main"}));
}

TEST_F(CloseSplashscreenTest, FailuresFollowTheirRules) {
  struct Case {
    std::string failing;
    std::optional<std::string> error;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"close splashscreen", "window system refused close splashscreen", {"close splashscreen"}},
      {"show main", "window system refused show main", {"close splashscreen", "show main"}},
      {"focus main", std::nullopt, {"close splashscreen", "show main", "focus main"}},
  };
  for (const auto& c : cases) {
    testkit::TestApp fresh;
    auto w = std::make_shared<testkit::FakeWindows>();
    w->fail(c.failing);
    fresh.app().set_windows(w);
    auto answer = fresh.invoke("close_splashscreen");
    if (c.error) {
      ASSERT_FALSE(answer) << c.failing;
      EXPECT_EQ(answer.error().message(), *c.error);
    } else {
      ASSERT_TRUE(answer) << c.failing;
      EXPECT_EQ(*answer, "null");
    }
    EXPECT_EQ(w->ops(), c.ops) << c.failing;
  }
}

TEST_F(CloseSplashscreenTest, OverlappingCallsBothAnswerNull) {
  // The second call runs entirely while the first is on its way to closing
  // the splash window.
  std::optional<dispatch::Answer> inner;
  windows->before_next_close([&] { inner = app.invoke("close_splashscreen"); });
  auto outer = app.invoke("close_splashscreen");
  ASSERT_TRUE(inner.has_value());
  ASSERT_TRUE(*inner) << inner->error().message();
  ASSERT_TRUE(outer) << outer.error().message();
  EXPECT_EQ(**inner, "null");
  EXPECT_EQ(*outer, "null");
  EXPECT_EQ(windows->ops(), (std::vector<std::string>{"close splashscreen", "show main",
                                                      "focus main", "show main", "focus main"}));
}

TEST_F(CloseSplashscreenTest, MissingWindowsAreSkipped) {
  windows->remove("splashscreen");
  windows->remove("main");
  auto answer = app.invoke("close_splashscreen");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "null");
  EXPECT_TRUE(windows->ops().empty());
}

}  // namespace
}  // namespace tandemix::commands
