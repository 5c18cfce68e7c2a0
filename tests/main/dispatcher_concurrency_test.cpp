/*
 * Tests the dispatch layer. A command row is built by `dispatch::command` from a function, a name,
 * a sync or async mode, and the JSON keys read in order into the function's parameters. A row's
 * `read_arguments` checks a payload without running the function, while `invoke` reads and runs
 * it. A reading failure is reported as "invalid args `key` for command `name`: …", with the same
 * text either way. Local rows exercise the readers; the real `command_table` is checked for exact
 * name matching, unique names and argument texts. Further tests cover exceptions turning into
 * rejections, async rows answering from a worker, and the output and logging of `get_environment`.
 */
#include <gtest/gtest.h>

#include <future>
#include <new>
#include <set>
#include <thread>

#include "kit/test_kit.hpp"
#include "logging/logger.hpp"
#include "main/dispatcher.hpp"

namespace tandemix {
namespace {

struct Probe {
  std::string name;
  std::optional<std::string> description;
};

// Echoes `id` back, so a successful read shows the integer that reached the function.
Result<Json> conversation(int64_t id) { return Json{{"id", id}}; }
// Optional parameters become JSON null when unset. The table shows that an absent key and an
// explicit null both read as unset for optional strings.
Result<Json> create(App& app, std::string name, std::optional<std::string> description,
                    std::string category, std::optional<std::string> system_prompt) {
  (void)app;
  return Json{{"name", name},
              {"description", description ? Json(*description) : Json()},
              {"category", category},
              {"systemPrompt", system_prompt ? Json(*system_prompt) : Json()}};
}
// A `Json` parameter takes any value, null included, so only a missing key can reject it.
Result<Json> any_json(std::string op, Json context) {
  return Json{{"op", op}, {"context", context}};
}
// Fails from inside the command, giving a rejection that is not a reading error.
Result<void> failing(int64_t) { return fail("Desk not found"); }
// Returns text that is not UTF-8, which the answer must carry with U+FFFD in its place.
Result<std::string> bad_text() { return std::string("\xff"); }

// A plain global, because a command is bound to a plain function with no captures. It must be set
// before `slow` runs; `slow` then blocks until the future is released.
std::shared_future<void>* g_gate = nullptr;
Result<int64_t> slow(int64_t v) {
  g_gate->wait();
  return v;
}
// Asynchronous, taking one key `v`.
constexpr auto kSlow = dispatch::command<&slow>("slow", dispatch::Mode::kAsync, {"v"});

constexpr auto kGetConversation =
    dispatch::command<&conversation>("get_conversation", dispatch::Mode::kSync, {"id"});
constexpr auto kCreate = dispatch::command<&create>(
    "create_desk", dispatch::Mode::kSync, {"name", "description", "category", "systemPrompt"});
constexpr auto kMagic = dispatch::command<&any_json>(
    "execute_magic_operation", dispatch::Mode::kAsync, {"operationType", "context"});
constexpr auto kFailing = dispatch::command<&failing>("delete_desk", dispatch::Mode::kSync, {"id"});
constexpr auto kBadText = dispatch::command<&bad_text>("bad_text", dispatch::Mode::kSync);

// Shares one static app across all calls, built on first use. The payload must be valid JSON,
// since the parsed optional is dereferenced unchecked. The row is passed to its own `invoke` as
// well as called through it.
dispatch::Answer call(const dispatch::CommandRow& row, std::string_view payload) {
  static testkit::TestApp test_app(testkit::TestApp::loopback_endpoints(), false);
  return row.invoke(test_app.app(), row, *parse_json(payload));
}

TEST(Dispatcher, ArgumentReadingTable) {
  struct Case {
    const dispatch::CommandRow* row;
    const char* payload;
    bool ok;
    const char* expected;  // answer JSON or rejection text
  };
  const Case cases[] = {
      {&kGetConversation, "{}", false,
       "invalid args `id` for command `get_conversation`: command get_conversation missing "
       "required key id"},
      {&kGetConversation, R"({"id":"5"})", false,
       "invalid args `id` for command `get_conversation`: invalid type: string \"5\", expected "
       "i64"},
      {&kGetConversation, R"({"id":5.5})", false,
       "invalid args `id` for command `get_conversation`: invalid type: floating point `5.5`, "
       "expected i64"},
      {&kGetConversation, R"({"id":5,"extra":1})", true, R"({"id":5})"},
      {&kGetConversation, R"({"id":null})", false,
       "invalid args `id` for command `get_conversation`: invalid type: null, expected i64"},
      {&kCreate, R"({"name":"n","category":"c"})", true,
       R"({"name":"n","description":null,"category":"c","systemPrompt":null})"},
      {&kCreate, R"({"name":"n","description":null,"category":"c"})", true,
       R"({"name":"n","description":null,"category":"c","systemPrompt":null})"},
      // Only the first bad key in reading order is reported.
      {&kCreate, R"({"description":5})", false,
       "invalid args `name` for command `create_desk`: command create_desk missing required key "
       "name"},
      {&kCreate, R"({"name":"n","description":5})", false,
       "invalid args `description` for command `create_desk`: invalid type: integer `5`, expected "
       "a string"},
      // Any JSON, null included, but the key must be there.
      {&kMagic, R"({"operationType":"x"})", false,
       "invalid args `context` for command `execute_magic_operation`: command "
       "execute_magic_operation missing "
       "required key context"},
      {&kMagic, R"({"operationType":"x","context":null})", true, R"({"op":"x","context":null})"},
      {&kFailing, R"({"id":1})", false, "Desk not found"},
      // Text that is not UTF-8 is answered with U+FFFD in its place.
      {&kBadText, "{}", true, "\"\xef\xbf\xbd\""},
  };
  // Each case checks the answer, then checks that reading alone agrees with it.
  for (const auto& c : cases) {
    auto answer = call(*c.row, c.payload);
    ASSERT_EQ(bool(answer), c.ok) << c.row->name << " " << c.payload;
    if (c.ok) {
      EXPECT_EQ(*answer, c.expected) << c.payload;
    } else if (c.expected) {
      EXPECT_EQ(answer.error().message(), c.expected) << c.payload;
    }
    // Reading alone, without running the command, rejects with the same
    // text; a command's own failure is not a reading one.
    auto rejection = c.row->read_arguments(*c.row, *parse_json(c.payload));
    // When reading rejects, `invoke` must have failed with exactly that text. When reading passes
    // but `invoke` failed, the failure belongs to the command and must not carry the "invalid
    // args" prefix.
    if (rejection) {
      EXPECT_EQ(answer ? std::string() : answer.error().message(), *rejection) << c.payload;
    } else if (!answer && c.expected) {
      EXPECT_EQ(std::string(c.expected).find("invalid args"), std::string::npos) << c.payload;
    }
  }
}

// An empty object is accepted by rows with no keys, and is otherwise rejected only with a
// missing-key message. Some rows accept it even with keys, which is why the check is conditional.
// An array must give the same result as an empty object.
TEST(Dispatcher, EveryRowReadsItsArgumentsWithoutRunning) {
  for (const auto& row : dispatch::command_table()) {
    ASSERT_NE(row.read_arguments, nullptr) << row.name;
    auto rejection = row.read_arguments(row, Json::object());
    if (row.key_count == 0) {
      EXPECT_FALSE(rejection) << row.name;
    } else if (rejection) {
      EXPECT_NE(rejection->find("missing required key"), std::string::npos) << *rejection;
    }
    // Not an object: every key is absent.
    EXPECT_EQ(row.read_arguments(row, Json::array()), rejection) << row.name;
  }
}

// Lookup is exact: case, a missing letter, extra spaces and the empty name all fail. For an
// unknown name `dispatch` returns false without calling the callback, and `invoke` reports
// "Command … not found".
TEST(Dispatcher, NameMatchIsExact) {
  testkit::TestApp app;
  EXPECT_TRUE(app.invoke("get_environment"));
  for (std::string name :
       {"Get_environment", "get_environmen", "get_environment ", " get_environment",
        "GET_ENVIRONMENT", "create_resource_from_tool_params", ""}) {
    bool called = false;
    EXPECT_FALSE(dispatch::dispatch(app.app(), name, Json::object(), [&](dispatch::Answer) {
      called = true;
    })) << name;
    EXPECT_FALSE(called);
    EXPECT_EQ(app.invoke(name).error().message(), "Command " + name + " not found");
  }
}

// The same exact matching and the same rejection texts hold for rows of the real table. Record
// readers name their struct and its expected element count.
TEST(Dispatcher, RealTableEdgeCases) {
  testkit::TestApp app;
  EXPECT_TRUE(app.invoke("get_desks")) << "a known name is handled";
  for (std::string name : {"Get_desks", "get_desk", "get_desks "}) {
    bool called = false;
    EXPECT_FALSE(dispatch::dispatch(app.app(), name, Json::object(), [&](dispatch::Answer) {
      called = true;
    })) << name;
    EXPECT_FALSE(called) << name;
  }
  struct Case {
    const char* name;
    const char* payload;
    const char* rejection;
  };
  const Case cases[] = {
      {"get_conversation", "{}",
       "invalid args `id` for command `get_conversation`: command get_conversation missing "
       "required key id"},
      {"get_conversation", R"({"id":"5"})",
       "invalid args `id` for command `get_conversation`: invalid type: string \"5\", expected "
       "i64"},
      // Neither deskId nor name: only the first in reading order is reported.
      {"update_desk", R"({"category":"c"})",
       "invalid args `deskId` for command `update_desk`: command update_desk missing required key "
       "deskId"},
      // Asynchronous rows reject from their task with the same texts.
      {"track_analytics_event", R"({"eventName":5})",
       "invalid args `eventName` for command `track_analytics_event`: invalid type: integer `5`, "
       "expected a "
       "string"},
      // Record readers name their struct.
      {"update_desk_positions", R"({"positions":[["desk-1",1,2]]})",
       "invalid args `positions` for command `update_desk_positions`: invalid length 3, expected "
       "struct DeskPosition with 2 elements"},
      {"update_desk_positions", R"({"positions":["desk-1"]})",
       "invalid args `positions` for command `update_desk_positions`: invalid type: string "
       "\"desk-1\", expected struct DeskPosition"},
      {"save_chat_message_item", R"({"item":[1,2,3,4]})",
       "invalid args `item` for command `save_chat_message_item`: invalid length 4, expected "
       "struct ChatMessageItem with 17 or 18 elements"},
      {"save_chat_message_item", R"({"item":7})",
       "invalid args `item` for command `save_chat_message_item`: invalid type: integer `7`, "
       "expected struct ChatMessageItem"},
  };
  for (const auto& c : cases) {
    auto answer = app.invoke_text(c.name, c.payload);
    ASSERT_FALSE(answer) << c.name << " " << c.payload;
    EXPECT_EQ(answer.error().message(), c.rejection);
  }
}

// `dispatch` returns true at once, and the missing-key rejection arrives from another thread. That
// shows an async row reads its arguments inside the task, not before spawning it.
TEST(Dispatcher, AsyncRowsAnswerFromTheirTask) {
  testkit::TestApp app;
  std::promise<std::pair<dispatch::Answer, std::thread::id>> answered;
  bool handled = dispatch::dispatch(
      app.app(), "track_analytics_event", Json::object(), [&](dispatch::Answer a) {
        answered.set_value({std::move(a), std::this_thread::get_id()});
      });
  ASSERT_TRUE(handled);
  auto [answer, thread] = answered.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id()) << "arguments are read inside the task";
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "invalid args `eventName` for command `track_analytics_event`: command "
            "track_analytics_event missing "
            "required key eventName");
}

