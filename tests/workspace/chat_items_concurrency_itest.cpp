/*
 * Integration tests for storing and loading chat message items, both through the commands and
 * through the workspace functions directly. The fixture starts every test signed in, with one
 * desk, one conversation and an empty event log. The tests then check the stored rows, the
 * conversation's messageCount and updated_at, and the "conversation-updated" events. Store keeps
 * the sequence the caller gives, while append works out max plus one itself; the two concurrency
 * tests show the difference under parallel writers. Decoding errors, database refusals and emit
 * failures are each checked for what they leave stored.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>
#include <thread>

#include "commands/chat.hpp"
#include "workspace/chat_items.hpp"
#include "workspace/workspace_fixture.hpp"

namespace tandemix::testkit {
namespace {

// Each test gets a signed-in user, the desk id in m_desk and a fresh conversation id in m_conv.
class ChatItemsTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    sign_in();
    m_desk = create_desk("D");
    m_conv = create_conversation(m_desk);
    // Clearing after setup drops any events emitted while creating the desk and conversation, so
    // each test counts only its own.
    events().clear();
  }
  std::string m_desk;
  int64_t m_conv = 0;
};

// Matches the whole of a space-separated "YYYY-MM-DD HH:MM:SS" text with no 'T' and no offset, so
// an RFC 3339 stamp written by a caller never matches.
const std::regex kSqliteStamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");

TEST_F(ChatItemsTest, SaveRaisesTheCountStampsTheConversationAndEmits) {
  // Backdating updated_at first lets the check below see that the save replaced it.
  exec("UPDATE conversations SET updated_at = '2000-01-01T00:00:00+00:00' WHERE id = ?1", {m_conv});
  EXPECT_TRUE(ok("save_chat_message_item", {{"item", item(m_conv, "i-1", 1)}}).is_null());

  EXPECT_EQ(ok("get_conversation", {{"id", m_conv}})["messageCount"], 1);
  auto c = conn();
  auto updated = c.query_row("SELECT updated_at FROM conversations WHERE id = ?1", {m_conv},
                             [](const db::Row& r) { return r.get_text(0); });
  ASSERT_TRUE(updated);
  // The stamp now has the database form, not the RFC 3339 form written above, so the save stamped
  // the row itself.
  EXPECT_TRUE(std::regex_match(*updated, kSqliteStamp)) << *updated;

  auto emitted = events().events_named("conversation-updated");
  ASSERT_EQ(emitted.size(), 1u);
  // The payload carries the default title and the count after this save.
  EXPECT_EQ(emitted[0].payload,
            (Json{{"conversationId", m_conv}, {"title", "New Chat"}, {"messageCount", 1}}));

  // A second save raises the count to 2 in the newest event.
  ok("save_chat_message_item", {{"item", item(m_conv, "i-2", 2, "assistant")}});
  EXPECT_EQ(events().events_named("conversation-updated").back().payload["messageCount"], 2);
}

// Every one of the 18 item keys, nulls included, must come back with the value that was saved.
TEST_F(ChatItemsTest, AToolExecutionItemRoundTripsWithAllKeys) {
  Json tool = {{"item_id", "tool-1"},
               {"conversation_id", m_conv},
               {"item_type", "tool_execution"},
               {"sequence", 3},
               {"round_number", 2},
               {"content", nullptr},
               {"thoughts", nullptr},
               {"tool_name", "read_file"},
               {"tool_use_id", "toolu_1"},
               {"execution_id", "exec-1"},
               {"parameters", "{\"path\":\"/tmp/a\"}"},
               {"result", "{\"ok\":true}"},
               {"error", nullptr},
               {"execution_time_ms", 42},
               {"level", nullptr},
               {"file_resource_ids", nullptr},
               {"metadata", nullptr},
               {"created_at", "1999-01-01T00:00:00+00:00"}};
  ok("save_chat_message_item", {{"item", tool}});
  Json loaded = ok("load_chat_message_items", {{"conversationId", m_conv}});
  ASSERT_EQ(loaded.size(), 1u);
  Json got = loaded[0];
  // The writer's created_at is not kept: the row carries its insert time.
  EXPECT_TRUE(std::regex_match(got["created_at"].get<std::string>(), kSqliteStamp));
  // Copying the written stamp back makes the equality below compare only the other 17 keys.
  got["created_at"] = tool["created_at"];
  EXPECT_EQ(got, tool);  // same 18 keys, same order, same values
}

// The array holds the 18 values by position in the key order of the object form: index 14 is
// level, 15 is file_resource_ids and 17 is created_at.
TEST_F(ChatItemsTest, ItemsAcceptTheArrayFormAndOptionalKeysMayBeAbsent) {
  Json as_array = Json::array({"arr-1", m_conv, "system", 5, nullptr, "note", nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "warning",
                               "[\"r1\"]", nullptr, "x"});
  ok("save_chat_message_item", {{"item", as_array}});
  Json loaded = ok("load_chat_message_items", {{"conversationId", m_conv}})[0];
  EXPECT_EQ(loaded["level"], "warning");
  EXPECT_EQ(loaded["file_resource_ids"], "[\"r1\"]");
  EXPECT_TRUE(loaded["round_number"].is_null());
  // The load answers the object form with all 18 keys, even though the save used an array.
  EXPECT_EQ(loaded.size(), 18u);
}

// The array form as it was before items kept `metadata`: 17 values, the
// last one created_at. It is stored with no metadata; any other length is
// refused.
TEST_F(ChatItemsTest, TheArrayFormWithoutMetadataIsStored) {
  // Position 4 is round_number, 12 is error, 13 is execution_time_ms, and the last value is
  // created_at.
  Json as_array =
      Json::array({"arr-17", m_conv, "system", 6, 2, "note", "thinking", nullptr, nullptr, nullptr,
                   nullptr, nullptr, "boom", 12, "error", "[\"r1\"]", "x"});
  ASSERT_EQ(as_array.size(), 17u);
  ok("save_chat_message_item", {{"item", as_array}});
  Json loaded = ok("load_chat_message_items", {{"conversationId", m_conv}})[0];
  EXPECT_EQ(loaded["item_id"], "arr-17");
  EXPECT_EQ(loaded["round_number"], 2);
  EXPECT_EQ(loaded["thoughts"], "thinking");
  EXPECT_EQ(loaded["error"], "boom");
  EXPECT_EQ(loaded["execution_time_ms"], 12);
  EXPECT_EQ(loaded["level"], "error");
  EXPECT_EQ(loaded["file_resource_ids"], "[\"r1\"]");
  EXPECT_TRUE(loaded["metadata"].is_null());

  // 16 and 19 lie on each side of the accepted lengths. Each gets its own item_id, so a wrongly
  // accepted one would not clash on item_id and would show in the row count.
  for (std::size_t length : {16u, 19u}) {
    Json wrong = as_array;
    wrong[0] = "arr-" + std::to_string(length);
    while (wrong.size() < length) wrong.push_back(nullptr);
    while (wrong.size() > length) wrong.erase(wrong.size() - 1);
    EXPECT_EQ(err("save_chat_message_item", {{"item", wrong}}),
              "invalid args `item` for command `save_chat_message_item`: invalid length " +
                  std::to_string(length) +
                  ", expected struct ChatMessageItem with 17 or 18 "
                  "elements");
  }
  // Only the 17-element item was stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_items"), 1);
}

// Each case fails while the arguments are decoded: a missing created_at, a repeated key, a
// fractional sequence and a four-element array.
TEST_F(ChatItemsTest, MalformedItemsAreRefusedBeforeAnythingIsStored) {
  struct Case {
    std::string payload;
    std::string reason;
  };
  const std::string conv = std::to_string(m_conv);
  const Case cases[] = {
      {R"({"item":{"item_id":"a","conversation_id":)" + conv +
           R"(,"item_type":"user","sequence":1}})",
       "missing field `created_at`"},
      {R"({"item":{"item_id":"a","item_id":"b","conversation_id":)" + conv +
           R"(,"item_type":"user","sequence":1,"created_at":"x"}})",
       "duplicate field `item_id`"},
      {R"({"item":{"item_id":"a","conversation_id":)" + conv +
           R"(,"item_type":"user","sequence":1.5,"created_at":"x"}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"item":["a",)" + conv + R"(,"user",1]})", "invalid length 4"},
  };
  for (const auto& c : cases) {
    // Sending raw text lets a duplicate key reach the decoder, which a Json object built in code
    // could not express.
    auto answer = test_app().invoke_text("save_chat_message_item", c.payload);
    ASSERT_FALSE(answer) << c.payload;
    // rfind with position 0 returning 0 is a starts-with check on the error message.
    EXPECT_EQ(answer.error().message().rfind(
                  "invalid args `item` for command `save_chat_message_item`: ", 0),
              0u)
        << answer.error().message();
    EXPECT_NE(answer.error().message().find(c.reason), std::string::npos)
        << answer.error().message();
  }
  // A failed decode stores nothing and emits no event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_items"), 0);
  EXPECT_TRUE(events().events().empty());
}

TEST_F(ChatItemsTest, DatabaseRefusalsLeaveTheCountUnchanged) {
  ok("save_chat_message_item", {{"item", item(m_conv, "dup", 1)}});
  // The same item_id a second time is refused by the unique index, even with a different sequence.
  EXPECT_EQ(err("save_chat_message_item", {{"item", item(m_conv, "dup", 2)}}),
            "UNIQUE constraint failed: chat_message_items.item_id");
  // No conversation has id 999999, so the foreign key refuses the row.
  EXPECT_EQ(err("save_chat_message_item", {{"item", item(999999, "orphan", 1)}}),
            "FOREIGN KEY constraint failed");
  // The item_type "robot" breaks a CHECK constraint; only part of that message is matched.
  std::string e = err("save_chat_message_item", {{"item", item(m_conv, "bad-type", 3, "robot")}});
  EXPECT_NE(e.find("CHECK constraint failed"), std::string::npos) << e;

  // Only the first save is counted, and the three refused saves emitted no event.
  EXPECT_EQ(ok("get_conversation", {{"id", m_conv}})["messageCount"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_items"), 1);
  EXPECT_EQ(events().events_named("conversation-updated").size(), 1u);
}

// Emitting fails after the row is committed: the command reports the emit error, yet the item and
// its count remain.
TEST_F(ChatItemsTest, EmitFailureIsTheErrorButItemAndCountStay) {
  events().set_fail(true);
  EXPECT_EQ(err("save_chat_message_item", {{"item", item(m_conv, "kept", 1)}}),
            "emit failed: no window");
  events().set_fail(false);
  EXPECT_EQ(ok("load_chat_message_items", {{"conversationId", m_conv}}).size(), 1u);
  EXPECT_EQ(ok("get_conversation", {{"id", m_conv}})["messageCount"], 1);
}

TEST_F(ChatItemsTest, LoadAnswersOneConversationInSequenceOrder) {
  int64_t other = create_conversation(m_desk);
  ok("save_chat_message_item", {{"item", item(m_conv, "c", 7)}});
  ok("save_chat_message_item", {{"item", item(other, "o", 1)}});
  // Inserted after "c" but with the lower sequence 2, so the load must order by sequence, not by
  // insertion.
  exec(
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) VALUES ('a', "
      "?1, 'user', 2)",
      {m_conv});
  std::vector<std::string> ids;
  for (const auto& i : ok("load_chat_message_items", {{"conversationId", m_conv}}))
    ids.push_back(i["item_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  // An unknown conversation gives an empty array, not an error.
  EXPECT_EQ(ok("load_chat_message_items", {{"conversationId", 424242}}), Json::array());
}

// Text in the integer column execution_time_ms makes the load fail as a whole instead of skipping
// the row.
TEST_F(ChatItemsTest, LoadFailsWholeOnAMistypedRow) {
  exec(
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
      "execution_time_ms) "
      "VALUES ('a', ?1, 'user', 1, 'slow')",
      {m_conv});
  EXPECT_EQ(err("load_chat_message_items", {{"conversationId", m_conv}}),
            "Invalid column type Text at index: 13, name: execution_time_ms");
}

// get_next_sequence answers the highest sequence plus one, or 1 when the conversation has no
// items.
TEST_F(ChatItemsTest, NextSequenceIsMaxPlusOneOrOne) {
  auto c = conn();
  EXPECT_EQ(workspace::get_next_sequence(c, m_conv), 1);
  // Seeds sequences 0 to 3, so the highest is 3 and the next is 4.
  for (int i = 0; i < 4; ++i)
    exec(
        "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence) VALUES "
        "(?1, ?2, 'user', ?3)",
        {"seed-" + std::to_string(i), m_conv, i});
  EXPECT_EQ(workspace::get_next_sequence(c, m_conv), 4);
  // A failing query answers 1 as well.
  exec("ALTER TABLE chat_message_items RENAME TO moved_items");
  EXPECT_EQ(workspace::get_next_sequence(c, m_conv), 1);
  exec("ALTER TABLE moved_items RENAME TO chat_message_items");
}

// store_chat_message_item neither checks nor recomputes the sequence, and it returns the value it
// stored.
TEST_F(ChatItemsTest, SaveStoresTheSequenceAsGiven) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Step {
    const char* item_id;
    int64_t sequence;
  };
  // Taken, lower, the largest and smallest numbers, and one after the largest:
  // each is stored as asked.
  const Step steps[] = {{"s5", 5},        {"again-5", 5}, {"low", 1}, {"max", kMax},
                        {"after-max", 3}, {"min", kMin},  {"zero", 0}};
  for (const auto& s : steps) {
    // read_json turns the helper's item into the model type; its result is used without a check.
    auto stored = workspace::store_chat_message_item(
        app(), *read_json<models::ChatMessageItem>(item(m_conv, s.item_id, s.sequence)));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, s.sequence) << s.item_id;
  }
  std::map<std::string, int64_t> stored;
  for (const auto& i : ok("load_chat_message_items", {{"conversationId", m_conv}}))
    stored[i["item_id"]] = i["sequence"];
  for (const auto& s : steps) EXPECT_EQ(stored[s.item_id], s.sequence) << s.item_id;
  // Seven distinct item_ids give seven rows and a count of 7.
  EXPECT_EQ(stored.size(), std::size(steps));
  EXPECT_EQ(ok("get_conversation", {{"id", m_conv}})["messageCount"], std::size(steps));
}

// Taking the number and storing the item are two separate calls with nothing locking between them.
TEST_F(ChatItemsTest, ConcurrentSavesAreEachStoredOnceUnderTheirOwnSequence) {
  // Every writer asks for the next number first, then saves: writers that ask
  // at once get the same number, and both items are stored with it.
  constexpr int kWriters = 8, kEach = 6;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  std::mutex asked_mutex;
  std::map<std::string, int64_t> asked;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each iteration opens its own connection to ask for the next sequence.
        auto c = db::get_connection(app());
        models::ChatMessageItem it;
        it.item_id = "w" + std::to_string(w) + "-" + std::to_string(i);
        it.conversation_id = m_conv;
        it.item_type = "assistant";
        it.sequence = workspace::get_next_sequence(*c, m_conv);
        {
          // asked is shared by all writer threads, so every write to it holds the mutex.
          std::lock_guard lock(asked_mutex);
          asked[it.item_id] = it.sequence;
        }
        if (!workspace::store_chat_message_item(app(), it)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::map<std::string, int64_t> stored;
  for (const auto& i : ok("load_chat_message_items", {{"conversationId", m_conv}}))
    stored[i["item_id"]] = i["sequence"];
  // Every item is stored once, under exactly the number its writer was given, repeats included;
  // none is lost or renumbered.
  EXPECT_EQ(stored, asked);
  // 8 writers times 6 items gives 48 counted items.
  EXPECT_EQ(ok("get_conversation", {{"id", m_conv}})["messageCount"], kWriters * kEach);
}

// append_chat_message_item ignores the item's sequence and returns the number it assigned.
TEST_F(ChatItemsTest, AppendTakesMaxPlusOneWhateverTheItemAsks) {
  struct Step {
    const char* item_id;
    int64_t requested;
    int64_t stored;
  };
  // The first item of a conversation gets 1; the item's own number never counts.
  const Step steps[] = {{"a", 7, 1}, {"b", 0, 2}, {"c", 99, 3}, {"d", 3, 4}};
  for (const auto& s : steps) {
    auto stored = workspace::append_chat_message_item(
        app(), *read_json<models::ChatMessageItem>(item(m_conv, s.item_id, s.requested)));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, s.stored) << s.item_id;
  }
  std::vector<int64_t> sequences;
  for (const auto& i : ok("load_chat_message_items", {{"conversationId", m_conv}}))
    sequences.push_back(i["sequence"]);
  // The requested numbers 7, 0, 99 and 3 left no trace; the stored order is 1 to 4.
  EXPECT_EQ(sequences, (std::vector<int64_t>{1, 2, 3, 4}));
  // Counted and announced like every saved item.
  EXPECT_EQ(ok("get_conversation", {{"id", m_conv}})["messageCount"], 4);
  EXPECT_EQ(events().events_named("conversation-updated").size(), 4u);
}

// With the largest int64 already stored, max plus one would overflow, so append refuses.
TEST_F(ChatItemsTest, AppendAfterTheLargestSequenceFailsWithoutStoring) {
  ok("save_chat_message_item",
     {{"item", item(m_conv, "max", std::numeric_limits<int64_t>::max())}});
  // Clearing here leaves only events from the append for the check below.
  events().clear();
  auto stored = workspace::append_chat_message_item(
      app(), *read_json<models::ChatMessageItem>(item(m_conv, "next", 1)));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(),
            "No sequence number left in conversation " + std::to_string(m_conv));
  // Nothing was stored, counted or announced.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_items"), 1);
  EXPECT_EQ(ok("get_conversation", {{"id", m_conv}})["messageCount"], 1);
  EXPECT_TRUE(events().events_named("conversation-updated").empty());
}

// Unlike get_next_sequence, append reports the failed query instead of falling back to 1.
TEST_F(ChatItemsTest, AppendToAMissingTableStoresNothingAndFails) {
  exec("ALTER TABLE chat_message_items RENAME TO moved_items");
  auto stored = workspace::append_chat_message_item(
      app(), *read_json<models::ChatMessageItem>(item(m_conv, "x", 1)));
  // Renaming back before any ASSERT means an early return cannot leave the table renamed.
  exec("ALTER TABLE moved_items RENAME TO chat_message_items");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "no such table: chat_message_items");
  EXPECT_EQ(ok("get_conversation", {{"id", m_conv}})["messageCount"], 0);
  EXPECT_TRUE(events().events_named("conversation-updated").empty());
}

// Forty-eight appends from 8 threads must give 1 to 48 with no gap or repeat, so append's reading
// of the highest number and its insert do not interleave between writers.
TEST_F(ChatItemsTest, ConcurrentAppendsNumberTheItemsOneToN) {
  constexpr int kWriters = 8, kEach = 6;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        models::ChatMessageItem it;
        it.item_id = "w" + std::to_string(w) + "-" + std::to_string(i);
        it.conversation_id = m_conv;
        it.item_type = "assistant";
        if (!workspace::append_chat_message_item(app(), it)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<int64_t> sequences;
  for (const auto& i : ok("load_chat_message_items", {{"conversationId", m_conv}}))
    sequences.push_back(i["sequence"]);
  // std::iota fills 1, 2, 3 and onward up to 48, the exact order the load should give.
  std::vector<int64_t> expected(kWriters * kEach);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(sequences, expected);
}

}  // namespace
}  // namespace tandemix::testkit
