/*
 * Drives the track_analytics_event command and the native tracking helpers against an in-process
 * HTTP collector, and checks the exact JSON each event puts on the wire. It also checks the pure
 * rules (tool-name split, error categories, file-size rounding, locale, session id) without a
 * network. The AnalyticsTest fixture points the app's analytics endpoints at one shared
 * FakeHttpServer. In SetUp it records how many requests that server had already seen, so
 * requests() returns only this test's traffic after drain_analytics() has flushed the background
 * sender. events_sent() and props_of() build on requests(), so they must run after the commands
 * under test, and each call drains and re-reads again.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <future>
#include <map>
#include <regex>
#include <set>

#include "commands/analytics.hpp"
#include "kit/fake_http_server.hpp"
#include "support/time.hpp"
#include "workspace/workspace_fixture.hpp"

namespace tandemix::testkit {
namespace {

// API key handed to the fixture's app. The first test checks it arrives unchanged in the App-Key
// header, and with this key the events go to the /us path of the collector.
constexpr const char* kKey = "K-US-0123456789";

// Collects the keys in the order the Json type iterates them, so comparing against a vector pins
// that order as well as the key set.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Hardware name reported by uname(), the value the sender must put in arch, both in systemProps
// and in the user_logged_in props.
std::string machine() {
  struct utsname info {};
  ::uname(&info);
  return info.machine;
}

// A loopback collector that answers every event with the status the test
// sets (200 by default).
class AnalyticsTest : public WorkspaceTest {
 protected:
  // The collector must exist before the base fixture is built, because the endpoints handed to
  // WorkspaceTest already carry its URLs.
  AnalyticsTest() : WorkspaceTest(endpoints_for(server())) {}

  // Function-local static, so one collector serves every test in the binary and its request log
  // keeps growing across tests; m_base is what lets each test see only its own requests.
  static FakeHttpServer& server() {
    static FakeHttpServer collector;
    return collector;
  }
  // Copies the loopback endpoints and sends analytics to the collector's /us and /eu prefixes. The
  // environment and backend values set here are the ones the systemProps and user_logged_in
  // assertions compare against.
  static EndpointSet endpoints_for(FakeHttpServer& s) {
    EndpointSet e = TestApp::loopback_endpoints();
    e.analytics_us_url = s.url("/us");
    e.analytics_eu_url = s.url("/eu");
    e.analytics_api_key = kKey;
    e.environment = "test-env";
    e.backend_url = "http://127.0.0.1:9/graphql";
    return e;
  }
  // Re-registers the default 200 handler in every test, because some tests replace it on the
  // shared server. The request count must be taken before any command of the test runs, or the
  // test's own events would be skipped.
  void SetUp() override {
    m_base = server().request_count();
    server().on("POST", "/us/api/v0/events",
                [](const RecordedRequest&) { return CannedResponse::text(200, ""); });
  }
  // Drains the sender first so every queued event has reached the collector, then drops the
  // requests older than m_base. Example: if earlier tests left 7 requests and this one sent 2, the
  // server holds 9 and the slice starts at index 7.
  std::vector<RecordedRequest> requests() {
    drain_analytics();
    auto all = server().requests();
    return std::vector<RecordedRequest>(all.begin() + static_cast<long>(m_base), all.end());
  }
  // The one event of each request.
  std::vector<Json> events_sent() {
    std::vector<Json> out;
    for (const auto& r : requests()) {
      // The body must parse as JSON; each POST is expected to hold a single-element array, and the
      // raw body is printed when it does not.
      Json body = *parse_json(r.body);
      EXPECT_TRUE(body.is_array() && body.size() == 1) << r.body;
      out.push_back(body[0]);
    }
    return out;
  }
  // Returns the props of the first event with the given name. When none was sent it records a
  // failure and returns an empty Json, so the caller's comparison fails as well.
  Json props_of(std::string_view event_name) {
    for (const auto& e : events_sent())
      if (e["eventName"] == event_name) return e["props"];
    ADD_FAILURE() << "no event " << event_name;
    return Json();
  }
  // Collector request count at SetUp; requests() skips this many entries.
  size_t m_base = 0;
};

// Checks the whole wire form of one event: a null answer, one POST with JSON content type and the
// key header, compact serialisation, five top-level keys in a fixed order, and systemProps filled
// from the fixture's endpoints and the build.
TEST_F(AnalyticsTest, CommandAnswersNullAndPostsOneEventInTheWireForm) {
  EXPECT_TRUE(ok("track_analytics_event", {{"eventName", "screen_viewed"}}).is_null());
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& request = sent[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/us/api/v0/events");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("App-Key"), kKey);
  // Compact JSON: no blank outside strings.
  EXPECT_EQ(request.body.find(": "), std::string::npos);

  Json body = *parse_json(request.body);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 1u);
  const Json& event = body[0];
  // Key order is part of the expected form, not just the key set.
  EXPECT_EQ(keys_of(event), (std::vector<std::string>{"timestamp", "sessionId", "eventName",
                                                      "systemProps", "props"}));
  EXPECT_EQ(event["eventName"], "screen_viewed");
  // Without a properties argument the event still carries props, as an empty object rather than
  // null.
  EXPECT_EQ(event["props"], Json::object());

  const std::string timestamp = event["timestamp"];
  // UTC stamp with a literal +00:00 offset and 0, 3, 6 or 9 fractional digits; a value ending
  // .123456+00:00 matches, one ending in Z does not.
  EXPECT_TRUE(std::regex_match(
      timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << timestamp;
  // Beyond the pattern, the stamp must also parse as a real RFC 3339 time.
  EXPECT_TRUE(parse_rfc3339(timestamp));

  const Json& system = event["systemProps"];
  EXPECT_EQ(keys_of(system), (std::vector<std::string>{"locale", "osName", "osVersion", "isDebug",
                                                       "appVersion", "sdkVersion", "environment",
                                                       "backendUrl", "arch", "buildMode"}));
  EXPECT_EQ(system["osName"], "linux");
  // The OS version differs per machine, so only non-emptiness is checked.
  EXPECT_FALSE(system["osVersion"].get<std::string>().empty());
  // isDebug false goes together with buildMode release below: the tests expect the release form of
  // these two entries.
  EXPECT_EQ(system["isDebug"], false);
  EXPECT_EQ(system["appVersion"], "0.7.1");
  EXPECT_EQ(system["sdkVersion"], "quillmar-tandemix@0.7.1");
  EXPECT_EQ(system["environment"], "test-env");
  EXPECT_EQ(system["backendUrl"], "http://127.0.0.1:9/graphql");
  EXPECT_EQ(system["arch"], machine());
  EXPECT_EQ(system["buildMode"], "release");
}

// The handler blocks on a shared future until the test ends. If the command waited for the HTTP
// reply, ok() would hang, so a null answer here shows the send happens away from the command.
TEST_F(AnalyticsTest, TheCommandDoesNotWaitForTheCollector) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  server().on("POST", "/us/api/v0/events", [gate](const RecordedRequest&) {
    gate.wait();
    return CannedResponse::text(200, "");
  });
  // Releases the handler from its destructor, so the collector thread is unblocked even when an
  // assertion leaves the test early.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } releaser{release};
  // Answered while the collector still holds the request.
  EXPECT_TRUE(ok("track_analytics_event", {{"eventName", "held"}}).is_null());
  // Still requires the request to reach the collector within 20 seconds, so the event was sent and
  // not dropped.
  EXPECT_TRUE(server().wait_for_requests(m_base + 1, std::chrono::seconds(20)));
}

// For user_logged_in the sender adds arch, backend_url, build_mode and environment from the
// machine and endpoints. The caller's own arch value x is overwritten, while other caller keys
// such as method are kept.
TEST_F(AnalyticsTest, UserLoggedInGetsTheBuildEntriesOverridingTheCallers) {
  ok("track_analytics_event",
     {{"eventName", "user_logged_in"}, {"properties", {{"method", "email"}, {"arch", "x"}}}});
  EXPECT_EQ(props_of("user_logged_in"), (Json{{"arch", machine()},
                                              {"backend_url", "http://127.0.0.1:9/graphql"},
                                              {"build_mode", "release"},
                                              {"environment", "test-env"},
                                              {"method", "email"}}));
}

// The extra entries are added only for the exact name: a capital letter, a trailing space or a
// prefix leaves the caller's props, including arch x, as given.
TEST_F(AnalyticsTest, NearMissesOfUserLoggedInAreSentAsGiven) {
  for (const char* name : {"User_logged_in", "user_logged_in ", "user_logged"})
    ok("track_analytics_event", {{"eventName", name}, {"properties", {{"arch", "x"}}}});
  auto events = events_sent();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e["props"], (Json{{"arch", "x"}})) << e["eventName"];
}

// Argument checking happens before anything is queued. An array for properties and a missing
// eventName are both rejected with the exact messages below, while a null properties value is
// accepted and sent as an empty object, so only that last call reaches the collector.
TEST_F(AnalyticsTest, PropertiesThatAreNotAnObjectAreRefusedAndNothingIsSent) {
  std::string e =
      err("track_analytics_event", {{"eventName", "x"}, {"properties", Json::array({1})}});
  EXPECT_EQ(e,
            "invalid args `properties` for command `track_analytics_event`: invalid type: "
            "sequence, expected a map");
  e = err("track_analytics_event", {{"properties", Json::object()}});
  EXPECT_EQ(e,
            "invalid args `eventName` for command `track_analytics_event`: command "
            "track_analytics_event missing "
            "required key eventName");
  ok("track_analytics_event", {{"eventName", "null props"}, {"properties", nullptr}});
  auto events = events_sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["props"], Json::object());
}

// The session id is fixed once per process: both events carry the same one, and
// commands::analytics_session_id() returns it too.
TEST_F(AnalyticsTest, EventsOfOneProcessShareOneSessionId) {
  int64_t before = now_unix_seconds();
  ok("track_analytics_event", {{"eventName", "one"}});
  ok("track_analytics_event", {{"eventName", "two"}});
  auto events = events_sent();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["sessionId"], events[1]["sessionId"]);
  const std::string id = events[0]["sessionId"];
  // At least nine digits: a seconds count of at least one digit followed by the eight random ones.
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9]{9,}"))) << id;
  // Seconds of the first event of the process, then 8 random digits.
  int64_t seconds = std::stoll(id.substr(0, id.size() - 8));
  EXPECT_LE(seconds, now_unix_seconds());
  // The window reaches back a day because the id may have been made by an earlier test in the same
  // process, not by this one.
  EXPECT_GT(seconds, before - 24 * 3600);
  EXPECT_EQ(commands::analytics_session_id(), id);
}

// A 500 reply is logged once, at warn level under the analytics module's target, with the status
// line. It is not reported as a transport error, and the command itself still succeeds.
TEST_F(AnalyticsTest, ANonSuccessStatusIsOneWarningAndNoError) {
  server().on("POST", "/us/api/v0/events",
              [](const RecordedRequest&) { return CannedResponse::text(500, "boom"); });
  LogCapture logs;
  ok("track_analytics_event", {{"eventName", "x"}});
  // Waits for the send so the warning has been logged before the lines are counted.
  drain_analytics();
  EXPECT_EQ(logs.count("⚠️ Analytics event failed: 500 Internal Server Error"), 1u);
  EXPECT_EQ(logs.count("Analytics error"), 0u);
  for (const auto& r : logs.records())
    if (r.message.find("Analytics event failed") != std::string::npos) {
      EXPECT_EQ(r.level, logging::Level::kWarn);
      EXPECT_EQ(r.target, "quillmar_tandemix::commands::analytics");
    }
}

// get_system_props reads LC_ALL: the language_territory part is kept with a hyphen, the encoding
// after a dot and the modifier after @ are dropped, and C or POSIX map to en-US.
TEST_F(AnalyticsTest, LocaleComesFromTheEnvironment) {
  struct Case {
    const char* lc_all;
    const char* expected;
  };
  const Case cases[] = {{"de_DE.UTF-8", "de-DE"},
                        {"pt_BR", "pt-BR"},
                        {"sr_RS@latin", "sr-RS"},
                        {"C", "en-US"},
                        {"POSIX", "en-US"}};
  // Saves LC_ALL so later tests see the original environment; the text is copied because a later
  // setenv may overwrite the string getenv returned.
  const char* saved = std::getenv("LC_ALL");
  std::string saved_value = saved ? saved : "";
  for (const auto& c : cases) {
    ::setenv("LC_ALL", c.lc_all, 1);
    EXPECT_EQ(commands::get_system_props(app().endpoints()).locale, c.expected) << c.lc_all;
  }
  // Restores the variable exactly: it is set back if it existed and removed if it did not.
  if (saved)
    ::setenv("LC_ALL", saved_value.c_str(), 1);
  else
    ::unsetenv("LC_ALL");
}

// Events from commands on a desk carry the desk's category as workspace_type. A prompt with two
// variables reports has_variables true and variable_count 2, whatever their required flags.
TEST_F(AnalyticsTest, ConversationAndPromptEventsCarryTheDeskCategory) {
  sign_in();
  std::string desk = create_desk("W", "Work");
  create_conversation(desk);
  ok("create_prompt",
     {{"request",
       {{"deskId", desk}, {"title", "t"}, {"content", "c"}, {"variables", Json::array()}}}});
  ok("create_prompt", {{"request",
                        {{"deskId", desk},
                         {"title", "v"},
                         {"content", "{{a}} {{b}}"},
                         {"variables", Json::array({{{"name", "a"}, {"required", true}},
                                                    {{"name", "b"}, {"required", false}}})}}}});

  std::vector<Json> prompts;
  for (const auto& e : events_sent())
    if (e["eventName"] == "prompt_created") prompts.push_back(e["props"]);
  ASSERT_EQ(prompts.size(), 2u);
  // Sent from separate tasks: either order.
  if (prompts[0]["variable_count"] != 0) std::swap(prompts[0], prompts[1]);
  EXPECT_EQ(prompts[0],
            (Json{{"has_variables", false}, {"variable_count", 0}, {"workspace_type", "Work"}}));
  EXPECT_EQ(prompts[1],
            (Json{{"has_variables", true}, {"variable_count", 2}, {"workspace_type", "Work"}}));
  // The first conversation on a desk is flagged is_first_conversation.
  EXPECT_EQ(props_of("conversation_created"),
            (Json{{"is_first_conversation", true}, {"workspace_type", "Work"}}));
}

// Calls each native helper directly and checks the props it derives rather than passes through,
// such as fixed defaults, rounded sizes, split tool names and error categories.
TEST_F(AnalyticsTest, NativeEventHelpersSendTheirProperties) {
  std::string desk = create_desk("M", "Marketing");
  commands::track_mcp_server_connected(app(), "files", 12);
  commands::track_mcp_server_added(app(), "remote", "http-streamable", "Work");
  commands::track_mcp_server_added(app(), "local", "sse", "Work");
  // 1536 bytes is 1.5 KB and rounds up to 2; with no type given, the event reports file_type
  // unknown and source local.
  commands::track_file_attached(app(), std::nullopt, 1536 / 1024.0);
  commands::track_credential_stored(app(), "anthropic");
  // The helper splits read_file into server read and tool file; the success event keeps
  // workspace_type, which the failure event below does not carry.
  commands::track_tool_execution(app(), "read_file", true, 37, std::nullopt, "Work");
  // A name with two underscores is not split, and the error text is reduced to its category.
  commands::track_tool_execution(app(), "list_all_files", false, 5, std::string("request timeout"),
                                 "Work");
  commands::track_magic_operation_used(app(), "conversation_title", desk);

  std::multimap<std::string, Json> got;
  for (const auto& e : events_sent()) got.emplace(e["eventName"], e["props"]);
  // Looks up one event by name and fails when it appears zero or several times. When it is absent
  // it returns an empty Json, so the following comparison also fails.
  auto one = [&](const std::string& name) {
    EXPECT_EQ(got.count(name), 1u) << name;
    return got.find(name) == got.end() ? Json() : got.find(name)->second;
  };
  EXPECT_EQ(one("mcp_server_connected"),
            (Json{{"connection_time_ms", 0}, {"server_name", "files"}, {"tool_count", 12}}));
  EXPECT_EQ(one("file_attached"),
            (Json{{"file_size_kb", 2}, {"file_type", "unknown"}, {"source", "local"}}));
  EXPECT_EQ(one("credential_stored"),
            (Json{{"provider", "anthropic"}, {"vault_method", "manual"}}));
  EXPECT_EQ(one("tool_executed"), (Json{{"execution_time_ms", 37},
                                        {"server_name", "read"},
                                        {"tool_name", "file"},
                                        {"workspace_type", "Work"}}));
  EXPECT_EQ(one("tool_execution_failed"), (Json{{"error_category", "timeout"},
                                                {"server_name", "unknown"},
                                                {"tool_name", "list_all_files"}}));
  // The desk id passed in is resolved to that desk's category, Marketing.
  EXPECT_EQ(one("magic_operation_used"), (Json{{"operation_type", "conversation_title"},
                                               {"success", true},
                                               {"workspace_type", "Marketing"}}));
  std::set<std::string> transports;
  for (auto [it, end] = got.equal_range("mcp_server_added"); it != end; ++it)
    transports.insert(it->second["transport_type"].get<std::string>());
  // sse is reported as stdio, while http-streamable is passed through unchanged.
  EXPECT_EQ(transports, (std::set<std::string>{"http-streamable", "stdio"}));
}

// When no desk row matches the id, or the database file cannot be opened, workspace_type falls
// back to Personal. workspace_type_for_desk accepts either an open connection or a file path.
TEST_F(AnalyticsTest, AVanishedDeskReadsAsPersonal) {
  commands::track_prompt_created(app(), "desk-gone", 1);
  EXPECT_EQ(props_of("prompt_created")["workspace_type"], "Personal");
  auto c = conn();
  EXPECT_EQ(commands::workspace_type_for_desk(c, "desk-gone"), "Personal");
  EXPECT_EQ(commands::workspace_type_for_desk(test_app().data_dir() / "missing-dir" / "x.db",
                                              "desk-gone"),
            "Personal");
}

// ----- rules without the network -----

TEST(AnalyticsRules, ToolNameSplit) {
  // A name is split only when it holds exactly one underscore: server before it, tool after. No
  // underscore or more than one gives server unknown with the whole name as tool, and a leading
  // underscore gives an empty server.
  struct Case {
    const char* name;
    const char* server;
    const char* tool;
  };
  const Case cases[] = {{"read_file", "read", "file"},
                        {"search", "unknown", "search"},
                        {"list_all_files", "unknown", "list_all_files"},
                        {"_x", "", "x"}};
  for (const auto& c : cases) {
    auto parts = commands::split_tool_name(c.name);
    EXPECT_EQ(parts.server_name, c.server) << c.name;
    EXPECT_EQ(parts.tool_name, c.tool) << c.name;
  }
}

// Rules as exercised: a missing error is unknown, and lowercase timeout wins, even over Cancelled.
// Lowercase invalid or missing gives invalid_params, and Cancelled with a capital C gives
// cancelled. Everything else is server_error, including the empty string, other capitalisations
// and timed out.
TEST(AnalyticsRules, ToolErrorCategories) {
  struct Case {
    std::optional<std::string> error;
    const char* category;
  };
  const Case cases[] = {{std::nullopt, "unknown"},
                        {"request timeout", "timeout"},
                        {"Tool execution timed out after 30s", "server_error"},
                        {"invalid input", "invalid_params"},
                        {"missing parameter x", "invalid_params"},
                        {"Invalid arguments", "server_error"},
                        {"Cancelled by user", "cancelled"},
                        {"cancelled", "server_error"},
                        {"timeout while Cancelled", "timeout"},
                        {"", "server_error"}};
  for (const auto& c : cases)
    EXPECT_EQ(commands::tool_error_category(c.error), c.category) << c.error.value_or("<none>");
  // A call that ran out of time is told by its error's kind, whatever the text.
  EXPECT_EQ(commands::tool_error_category("Tool execution timed out after 30 seconds", true),
            "timeout");
  // The timeout flag decides even when there is no error text at all.
  EXPECT_EQ(commands::tool_error_category(std::nullopt, true), "timeout");
}

// Rounds to the nearest whole kilobyte with halves going up, so 1.5 gives 2 and 2.5 gives 3 (not
// round-half-even), and a negative size gives 0.
TEST(AnalyticsRules, FileSizeRoundsHalfAwayFromZero) {
  const std::pair<double, int64_t> cases[] = {
      {1536 / 1024.0, 2}, {500 / 1024.0, 0}, {0.4, 0}, {1.5, 2}, {2.5, 3}, {0.0, 0}, {-1.0, 0}};
  for (const auto& [kb, expected] : cases)
    EXPECT_EQ(commands::round_file_size_kb(kb), expected) << kb;
}

// With the default loopback endpoints the POST fails to connect. The sender then logs one
// Analytics error line naming the event, while the command still succeeds.
TEST(AnalyticsRules, TransportFailureIsLoggedAsAnAnalyticsError) {
  LogCapture logs;
  {
    // Nothing listens on the loopback discard port.
    TestApp app_under_test(TestApp::loopback_endpoints());
    ASSERT_TRUE(app_under_test.invoke("track_analytics_event", Json{{"eventName", "lost"}}));
    // Waits until the sender is idle, so the log line exists before the app is torn down and the
    // capture is read.
    commands::analytics_sender(app_under_test.app())->wait_idle();
  }
  EXPECT_EQ(logs.count("Analytics error for 'lost': Failed to send event: "), 1u);
}

// A key with the EU marker makes the sender use the EU base URL, with the same path suffix and
// header. This test owns a separate collector, so the shared fixture's counts are untouched.
TEST(AnalyticsRules, AnEuKeySendsToTheEuAddress) {
  FakeHttpServer collector;
  collector.on("POST", "/eu/api/v0/events",
               [](const RecordedRequest&) { return CannedResponse::text(200, ""); });
  EndpointSet e = TestApp::loopback_endpoints();
  e.analytics_us_url = collector.url("/us");
  e.analytics_eu_url = collector.url("/eu");
  e.analytics_api_key = "K-EU-0123456789";
  TestApp app_under_test(e);
  ASSERT_TRUE(app_under_test.invoke("track_analytics_event", Json{{"eventName", "eu"}}));
  commands::analytics_sender(app_under_test.app())->wait_idle();
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/eu/api/v0/events");
  EXPECT_EQ(requests[0].header("App-Key"), "K-EU-0123456789");
}

}  // namespace
}  // namespace tandemix::testkit
