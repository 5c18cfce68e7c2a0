/*
 * Runs the desk count commands, the help-desk resource lookup and the database dump through the
 * fixture's dispatcher, against rows written straight to the database with SQL. The two helpers
 * below insert resources and message items directly, so a test can freely set timestamps in mixed
 * formats, availability flags and item types. Each test then checks the answers, the captured log
 * lines or the exact dump text.
 */
#include <gtest/gtest.h>

#include "commands/chat.hpp"
#include "support/time.hpp"
#include "workspace/workspace_fixture.hpp"

namespace tandemix::testkit {
namespace {

class WorkspaceCountsTest : public WorkspaceTest {
 protected:
  // Every resource is of type 'file', and its name repeats the path.
  void add_resource(const std::string& id, const std::string& path,
                    std::optional<std::string> last_accessed, bool available = true) {
    exec(
        "INSERT INTO resources (id, path, name, resource_type, last_accessed, is_available) "
        "VALUES (?1, ?2, ?3, 'file', ?4, ?5)",
        {id, path, path, last_accessed, available});
  }
  // Sequence is always 0, because only the item type matters to the counts checked here.
  void add_item(int64_t conversation, const std::string& id, const std::string& type) {
    exec(
        "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) VALUES "
        "(?1, ?2, ?3, 0)",
        {id, conversation, type});
  }
};

// Bob is added before ann signs in, so conversations made through the command belong to ann. The
// desk count must still take in bob's tool call.
TEST_F(WorkspaceCountsTest, ToolCallsCountCoversEveryUserOfTheDeskOnly) {
  int64_t bob = add_user("bob@example.com");
  sign_in();
  std::string desk = create_desk("D"), other = create_desk("E");
  int64_t mine = create_conversation(desk);
  add_item(mine, "u", "user");
  add_item(mine, "a", "assistant");
  // User and assistant items are not tool calls, so the count is still 0.
  EXPECT_EQ(ok("get_desk_tool_calls_count", {{"deskId", desk}}), 0);

  add_item(mine, "t1", "tool_execution");
  exec("INSERT INTO conversations (user_id, desk_id, title) VALUES (?1, ?2, 'bob')", {bob, desk});
  // MAX(id) picks the conversation just inserted for bob.
  add_item(count("SELECT MAX(id) FROM conversations"), "t2", "tool_execution");
  add_item(create_conversation(other), "t3", "tool_execution");

  // The desk holds t1 from ann and t2 from bob, while t3 sits on the other desk.
  EXPECT_EQ(ok("get_desk_tool_calls_count", {{"deskId", desk}}), 2);
  EXPECT_EQ(ok("get_desk_tool_calls_count", {{"deskId", other}}), 1);
  // An unknown desk answers 0 rather than a rejection, since ok would fail the test on a
  // rejection.
  EXPECT_EQ(ok("get_desk_tool_calls_count", {{"deskId", "desk-none"}}), 0);
}

// Three of the five rows count: the one from now, the one 29 days back in UTC-07:00, and the
// SQLite-style form 2 days back. The row 31 days back is too old, and the row never accessed is
// left out. Neither desk id is ever created, and both still give 3.
TEST_F(WorkspaceCountsTest, ResourcesCountIsTheLast30DaysOfThePoolForAnyDesk) {
  auto now = std::chrono::system_clock::now();
  auto days = [](int n) { return std::chrono::hours(24 * n); };
  add_resource("r-now", "/a", format_rfc3339_local(now));
  // The offset is in seconds: -7 * 3600 = -25200, that is UTC-07:00.
  add_resource("r-29d", "/b", format_rfc3339_offset(now - days(29), -7 * 3600));
  add_resource("r-sqlite-form", "/c", format_sqlite_timestamp(now - days(2)));
  add_resource("r-31d", "/d", format_rfc3339_local(now - days(31)));
  add_resource("r-never", "/e", std::nullopt);
  for (const char* desk : {"desk-any", "desk-other"})
    EXPECT_EQ(ok("get_desk_resources_count", {{"deskId", desk}}), 3) << desk;
}

// The stored path has mixed case while the logs name the file in lower case. So the lookup matches
// the file name regardless of case and directory, and only while the resource is available.
TEST_F(WorkspaceCountsTest, HelpDeskResourceIdIsFoundByFileNameWhenAvailable) {
  LogCapture logs;
  EXPECT_EQ(ok("get_help_desk_resource_ids"), Json::array());
  EXPECT_TRUE(logs.contains(
      "⚠️ Help Desk resource not found: help-desk-knowledge.md - Query returned no rows"));
  EXPECT_TRUE(logs.contains("📚 Returning 0 Help Desk resource IDs"));

  add_resource("doc-id", "/opt/app/help-desk/docs/Help-Desk-Knowledge.MD", std::nullopt, false);
  // The resource is present but unavailable, so there are still no ids.
  EXPECT_EQ(ok("get_help_desk_resource_ids"), Json::array());

  exec("UPDATE resources SET is_available = 1 WHERE id = 'doc-id'");
  // The log is cleared so the checks below see only lines from the next call.
  logs.clear();
  EXPECT_EQ(ok("get_help_desk_resource_ids"), Json::array({"doc-id"}));
  EXPECT_TRUE(logs.contains("📚 Found Help Desk resource: help-desk-knowledge.md -> doc-id"));
  EXPECT_TRUE(logs.contains("📚 Returning 1 Help Desk resource IDs"));
}

TEST_F(WorkspaceCountsTest, DumpOfEmptyTablesIsJustTheHeadings) {
  // Each heading is followed by its rows, with a blank line before the second heading.
  EXPECT_EQ(ok("debug_database_contents"),
            "=== CONVERSATIONS TABLE ===\n\n=== USER_SESSIONS TABLE ===\n");
}

// Conversations are expected in the order 2, 1, 3, which is created_at 10:00, 09:00, 08:00 newest
// first even though the text forms differ. Row 3's NULL title becomes an error line naming column
// index 3. Sessions come out 2 then 1, with tokens cut to their first 8 characters plus an
// ellipsis and is_active shown as true or false.
TEST_F(WorkspaceCountsTest, DumpListsNewestFirstMasksTokensAndReportsBadRows) {
  int64_t ann = add_user("ann@example.com"), bob = add_user("bob@example.com");
  std::string desk = create_desk("D");
  // The doubled quote in 'old it''s' is SQL escaping, and the dump prints it back as a single
  // plain quote.
  exec(
      "INSERT INTO conversations (id, user_id, desk_id, title, created_at, updated_at, "
      "message_count) VALUES "
      "(1, ?1, ?2, 'old it''s', '2025-01-01 09:00:00', '2025-01-01 09:00:00', 2), "
      "(2, ?3, ?2, 'newer', '2025-01-01T10:00:00+00:00', '2025-01-01 11:00:00', 0), "
      "(3, ?1, ?2, NULL, '2025-01-01T08:00:00+00:00', 'u', 0)",
      {ann, desk, bob});
  exec(
      "INSERT INTO user_sessions (id, user_id, session_token, is_active, created_at, "
      "last_accessed) VALUES "
      "(1, ?1, 'abcdefghSECRETTOKEN-1', 1, 'c1', '2025-02-01 00:00:00'), "
      "(2, ?2, 'zyxwvutsSECRETTOKEN-2', 0, 'c2', '2025-03-01T00:00:00+00:00')",
      {ann, bob});

  std::string dump = ok("debug_database_contents");
  const std::string expected =
      "=== CONVERSATIONS TABLE ===\n"
      "  ID: 2, user_id: " +
      std::to_string(bob) + ", desk_id: '" + desk +
      "', title: 'newer', created_at: '2025-01-01T10:00:00+00:00', updated_at: '2025-01-01 "
      "11:00:00', message_count: 0\n"
      "  ID: 1, user_id: " +
      std::to_string(ann) + ", desk_id: '" + desk +
      "', title: 'old it's', created_at: '2025-01-01 09:00:00', updated_at: '2025-01-01 09:00:00', "
      "message_count: 2\n"
      "  ERROR: Invalid column type Null at index: 3, name: title\n"
      "\n=== USER_SESSIONS TABLE ===\n"
      "  ID: 2, user_id: " +
      std::to_string(bob) +
      ", session_token: 'zyxwvuts…', is_active: false, created_at: 'c2', last_accessed: "
      "'2025-03-01T00:00:00+00:00'\n"
      "  ID: 1, user_id: " +
      std::to_string(ann) +
      ", session_token: 'abcdefgh…', is_active: true, created_at: 'c1', last_accessed: '2025-02-01 "
      "00:00:00'\n";
  EXPECT_EQ(dump, expected);
  // No part of either token's tail may appear anywhere in the dump.
  EXPECT_EQ(dump.find("SECRETTOKEN"), std::string::npos);
}

// The unreadable title turns row 1 into an error line from the text conversion, and row 2 still
// prints after it. The newest-first order by created_at is kept.
TEST_F(WorkspaceCountsTest, DumpWritesAnErrorLineForTextThatIsNotUtf8AndGoesOn) {
  int64_t ann = add_user("ann@example.com");
  std::string desk = create_desk("D");
  // Written by another program: a title with a stray byte, and a good row.
  exec(
      "INSERT INTO conversations (id, user_id, desk_id, title, created_at, updated_at, "
      "message_count) VALUES "
      "(1, ?1, ?2, CAST(X'6F6BFF21' AS TEXT), '2025-01-01 09:00:00', '2025-01-01 09:00:00', 0), "
      "(2, ?1, ?2, 'fine', '2025-01-01 08:00:00', '2025-01-01 08:00:00', 1)",
      {ann, desk});

  std::string dump = ok("debug_database_contents");
  EXPECT_EQ(dump,
            "=== CONVERSATIONS TABLE ===\n"
            "  ERROR: Conversion error from type Text at index: 3, invalid utf-8 sequence from "
            "index 2\n"
            "  ID: 2, user_id: " +
                std::to_string(ann) + ", desk_id: '" + desk +
                "', title: 'fine', created_at: '2025-01-01 08:00:00', updated_at: '2025-01-01 "
                "08:00:00', message_count: 1\n"
                "\n=== USER_SESSIONS TABLE ===\n");
}

}  // namespace
}  // namespace tandemix::testkit
