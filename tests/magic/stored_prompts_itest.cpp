// The prompts built from a stored conversation (dashboard and workflow
// extraction) against a real database file.
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "kit/test_kit.hpp"
#include "magic/prompts.hpp"

namespace tandemix::magic {
namespace {

using nlohmann::json;

// Every test gets a fresh app database holding desk-1 and one conversation. The items below use
// conversation_id 1, so they assume that conversation is the first row.
class StoredPromptTest : public ::testing::Test {
 protected:
  StoredPromptTest() {
    exec(
        "INSERT INTO desks (id, name, category, integrations) VALUES ('desk-1', 'D', 'Work', "
        "'[]')");
    exec("INSERT INTO conversations (user_id, desk_id) VALUES (1, 'desk-1')");
  }
  std::filesystem::path db_path() { return db::get_db_path(m_app.app()); }
  // Each call opens a connection from the app. An ASSERT inside this void helper ends only the
  // helper, so the test keeps going after a failed statement.
  void exec(const std::string& sql, db::Params params = {}) {
    auto conn = db::get_connection(m_app.app());
    ASSERT_TRUE(conn);
    auto done = conn->execute(sql, params);
    ASSERT_TRUE(done) << done.error().message();
  }
  // One stored item; absent optionals are NULL.
  void item(std::string type, std::optional<int> round, int sequence,
            std::optional<std::string> content, std::optional<std::string> tool = std::nullopt,
            std::optional<std::string> parameters = std::nullopt,
            std::optional<std::string> result = std::nullopt,
            std::optional<std::string> error = std::nullopt) {
    exec(
        "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
        "round_number, content, tool_name, parameters, result, error) VALUES (?1, 1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9)",
        {"item-" + std::to_string(m_next++), type, sequence, round, content, tool, parameters,
         result, error});
  }
  Result<std::string> build(std::string_view operation, const json& context) {
    return build_prompt(operation, context, db_path());
  }