// Converting a JSON string to an integer throws, and the test expects `run_row` to catch this and
// reject with the JSON library's "type must be number" text. A number passes and is answered as
// the JSON text `3`.
Result<int64_t> throwing(Json value) { return value.get<int64_t>(); }
constexpr auto kThrowing =
    dispatch::command<&throwing>("throwing", dispatch::Mode::kSync, {"value"});

TEST(Dispatcher, AnEscapingExceptionBecomesARejection) {
  testkit::TestApp app;
  auto answer = dispatch::run_row(app.app(), kThrowing, Json{{"value", "text"}});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("type must be number"), std::string::npos)
      << answer.error().message();
  EXPECT_EQ(*dispatch::run_row(app.app(), kThrowing, Json{{"value", 3}}), "3");
}

// A `std::bad_alloc` escaping a command is reported as "Out of memory" instead of its own `what()`
// text.
Result<int64_t> exhausting() { throw std::bad_alloc(); }
constexpr auto kExhausting = dispatch::command<&exhausting>("exhausting", dispatch::Mode::kSync);

TEST(Dispatcher, AnAllocationFailureIsOutOfMemory) {
  testkit::TestApp app;
  auto answer = dispatch::run_row(app.app(), kExhausting, Json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Out of memory");
}

// Names are unique, `find_command` returns the very row in the table, and no row declares an empty
// key.
TEST(Dispatcher, TableNamesAreUniqueAndRowsConsistent) {
  std::set<std::string_view> names;
  for (const auto& row : dispatch::command_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_EQ(dispatch::find_command(row.name), &row);
    for (size_t i = 0; i < row.key_count; ++i) EXPECT_FALSE(row.keys[i].empty()) << row.name;
  }
}

// The application wrote the configuration line at start-up; the page's
// call repeats it once, at Debug (the page asks often).
TEST(Dispatcher, GetEnvironmentAnswersKeysInOrderAndLogsOnce) {
  // The filter is opened to Debug for the config target before the call and reset from the
  // environment afterwards. Without this, the Debug record would not be captured. The answer must
  // keep the key order `backend_url`, `web_app_url`, `environment`, and the config line must
  // appear exactly once, at Debug.
  testkit::TestApp app;
  logging::set_filter(logging::Filter::parse("quillmar_tandemix::config=debug"));
  testkit::LogCapture logs;
  auto answer = app.invoke("get_environment");
  logging::init_from_env();
  ASSERT_TRUE(answer);
  auto json = *parse_json(*answer);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"backend_url", "web_app_url", "environment"}));
  EXPECT_EQ(json["environment"], "production");
  EXPECT_EQ(logs.count("🔧 [CONFIG] Environment: production, Backend: "), 1u);
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("🔧 [CONFIG]")) {
      EXPECT_EQ(record.level, logging::Level::kDebug);
    }
  }
}

// A spawned task runs `slow`, which waits on the gate. The synchronous call must complete while
// that task is still blocked; once the gate is released, the async answer arrives as `7`.
TEST(Dispatcher, AsyncCommandsDoNotBlockTheCaller) {
  testkit::TestApp app;
  std::promise<void> release;
  auto released = release.get_future().share();
  g_gate = &released;
  std::promise<dispatch::Answer> answer;
  // Async rows answer from a worker; the caller returns at once.
  app.app().tasks().spawn([&] {
    answer.set_value(kSlow.invoke(app.app(), kSlow, Json{{"v", 7}}));
  });
  EXPECT_TRUE(app.invoke("get_environment"));  // a sync call goes through meanwhile
  release.set_value();
  EXPECT_EQ(*answer.get_future().get(), "7");
}

}  // namespace
}  // namespace tandemix
