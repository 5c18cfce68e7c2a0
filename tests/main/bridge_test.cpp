/*
 * Tests the bridge, which takes a message from a page, checks which window and page sent it, and
 * answers with a JSON envelope holding either `ok` and `value` or `ok` and `error`. Every test
 * goes through `send`, which hands the bridge a reply callback that fulfils a promise and a
 * readiness callback that sets a flag, then blocks until the reply arrives. Synchronous and
 * asynchronous commands are therefore read the same way. Cases cover the origin rule, access
 * rights and scopes for platform commands, the readiness message, malformed messages, failure
 * facts in rejection envelopes and navigation decisions.
 */
#include "main/bridge.hpp"

#include <gtest/gtest.h>

#include <future>

#include "kit/fake_windows.hpp"
#include "kit/test_kit.hpp"

namespace tandemix::platform {
namespace {

// One message through the bridge rules; waits for the (possibly async) reply.
struct Outcome {
  // The reply text exactly as the bridge passed it to the reply callback.
  std::string envelope;
  // Set only when the bridge calls the readiness callback; a refused or ordinary command leaves it
  // false.
  bool ready = false;
};

// Blocks on the future until the reply callback runs, whether the bridge replies inline or later
// from a task. A message that never got a reply would hang the test. The readiness lambda holds
// `outcome` by reference, so it has to run before this function returns.
Outcome send(App& app, std::string_view window, std::string_view page, std::string_view message) {
  std::promise<std::string> promise;
  auto future = promise.get_future();
  Outcome outcome;
  bridge::handle_bridge_message(
      app, window, page, message, [&promise](std::string e) { promise.set_value(std::move(e)); },
      [&outcome]() { outcome.ready = true; });
  // The readiness flag may already be set by now; only the envelope is filled in after the wait.
  outcome.envelope = future.get();
  return outcome;
}

// The application's own origin. Any path or query on this scheme and host still counts as the main
// page, as the `/settings?x=1` call below shows.
constexpr std::string_view kMainPage = "tandemix://localhost/";

// An allowed page gets real dispatcher answers: a success carrying the configured environment, and
// for an unknown command the dispatcher's not-found text rather than an ACL refusal.
TEST(Bridge, MainPageAtOurOriginReachesTheDispatcher) {
  testkit::TestApp app;
  auto env = send(app.app(), "main", kMainPage, R"({"cmd":"get_environment","args":{}})");
  auto parsed = parse_json(env.envelope);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["ok"], true);
  EXPECT_EQ((*parsed)["value"]["environment"], app.app().endpoints().environment);

