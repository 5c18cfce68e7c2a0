// The item load answers with text written straight from the rows; it must be
// byte for byte the records' serialisation, errors included.
#include <gtest/gtest.h>

#include "main/dispatcher.hpp"
#include "workspace/chat_items.hpp"
#include "workspace/workspace_fixture.hpp"

namespace tandemix::testkit {
namespace {

// both() compares the command's answer text with serialising the records from
// load_chat_message_items; the tests below only feed rows of different shapes.
class ChatItemsJsonTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    sign_in();
    m_conv = create_conversation(create_desk("D"));
  }
  // The command's answer text, and what serialising the loaded records gives.
  std::pair<dispatch::Answer, dispatch::Answer> both() {
    // The command's own answer, which writes its text straight from the rows.
    auto answer = dispatch::dispatch_blocking(app(), "load_chat_message_items",
                                              Json{{"conversationId", m_conv}});
    dispatch::Answer general;
    // The reference path loads the records, then serialises them with the lossy dump, or passes on
    // the loader's error.
    auto items = workspace::load_chat_message_items(app(), m_conv);
    if (!items) {
      general = fail(items.error());
    } else {
      general = dump_json_lossy(write_json(*items));
    }
    return {answer, general};
  }
  // Inserts a tool_execution row directly with fixed values in most columns; only the id,
  // sequence, content, parameters and round_number vary.
  void insert(const std::string& id, int64_t sequence, db::SqlParam content,
              db::SqlParam parameters = nullptr, db::SqlParam round = nullptr) {
    exec(
        "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
        "round_number, content, thoughts, tool_name, parameters, result, execution_time_ms, "
        "level, file_resource_ids) VALUES (?1, ?2, 'tool_execution', ?3, ?4, ?5, 'think', "
        "'srv__read', ?6, '{\"ok\":true}', 15, 'info', '[\"r-1\"]')",
        {id, m_conv, sequence, round, content, parameters});
  }
  int64_t m_conv = 0;
};

TEST_F(ChatItemsJsonTest, AnEmptyConversationIsAnEmptyArray) {
  auto [answer, general] = both();
  // An empty conversation answers a success with an empty array.
  EXPECT_EQ(answer_text(answer), "ok []");
  EXPECT_EQ(answer_text(answer), answer_text(general));
}

TEST_F(ChatItemsJsonTest, RowsOfEveryShapeMatchTheRecordsSerialisation) {
  ok("save_chat_message_item", {{"item", item(m_conv, "u-1", 1)}});
  ok("save_chat_message_item", {{"item", item(m_conv, "a-1", 2, "assistant")}});
  // Quotes, backslashes, tabs, newlines and control bytes must be escaped the same way on both
  // paths.
  insert("t-1", 3, "quote \" backslash \\ tab \t nl \n ctrl \x01 del \x7f",
         "{\"path\":\"/tmp/a b\"}", int64_t{2});
  // Multi-byte characters and a negative round_number.
  insert("t-2", 4, "é ü — 日本語 😀", nullptr, int64_t{-7});
  insert("t-3", 5, nullptr);
  // The explicit length 12 keeps the bytes after the embedded NUL, which a plain literal would cut
  // off.
  insert("t-4", 6, std::string("nul \0 inside", 12));
  auto [answer, general] = both();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer_text(answer), answer_text(general));
  EXPECT_EQ(parse_json(*answer)->size(), 6u);
}

TEST_F(ChatItemsJsonTest, TextThatIsNotUtf8IsWrittenAsTheSerialiserWritesIt) {
  insert("t-1", 1, "fine");
  // The trailing bytes form an unfinished multi-byte sequence, so the text is not valid UTF-8.
  insert("t-2", 2, "cut \xE2\x82");
  auto [answer, general] = both();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer_text(answer), answer_text(general));
  EXPECT_NE(answer->find("\xEF\xBF\xBD"), std::string::npos) << "U+FFFD in place of the bytes";
}

TEST_F(ChatItemsJsonTest, AMistypedRowFailsWithTheReadersError) {
  insert("t-1", 1, "fine");
  // Text in the integer column round_number, which is position 4 of the row.
  exec("UPDATE chat_message_items SET round_number = 'two' WHERE item_id = 't-1'");
  auto [answer, general] = both();
  EXPECT_EQ(answer_text(answer), answer_text(general));
  // Both paths fail with the same row reader's message instead of answering part of the list.
  EXPECT_EQ(answer_text(answer), "error Invalid column type Text at index: 4, name: round_number");
}

}  // namespace
}  // namespace tandemix::testkit
