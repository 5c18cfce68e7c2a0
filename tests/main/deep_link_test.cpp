/*
 * Tests `handle_deep_link_event`, which reads a JSON array of URL strings and logs the whole array
 * once. For each URL whose scheme and host match one of two known hosts, it brings `main` forward
 * and emits a named event with a null payload. The fixture plugs a `FakeWindows` into the app so
 * window operations are recorded as strings, and it captures both log records and emitted events.
 * Together the tests show that an unreadable payload drops the whole batch silently, that a
 * missing `main` skips only the window steps, and that failing window operations or emits do not
 * stop later steps.
 */
#include "main/deep_link.hpp"

#include <gtest/gtest.h>

#include "kit/fake_windows.hpp"
#include "kit/test_kit.hpp"

namespace tandemix::deep_link {
namespace {

class DeepLinkTest : public ::testing::Test {
 protected:
  // The fake window set must be installed before any test runs; every window operation then lands
  // in `windows->ops()`.
  DeepLinkTest() { app.app().set_windows(windows); }

  // Event names in emission order, so a test can check both which events fired and their sequence.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : app.events().events()) names.push_back(e.name);
    return names;
  }

  testkit::TestApp app;
  std::shared_ptr<testkit::FakeWindows> windows = std::make_shared<testkit::FakeWindows>();
  // Captures log records from the fixture's construction onward, so each test sees only its own
  // lines.
  testkit::LogCapture logs;
};

// The four window operations made for one matching URL, in order; two matching URLs give eight.
const std::vector<std::string> kForward = {"show main", "unminimize main", "focus main",
                                           "attention main"};

// Path, trailing slash, query, fragment and port after the host do not change the event. The
// scheme matches in any case, but the host must match exactly. A missing `//`, an empty host,
// another scheme or an unknown host emits nothing.
TEST_F(DeepLinkTest, HostDecidesTheEventWhateverFollowsIt) {
  struct Case {
    std::string url;
    std::optional<std::string> event;
  };
  const Case cases[] = {
      {"quillmar://auth-success", "deep-link-auth-success"},
      {"quillmar://auth-success/", "deep-link-auth-success"},
      {"quillmar://auth-success?code=abc#frag", "deep-link-auth-success"},
      {"quillmar://auth-success:8080/path", "deep-link-auth-success"},
      {"QUILLMAR://login", "deep-link-login"},
      {"quillmar://login", "deep-link-login"},
      {"quillmar://LOGIN", std::nullopt},
      {"quillmar:login", std::nullopt},
      {"quillmar://logout", std::nullopt},
      {"quillmar:///login", std::nullopt},
      {"https://login/", std::nullopt},
      {"quillmarx://login", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cleared on each pass so a case only sees its own emission.
    app.events().clear();
    handle_deep_link_event(app.app(), Json::array({c.url}).dump());
    auto names = event_names();
    if (c.event) {
      EXPECT_EQ(names, std::vector<std::string>{*c.event}) << c.url;
      EXPECT_TRUE(app.events().events().front().payload.is_null());
    } else {
      EXPECT_TRUE(names.empty()) << c.url;
    }
  }
}

// A login link logs three lines in this order: the raw payload, the detection line, and a focus
// line once the window steps are done.
TEST_F(DeepLinkTest, LoginBringsMainForwardThenEmits) {
  handle_deep_link_event(app.app(), R"(["quillmar://login"])");
  EXPECT_EQ(windows->ops(), kForward);
  auto messages = logs.messages();
  std::vector<std::string> expected = {"🔗 Deep link received: [\"quillmar://login\"]",
                                       "🔑 Login deep link detected", "🎯 Window focused for login"};
  EXPECT_EQ(messages, expected);
}

// Two matching URLs give two events in array order and eight window operations. The non-matching
// web URL in between is skipped but still appears in the single "received" line.
TEST_F(DeepLinkTest, OneLogLineThenEachUrlInOrder) {
  handle_deep_link_event(
      app.app(), R"(["quillmar://login", "https://example.com/", "quillmar://auth-success"])");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"deep-link-login", "deep-link-auth-success"}));
  EXPECT_EQ(logs.count("🔗 Deep link received: "), 1u);
  EXPECT_TRUE(logs.contains("https://example.com/"));
  EXPECT_TRUE(logs.contains("✅ Auth success deep link detected"));
  EXPECT_TRUE(logs.contains("🎯 Enhanced window focus completed"));
  EXPECT_EQ(windows->ops().size(), 8u);
}

// Any bad element (a non-string, a string without a scheme, or a null), or a payload that is not
// an array, drops the whole batch. Even the valid first URL is then neither logged, emitted nor
// acted on.
TEST_F(DeepLinkTest, UnreadablePayloadIsDroppedSilently) {
  for (const char* payload :
       {"", "not json", "{}", R"("quillmar://login")", R"(["quillmar://login", 5])",
        R"(["quillmar://login", "no scheme here"])", R"([null])"}) {
    handle_deep_link_event(app.app(), payload);
  }
  EXPECT_TRUE(app.events().events().empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(windows->ops().empty());
}

// Without `main`, no window operation is made and the focus line is not logged, but the event is
// still emitted.
TEST_F(DeepLinkTest, MissingMainSkipsTheWindowButStillEmits) {
  windows->remove("main");
  handle_deep_link_event(app.app(), R"(["quillmar://login"])");
  EXPECT_TRUE(windows->ops().empty());
  EXPECT_TRUE(logs.contains("🔑 Login deep link detected"));
  EXPECT_FALSE(logs.contains("🎯"));
  EXPECT_EQ(event_names(), std::vector<std::string>{"deep-link-login"});
}

// Failed operations are still recorded and each later one is still tried, so both URLs give their
// full eight operations and their completion log lines.
TEST_F(DeepLinkTest, WindowAndEmitFailuresAreIgnored) {
  windows->fail("show main");
  windows->fail("focus main");
  app.events().set_fail(true);
  handle_deep_link_event(app.app(), R"(["quillmar://auth-success", "quillmar://login"])");
  EXPECT_EQ(windows->ops().size(), 8u) << "a failed operation does not stop the next";
  EXPECT_TRUE(logs.contains("🎯 Enhanced window focus completed"));
  EXPECT_TRUE(logs.contains("🎯 Window focused for login"));
}

}  // namespace
}  // namespace tandemix::deep_link
