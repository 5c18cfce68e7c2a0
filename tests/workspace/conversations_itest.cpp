/*
 * Integration tests for the conversation commands: creating, listing per desk and user, fetching,
 * renaming and deleting, plus the analytics event sent on creation. Listing and creating need a
 * signed-in user, while get, rename and delete act on any conversation by id. The list is ordered
 * by the instant in updated_at, compared across the RFC 3339 and SQLite timestamp forms; saving an
 * item moves a conversation up, but renaming does not. ConversationEventsTest sends analytics to a
 * fake collector shared by all its tests, so each test counts only what it sent itself.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/chat.hpp"
#include "kit/fake_http_server.hpp"
#include "workspace/workspace_fixture.hpp"

namespace tandemix::testkit {
namespace {

class ConversationsTest : public WorkspaceTest {};

// Collects the conversation ids in the order the answer lists them.
std::vector<int64_t> ids_of(const Json& conversations) {
  std::vector<int64_t> ids;
  for (const auto& c : conversations) ids.push_back(c["id"].get<int64_t>());
  return ids;
}

// No sign_in here, so both user-bound commands refuse before inserting anything.
TEST_F(ConversationsTest, UserBoundCommandsNeedASignedInUser) {
  std::string desk = create_desk("D");
  EXPECT_EQ(err("get_conversations_for_desk", {{"deskId", desk}}), "Not authenticated");
  EXPECT_EQ(err("create_conversation_for_desk", {{"deskId", desk}}), "Not authenticated");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
}

TEST_F(ConversationsTest, CreateAnswersOnlyTheIdOfANewChat) {
  sign_in();
  std::string desk = create_desk("D");
  Json created = ok("create_conversation_for_desk", {{"deskId", desk}});
  ASSERT_EQ(created.size(), 1u);
  int64_t id = created["id"];

  Json conversation = ok("get_conversation", {{"id", id}});
  std::vector<std::string> keys;
  for (auto it = conversation.begin(); it != conversation.end(); ++it) keys.push_back(it.key());
  // The answer has these five keys in this exact order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "deskId", "createdAt", "messageCount"}));
  EXPECT_EQ(conversation["id"], id);
  EXPECT_EQ(conversation["title"], "New Chat");
  EXPECT_EQ(conversation["deskId"], desk);
  EXPECT_EQ(conversation["messageCount"], 0);
  const std::string created_at = conversation["createdAt"];
  ASSERT_GE(created_at.size(), 6u);
  // createdAt is RFC 3339: 'T' at index 10 and a "+00:00" offset at the end.
  EXPECT_EQ(created_at.substr(created_at.size() - 6), "+00:00");
  EXPECT_EQ(created_at[10], 'T');
  // Both stamps hold the same creation text.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM conversations WHERE created_at = updated_at AND id = ?1", {id}),
      1);
}

TEST_F(ConversationsTest, CreateForAnUnknownDeskFailsOnTheForeignKey) {
  sign_in();
  EXPECT_EQ(err("create_conversation_for_desk", {{"deskId", "desk-none"}}),
            "FOREIGN KEY constraint failed");
}

// Another user's conversation in this desk and this user's conversation in another desk must both
// be left out.
TEST_F(ConversationsTest, ListShowsOnlyThisUsersConversationsOfThisDesk) {
  int64_t other_user = add_user("bob@example.com");
  int64_t me = sign_in();
  std::string desk = create_desk("D"), other_desk = create_desk("E");
  int64_t mine = create_conversation(desk);
  create_conversation(other_desk);
  exec("INSERT INTO conversations (user_id, desk_id, title) VALUES (?1, ?2, 'bob')",
       {other_user, desk});

  Json list = ok("get_conversations_for_desk", {{"deskId", desk}});
  EXPECT_EQ(ids_of(list), (std::vector<int64_t>{mine}));
  // An unknown desk lists as empty instead of failing.
  EXPECT_EQ(ok("get_conversations_for_desk", {{"deskId", "desk-none"}}), Json::array());
  (void)me;
}

TEST_F(ConversationsTest, ListOrdersByUpdateInstantAcrossBothStampForms) {
  int64_t me = sign_in();
  std::string desk = create_desk("D");
  struct Row {
    const char* updated_at;
    int64_t id = 0;
  };
  // Two stamp forms and a non-UTC offset, so sorting the text alone would give the wrong order.
  Row rows[] = {
      {"2025-03-01T08:00:00+00:00"},     // RFC 3339, 08:00 UTC
      {"2025-03-01 09:00:00"},           // CURRENT_TIMESTAMP form, 09:00 UTC
      {"2025-03-01T03:30:00.25-05:00"},  // 08:30:00.25 UTC
      {"2025-02-28T23:00:00+00:00"},     // the day before
  };
  for (auto& r : rows) {
    exec(
        "INSERT INTO conversations (user_id, desk_id, title, created_at, updated_at) VALUES (?1, "
        "?2, 't', ?3, ?3)",
        {me, desk, r.updated_at});
    // count answers the query's single integer; here, the id of the row just inserted.
    r.id = count("SELECT MAX(id) FROM conversations");
  }
  LogCapture logs;
  Json list = ok("get_conversations_for_desk", {{"deskId", desk}});
  // Newest instant first: 09:00, then 08:30:00.25 (the -05:00 row), then 08:00, then the day
  // before.
  EXPECT_EQ(ids_of(list), (std::vector<int64_t>{rows[1].id, rows[2].id, rows[0].id, rows[3].id}));
  // The list also logs how many conversations it loaded for the desk.
  EXPECT_TRUE(logs.contains("📂 [DB] Loaded 4 conversations for " + desk));
}

TEST_F(ConversationsTest, StoringAnItemMovesAConversationUpTitleChangeDoesNot) {
  sign_in();
  std::string desk = create_desk("D");
  int64_t first = create_conversation(desk);
  int64_t second = create_conversation(desk);
  // Both creation stamps lie in the past, the first one further.
  exec("UPDATE conversations SET updated_at = '2024-01-01T00:00:00+00:00' WHERE id = ?1", {first});
  exec("UPDATE conversations SET updated_at = '2024-06-01T00:00:00+00:00' WHERE id = ?1", {second});
  EXPECT_EQ(ids_of(ok("get_conversations_for_desk", {{"deskId", desk}})),
            (std::vector<int64_t>{second, first}));

  // Renaming does not touch updated_at, so the order stays as it was.
  ok("update_conversation_title", {{"id", first}, {"title", "Renamed"}});
  EXPECT_EQ(ids_of(ok("get_conversations_for_desk", {{"deskId", desk}})),
            (std::vector<int64_t>{second, first}));

  // Saving an item stamps updated_at with the current time, which puts first ahead of second.
  ok("save_chat_message_item", {{"item", item(first, "a", 1)}});
  EXPECT_EQ(ids_of(ok("get_conversations_for_desk", {{"deskId", desk}})),
            (std::vector<int64_t>{first, second}));
}

TEST_F(ConversationsTest, TitleChangeEmitsTheEventWithTheUnchangedCount) {
  sign_in();
  std::string desk = create_desk("D");
  int64_t id = create_conversation(desk);
  ok("save_chat_message_item", {{"item", item(id, "a", 1)}});
  events().clear();

  // Quotes in the title check the escaping in the event payload.
  EXPECT_TRUE(ok("update_conversation_title", {{"id", id}, {"title", "Trip \"plans\""}}).is_null());
  auto emitted = events().events_named("conversation-updated");
  ASSERT_EQ(emitted.size(), 1u);
  // The exact text fixes the key order conversationId, title, messageCount, with the count left at
  // 1.
  EXPECT_EQ(*dump_json(emitted[0].payload), R"({"conversationId":)" + std::to_string(id) +
                                                R"(,"title":"Trip \"plans\"","messageCount":1})");
  EXPECT_EQ(ok("get_conversation", {{"id", id}})["title"], "Trip \"plans\"");
}

// An unknown id fails with the query's no-rows error and emits nothing.
TEST_F(ConversationsTest, TitleChangeOfAnUnknownIdFailsWithoutEvent) {
  EXPECT_EQ(err("update_conversation_title", {{"id", 999}, {"title", "x"}}),
            "Query returned no rows");
  EXPECT_TRUE(events().events().empty());
}

// The new title is committed before the emit, so it stays even though the command reports the
// failure.
TEST_F(ConversationsTest, TitleChangeEmitFailureIsTheErrorAndTheTitleStays) {
  sign_in();
  int64_t id = create_conversation(create_desk("D"));
  events().set_fail(true);
  EXPECT_EQ(err("update_conversation_title", {{"id", id}, {"title", "Kept"}}),
            "emit failed: no window");
  events().set_fail(false);
  EXPECT_EQ(ok("get_conversation", {{"id", id}})["title"], "Kept");
}

TEST_F(ConversationsTest, GetAndDeleteWorkWithoutSignInOnAnyUsersConversation) {
  int64_t bob = add_user("bob@example.com");
  std::string desk = create_desk("D");
  exec("INSERT INTO conversations (user_id, desk_id, title) VALUES (?1, ?2, 'bob chat')",
       {bob, desk});
  int64_t id = count("SELECT MAX(id) FROM conversations");
  // A child item shows that deleting the conversation removes its items too.
  exec(
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) VALUES ('x', "
      "?1, 'user', 0)",
      {id});

  EXPECT_EQ(ok("get_conversation", {{"id", id}})["title"], "bob chat");
  EXPECT_TRUE(ok("update_conversation_title", {{"id", id}, {"title", "t"}}).is_null());
  EXPECT_TRUE(ok("delete_conversation", {{"id", id}}).is_null());
  EXPECT_EQ(ok("load_chat_message_items", {{"conversationId", id}}), Json::array());
  // After deletion, get fails, while a second delete of the same id still succeeds.
  EXPECT_EQ(err("get_conversation", {{"id", id}}), "Conversation not found");
  EXPECT_TRUE(ok("delete_conversation", {{"id", id}}).is_null());
}

// A NULL title fails the row reader at column 1 instead of coming back as null.
TEST_F(ConversationsTest, GetFailsWithTheTypeErrorOnANullTitle) {
  std::string desk = create_desk("D");
  exec("INSERT INTO conversations (user_id, desk_id, title) VALUES (1, ?1, NULL)", {desk});
  int64_t id = count("SELECT MAX(id) FROM conversations");
  EXPECT_EQ(err("get_conversation", {{"id", id}}),
            "Invalid column type Null at index: 1, name: title");
}

// A missing id and an id sent as the string "5" are both refused; the string is not turned into a
// number.
TEST_F(ConversationsTest, ArgumentsAreReadStrictly) {
  EXPECT_EQ(err("get_conversation", Json::object()),
            "invalid args `id` for command `get_conversation`: command get_conversation missing "
            "required key id");
  std::string e = err("get_conversation", {{"id", "5"}});
  EXPECT_EQ(
      e.rfind("invalid args `id` for command `get_conversation`: invalid type: string \"5\"", 0),
      0u)
      << e;
}

// "conversation_created" goes to the collector with the desk's category and
// whether the user had no conversation before, in any desk.
class ConversationEventsTest : public WorkspaceTest {
 protected:
  // The base fixture is built with analytics endpoints that point at the fake collector.
  ConversationEventsTest() : WorkspaceTest(endpoints_for(collector())) {}

  // A function-local static: one server, made on first use, serves every test of this fixture, so
  // its requests pile up across tests.
  static FakeHttpServer& collector() {
    static FakeHttpServer server;
    return server;
  }
  // Answers 200 to event posts and points the US analytics URL and key at this server.
  static EndpointSet endpoints_for(FakeHttpServer& server) {
    server.on("POST", "/api/v0/events",
              [](const RecordedRequest&) { return CannedResponse::text(200, "ok"); });
    EndpointSet e = TestApp::loopback_endpoints();
    e.analytics_us_url = server.base_url();
    e.analytics_api_key = "K-US-0123456789";
    return e;
  }
  // Drains pending analytics first so sends still in flight have reached the collector; each body
  // is read as an array whose first entry holds the name and props.
  std::vector<Json> sent(std::string_view event_name) {
    drain_analytics();
    std::vector<Json> out;
    for (const auto& r : collector().requests()) {
      Json body = *parse_json(r.body);
      if (body[0]["eventName"] == event_name) out.push_back(body[0]["props"]);
    }
    return out;
  }
};

TEST_F(ConversationEventsTest, FirstConversationOfTheUserInAnyDeskIsFlagged) {
  // Because the collector is shared, the count before this test is taken as a baseline.
  size_t before = sent("conversation_created").size();
  sign_in();
  std::string work = create_desk("W", "Work"), home = create_desk("H", "Home");
  create_conversation(work);
  create_conversation(home);
  // Refused insert: no event.
  err("create_conversation_for_desk", {{"deskId", "desk-none"}});

  auto events = sent("conversation_created");
  // Two conversations made, two events; the refused create sent none.
  ASSERT_EQ(events.size(), before + 2);
  // Each event is sent on its own thread: they may reach the collector in
  // either order.
  std::vector<Json> ours(events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
  // Sorting in descending order of workspace_type puts "Work" before "Home", whatever order the
  // events arrived in.
  std::sort(ours.begin(), ours.end(), [](const Json& a, const Json& b) {
    return a["workspace_type"].get<std::string>() > b["workspace_type"].get<std::string>();
  });
  // The first conversation of the user, in the Work desk, is flagged; the second, in another desk,
  // is not.
  EXPECT_EQ(ours[0], (Json{{"is_first_conversation", true}, {"workspace_type", "Work"}}));
  EXPECT_EQ(ours[1], (Json{{"is_first_conversation", false}, {"workspace_type", "Home"}}));
}

}  // namespace
}  // namespace tandemix::testkit