  EXPECT_EQ(
      send(app.app(), "main", "tandemix://localhost/settings?x=1", R"({"cmd":"nope"})").envelope,
      R"({"ok":false,"error":"Command nope not found"})");
}

// Each page and window pair is tried with three commands, `bridge:ready` among them. Every try
// must get the ACL refusal and must not set `ready`. The look-alikes cover another scheme, an
// added port, a suffixed host, user info, `about:blank`, an empty page, and the right page in a
// window other than `main`.
TEST(Bridge, SplashPageAndOtherOriginsCannotCallOwnCommands) {
  testkit::TestApp app;
  auto windows = std::make_shared<testkit::FakeWindows>();
  app.app().set_windows(windows);
  struct Case {
    std::string window, page;
  };
  const Case cases[] = {
      {"splashscreen", "tandemix://localhost/splashscreen.html"},
      {"main", "https://evil.example/"},
      {"main", "http://localhost/"},
      {"main", "tandemix://localhost:8080/"},
      {"main", "tandemix://localhost.evil.example/"},
      {"main", "tandemix://user@localhost/"},
      {"main", "about:blank"},
      {"main", ""},
      {"other", "tandemix://localhost/"},
  };
  for (const auto& c : cases) {
    for (const char* cmd : {"close_splashscreen", "get_environment", "bridge:ready"}) {
      auto out = send(app.app(), c.window, c.page, std::string(R"({"cmd":")") + cmd + R"("})");
      EXPECT_EQ(out.envelope,
                std::string(R"({"ok":false,"error":"Command )") + cmd + R"( not allowed by ACL"})")
          << c.window << " " << c.page;
      EXPECT_FALSE(out.ready);
    }
  }
  // `close_splashscreen` would have recorded window operations, so an empty log proves the
  // refusals came before any command ran.
  EXPECT_TRUE(windows->ops().empty()) << "no command ran";
}

// The `read_file` request is granted but stopped by the file-system scope, with the scope's own
// text. `write_file` is never granted and gets the ACL text. `version` passes through and returns
// the application's version string.
TEST(Bridge, PlatformCommandsPassTheirAccessRightsAndScope) {
  testkit::TestApp app;
  // Granted, then refused by the file-system scope.
  EXPECT_EQ(send(app.app(), "main", kMainPage,
                 R"({"cmd":"plugin:fs|read_file","args":{"path":"/etc/passwd"}})")
                .envelope,
            R"({"ok":false,"error":"forbidden path: /etc/passwd"})");
  // Not granted at all.
  EXPECT_EQ(send(app.app(), "main", kMainPage,
                 R"({"cmd":"plugin:fs|write_file","args":{"path":"/tmp/x"}})")
                .envelope,
            R"({"ok":false,"error":"Command plugin:fs|write_file not allowed by ACL"})");
  EXPECT_EQ(send(app.app(), "main", kMainPage, R"({"cmd":"plugin:app|version"})").envelope,
            R"({"ok":true,"value":"0.7.1"})");
}

// `bridge:ready` is answered by the bridge itself with a null value and sets the readiness flag,
// instead of going to the dispatcher.
TEST(Bridge, ReadinessIsAnnouncedNotDispatched) {
  testkit::TestApp app;
  auto out = send(app.app(), "main", kMainPage, R"({"cmd":"bridge:ready"})");
  EXPECT_TRUE(out.ready);
  EXPECT_EQ(out.envelope, R"({"ok":true,"value":null})");
}

// `close_splashscreen` replies only after its window work, which runs in this order: close the
// splash window, then show and focus `main`.
TEST(Bridge, AsynchronousCommandsAnswerThroughTheSameEnvelope) {
  testkit::TestApp app;
  auto windows = std::make_shared<testkit::FakeWindows>();
  app.app().set_windows(windows);
  auto out = send(app.app(), "main", kMainPage, R"({"cmd":"close_splashscreen","args":{}})");
  EXPECT_EQ(out.envelope, R"({"ok":true,"value":null})");
  EXPECT_EQ(windows->ops(),
            (std::vector<std::string>{"close splashscreen", "show main", "focus main"}));
}

// Each message is refused before dispatch with the `invalid bridge message` prefix. The cases are
// empty text, an array, an object without `cmd`, a non-string `cmd`, non-object `args`, and a
// duplicated `cmd` key.
TEST(Bridge, MalformedMessagesAreRefused) {
  testkit::TestApp app;
  for (const char* message :
       {"", "[]", "{}", R"({"cmd":5})", R"({"cmd":"get_environment","args":[1]})",
        R"({"cmd":"get_environment","cmd":"close_splashscreen"})"}) {
    auto out = parse_json(send(app.app(), "main", kMainPage, message).envelope);
    ASSERT_TRUE(out) << message;
    EXPECT_EQ((*out)["ok"], false) << message;
    EXPECT_TRUE((*out)["error"].get<std::string>().starts_with("invalid bridge message"))
        << message;
  }
}

// A dispatcher argument error reaches the page word for word inside the envelope.
TEST(Bridge, ArgumentErrorsKeepTheDispatcherText) {
  testkit::TestApp app;
  auto out = parse_json(
      send(app.app(), "main", kMainPage, R"({"cmd":"track_analytics_event","args":{}})").envelope);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["error"],
            "invalid args `eventName` for command `track_analytics_event`: command "
            "track_analytics_event missing "
            "required key eventName");
}

// A rejection's envelope carries `failure` exactly when its error carries
// facts, built as the page words them; otherwise it has no such key.
TEST(Bridge, RejectionsCarryTheFactsTheirErrorCarries) {
  // The `failure` key appears only when the error carries a status, an unreachable flag, a reason
  // or a known vendor. `step` depends on which facts are present: status 503 alone gives "status",
  // a bare reason gives "request", and a vendor with status 200 and `cut_off` gives "reply". An
  // unknown vendor name adds nothing. Invalid UTF-8 in the message becomes U+FFFD while the facts
  // are kept.
  const Error plain("Desk not found");
  const std::pair<Error, std::string> cases[] = {
      {plain, R"({"ok":false,"error":"Desk not found"})"},
      {plain.with_http_status(503),
       R"({"ok":false,"error":"Desk not found","failure":{"vendor":null,"step":"status",)"
       R"("statusCode":503,"unreachable":false,"reason":null,"exitStatus":null,"signal":null}})"},
      {plain.as_unreachable(),
       R"({"ok":false,"error":"Desk not found","failure":{"vendor":null,"step":"request",)"
       R"("statusCode":null,"unreachable":true,"reason":null,"exitStatus":null,"signal":null}})"},
      {plain.with_reason(FailureReason::kTimeout),
       R"({"ok":false,"error":"Desk not found","failure":{"vendor":null,"step":"request",)"
       R"("statusCode":null,"unreachable":false,"reason":"timeout","exitStatus":null,"signal":null}})"},
      {plain.with_model_vendor("gemini").with_http_status(400).with_reason(
           FailureReason::kInvalidKey),
       R"({"ok":false,"error":"Desk not found","failure":{"vendor":"gemini","step":"status",)"
       R"("statusCode":400,"unreachable":false,"reason":"invalid_key","exitStatus":null,"signal":null}})"},
      {plain.with_model_vendor("openai"),
       R"({"ok":false,"error":"Desk not found","failure":{"vendor":"openai","step":"reply",)"
       R"("statusCode":null,"unreachable":false,"reason":null,"exitStatus":null,"signal":null}})"},
      {plain.with_model_vendor("openai").with_http_status(200).with_reason(FailureReason::kCutOff),
       R"({"ok":false,"error":"Desk not found","failure":{"vendor":"openai","step":"reply",)"
       R"("statusCode":200,"unreachable":false,"reason":"cut_off","exitStatus":null,"signal":null}})"},
      // A name that is no vendor's names none.
      {plain.with_model_vendor("acme"), R"({"ok":false,"error":"Desk not found"})"},
      // Text that is not UTF-8 does not lose the facts.
      {Error("bad \xff byte").with_http_status(502),
       "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte\","
       R"("failure":{"vendor":null,"step":"status",)"
       R"("statusCode":502,"unreachable":false,"reason":null,"exitStatus":null,"signal":null}})"},
  };
  // The envelope must match byte for byte, so key order and null fields are part of the contract.
  for (const auto& [error, envelope] : cases) EXPECT_EQ(bridge::error_envelope(error), envelope);
}

// With the second argument true, the own origin and `about:blank` load in place, and web and mail
// links go to the system. Local files, scripts, data URLs, other hosts on the own scheme and the
// deep-link scheme are denied.
TEST(Navigation, StaysInsideOurOrigin) {
  struct Case {
    const char* uri;
    bridge::NavigationDecision decision;
  };
  const Case cases[] = {
      {"tandemix://localhost/", bridge::NavigationDecision::kAllow},
      {"tandemix://localhost/splashscreen.html", bridge::NavigationDecision::kAllow},
      {"about:blank", bridge::NavigationDecision::kAllow},
      {"https://app.quillmar.app/register", bridge::NavigationDecision::kOpenExternally},
      {"http://example.com/", bridge::NavigationDecision::kOpenExternally},
      {"mailto:help@example.com", bridge::NavigationDecision::kOpenExternally},
      {"file:///etc/passwd", bridge::NavigationDecision::kDeny},
      {"javascript:alert(1)", bridge::NavigationDecision::kDeny},
      {"data:text/html,hi", bridge::NavigationDecision::kDeny},
      {"tandemix://evil/", bridge::NavigationDecision::kDeny},
      {"quillmar://login", bridge::NavigationDecision::kDeny},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bridge::decide_navigation(c.uri, true), c.decision) << c.uri;
  // With the second argument false, a link that would otherwise open externally is denied.
  EXPECT_EQ(bridge::decide_navigation("https://example.com/", false),
            bridge::NavigationDecision::kDeny);
}

}  // namespace
}  // namespace tandemix::platform