  testkit::TestApp m_app;
  int m_next = 1;
};

std::string dashboard(std::string_view requests, std::string_view results) {
  return "Create a data visualization dashboard from these tool execution results.\n\nUSER DATA "
         "REQUESTS:\n" +
         std::string(requests) + "\n\nTOOL EXECUTION RESULTS:\n" + std::string(results) +
         "\n\nINSTRUCTIONS:\n1. Extract the actual data from the tool results (the 'data' "
         "field)\n2. Identify key metrics, values, and data points\n3. Organize data according to "
         "user's requests\n4. Create interactive dashboard components with tool references\n5. "
         "Use the special formatting patterns (METRICS_START, TABLE_START, TOOL_REF, etc.)\n6. Add "
         "refresh capabilities and filter options where appropriate\n7. Focus ONLY on the data "
         "retrieved, not the conversation mechanics\n\nCreate a clean, data-rich dashboard that "
         "makes the retrieved information easily accessible and explorable.";
}

// Among user items, "SHOW me the sales" and the round-less "our target list" become data requests,
// while "hello there" does not. A tool result is kept only when it has a result and no error.
// Assistant and system items add nothing.
TEST_F(StoredPromptTest, DashboardTakesDataRequestsAndSuccessfulResults) {
  item("user", 1, 1, "SHOW me the sales");
  item("user", 1, 2, "hello there");
  item("assistant", 1, 3, "Here they come");
  item("tool_execution", 1, 4, std::nullopt, "sales_get", R"({"month":"may","b":1})",
       R"({"total": 10})");
  item("tool_execution", 1, 5, std::nullopt, "notes", std::nullopt, "plain text");
  item("tool_execution", 1, 6, std::nullopt, "broken", "{}", R"({"x":1})", "boom");
  item("tool_execution", 1, 7, std::nullopt, "no_result", "{}");
  item("system", 1, 8, "error text");
  // No round: before every numbered round.
  item("user", std::nullopt, 9, "our target list");

  // The round-less request comes first. A result that is not JSON is wrapped as {"raw": ...},
  // missing parameters become {}, and keys print sorted.
  auto built = build("PreviewAsDash", {{"conversationId", 1}});
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(*built,
            dashboard("[\n  {\n    \"request\": \"our target list\",\n    \"type\": "
                      "\"data_request\"\n  },\n  {\n    \"request\": \"SHOW me the sales\",\n    "
                      "\"type\": \"data_request\"\n  }\n]",
                      "[\n  {\n    \"data\": {\n      \"total\": 10\n    },\n    \"parameters\": "
                      "{\n      \"b\": 1,\n      \"month\": \"may\"\n    },\n    \"tool\": "
                      "\"sales_get\"\n  },\n  {\n    \"data\": {\n      \"raw\": \"plain text\"\n "
                      "   },\n    \"parameters\": {},\n    \"tool\": \"notes\"\n  }\n]"));

  // A conversation with no items is not an error: both sections become "[]".
  auto empty = build("PreviewAsDash", {{"conversationId", 4242}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, dashboard("[]", "[]"));
}

// User and assistant items are kept only with content. A tool item is kept only with a name and no
// error; its result is left out, and parameters that are not JSON become {}. System items are
// dropped.
TEST_F(StoredPromptTest, WorkflowPromptIsTheSameForBothOperations) {
  item("user", 1, 1, "Find my notes");
  item("assistant", 1, 2, "Searching");
  item("assistant", 1, 3, std::nullopt);
  item("tool_execution", 1, 4, std::nullopt, "search", R"({"q":"notes"})", R"({"hits":2})");
  item("tool_execution", 1, 5, std::nullopt, "search", "not json", std::nullopt);
  item("tool_execution", 1, 6, std::nullopt, "search", R"({"q":"x"})", std::nullopt, "failed");
  item("tool_execution", 1, 7, std::nullopt, std::nullopt, R"({"q":"y"})");
  item("system", 1, 8, "a system note");

  const std::string expected =
      "Analyze this conversation and extract the workflow as a reusable prompt:\n\n[\n  {\n    "
      "\"content\": \"Find my notes\",\n    \"type\": \"user\"\n  },\n  {\n    \"content\": "
      "\"Searching\",\n    \"type\": \"assistant\"\n  },\n  {\n    \"name\": \"search\",\n    "
      "\"parameters\": {\n      \"q\": \"notes\"\n    },\n    \"type\": \"tool\"\n  },\n  {\n    "
      "\"name\": \"search\",\n    \"parameters\": {},\n    \"type\": \"tool\"\n  }\n]";
  for (const char* operation : {"ConversationToPrompt", "ConversationToComponents"}) {
    SCOPED_TRACE(operation);
    auto built = build(operation, {{"conversationId", 1}});
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(*built, expected);
  }
  // Conversation 77 has no items, so the list after the heading is "[]".
  auto empty = build("ConversationToPrompt", {{"conversationId", 77}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            "Analyze this conversation and extract the workflow as a reusable prompt:\n\n[]");
}

TEST_F(StoredPromptTest, DatabaseFailuresNameTheirStep) {
  // A row whose content is not text fails the whole read.
  item("user", 1, 1, "fine");
  // The content column gets a blob literal, not text, so reading this row fails.
  exec(
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, content) "
      "VALUES ('bad', 1, 'user', 2, x'41')");
  for (const char* operation : {"PreviewAsDash", "ConversationToPrompt"}) {
    SCOPED_TRACE(operation);
    auto built = build(operation, {{"conversationId", 1}});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message().rfind("Failed to collect conversation items: ", 0), 0u)
        << built.error().message();
  }

  // A database without the table.
  testkit::TempDir empty_dir;
  for (const char* operation : {"PreviewAsDash", "ConversationToComponents"}) {
    SCOPED_TRACE(operation);
    auto built = build_prompt(operation, {{"conversationId", 1}}, empty_dir.path() / "x.db");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "Failed to prepare query: no such table: chat_message_items");
  }
}

}  // namespace
}  // namespace tandemix::magic
