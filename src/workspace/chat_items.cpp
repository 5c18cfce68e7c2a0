#include "workspace/chat_items.hpp"

#include <charconv>

#include <fmt/format.h>

#include <limits>

#include "db/database.hpp"
#include "workspace/conversations.hpp"

namespace tandemix::workspace {
namespace {

constexpr const char* kLoadItems =
    "SELECT item_id, conversation_id, item_type, sequence, round_number, content, thoughts, "
    "tool_name, tool_use_id, execution_id, parameters, result, error, execution_time_ms, level, "
    "file_resource_ids, created_at FROM chat_message_items WHERE conversation_id = ?1 "
    "ORDER BY sequence ASC";

Result<models::ChatMessageItem> read_item(const db::Row& row) {
  models::ChatMessageItem item;
  item.item_id = TRY(row.get_text(0));
  item.conversation_id = TRY(row.get_i64(1));
  item.item_type = TRY(row.get_text(2));
  item.sequence = TRY(row.get_i64(3));
  item.round_number = TRY(row.get_opt_i64(4));
  item.content = TRY(row.get_opt_text(5));
  item.thoughts = TRY(row.get_opt_text(6));
  item.tool_name = TRY(row.get_opt_text(7));
  item.tool_use_id = TRY(row.get_opt_text(8));
  item.execution_id = TRY(row.get_opt_text(9));
  item.parameters = TRY(row.get_opt_text(10));
  item.result = TRY(row.get_opt_text(11));
  item.error = TRY(row.get_opt_text(12));
  item.execution_time_ms = TRY(row.get_opt_i64(13));
  item.level = TRY(row.get_opt_text(14));
  item.file_resource_ids = TRY(row.get_opt_text(15));
  item.created_at = TRY(row.get_text(16));
  return item;
}

struct StoredItem {
  int64_t sequence = 0;
  std::string title;
  int32_t count = 0;
};

// Inserts the item, raises the conversation's count and stamps it, and reads
// the title and new count back, all in one transaction: the answer and the
// event tell exactly what was stored, and a failure at any step stores
// nothing. `take_next` stores the item under MAX(sequence) + 1 (1 for a
// conversation without items) read under the same write lock; otherwise
// the item keeps its own sequence, even one already taken.
Result<StoredItem> insert_item(App& app, const models::ChatMessageItem& item, bool take_next) {
  auto conn = TRY(db::get_connection(app));
  auto tx = TRY(db::Transaction::begin(conn));

  StoredItem stored;
  stored.sequence = item.sequence;
  if (take_next) {
    auto max = TRY(
        conn.query_row("SELECT MAX(sequence) FROM chat_message_items WHERE conversation_id = ?1",
                       {item.conversation_id}, [](const db::Row& row) { return row.get_opt_i64(0); }));
    if (max && *max == std::numeric_limits<int64_t>::max())
      return fail(fmt::format("No sequence number left in conversation {}", item.conversation_id));
    stored.sequence = max ? *max + 1 : 1;
  }
  TRY(conn.execute(
      "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, "
      "round_number, content, thoughts, tool_name, tool_use_id, execution_id, parameters, "
      "result, error, execution_time_ms, level, file_resource_ids) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
      {item.item_id, item.conversation_id, item.item_type, stored.sequence, item.round_number,
       item.content, item.thoughts, item.tool_name, item.tool_use_id, item.execution_id,
       item.parameters, item.result, item.error, item.execution_time_ms, item.level,
       item.file_resource_ids}));
  TRY(conn.execute(
      "UPDATE conversations SET updated_at = CURRENT_TIMESTAMP, message_count = message_count + 1 "
      "WHERE id = ?1",
      {item.conversation_id}));
  TRY(conn.query_row("SELECT title, message_count FROM conversations WHERE id = ?1",
                     {item.conversation_id}, [&](const db::Row& r) -> VoidResult {
                       stored.title = TRY(r.get_text(0));
                       stored.count = TRY(r.get_i32(1));
                       return {};
                     }));
  TRY(tx.commit());
  return stored;
}

// Stores, then announces after the commit: the write lock is never held
// while the pages are told.
Result<int64_t> store_and_announce(App& app, const models::ChatMessageItem& item, bool take_next) {
  auto stored = TRY(insert_item(app, item, take_next));
  TRY(emit_conversation_updated(app, item.conversation_id, std::move(stored.title), stored.count));
  return stored.sequence;
}

}  // namespace

Result<int64_t> store_chat_message_item(App& app, const models::ChatMessageItem& item) {
  return store_and_announce(app, item, /*take_next=*/false);
}

Result<int64_t> append_chat_message_item(App& app, const models::ChatMessageItem& item) {
  return store_and_announce(app, item, /*take_next=*/true);
}

Result<std::vector<models::ChatMessageItem>> load_chat_message_items(App& app,
                                                                     int64_t conversation_id) {
  auto conn = TRY(db::get_connection(app));
  return conn.query_map(kLoadItems, {conversation_id}, read_item);
}

Result<JsonText> load_chat_message_items_json(App& app, int64_t conversation_id) {
  auto conn = TRY(db::get_connection(app));
  std::string out = "[";
  bool utf8 = true;
  auto text = [&](std::string_view key, std::string_view value) {
    out += key;
    utf8 = append_json_string(out, value) && utf8;
  };
  auto opt_text = [&](std::string_view key, const std::optional<std::string_view>& value) {
    if (value)
      text(key, *value);
    else
      (out += key) += "null";
  };
  auto integer = [&](std::string_view key, int64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    (out += key).append(digits, end);
  };
  auto opt_integer = [&](std::string_view key, const std::optional<int64_t>& value) {
    if (value)
      integer(key, *value);
    else
      (out += key) += "null";
  };
  // Columns are read and checked in read_item's order, so a mistyped row
  // fails with the same error.
  TRY(conn.query_each(kLoadItems, {conversation_id}, [&](const db::Row& row) -> VoidResult {
    if (out.size() > 1) out += ',';
    text("{\"item_id\":", TRY(row.get_text_view(0)));
    integer(",\"conversation_id\":", TRY(row.get_i64(1)));
    text(",\"item_type\":", TRY(row.get_text_view(2)));
    integer(",\"sequence\":", TRY(row.get_i64(3)));
    opt_integer(",\"round_number\":", TRY(row.get_opt_i64(4)));
    opt_text(",\"content\":", TRY(row.get_opt_text_view(5)));
    opt_text(",\"thoughts\":", TRY(row.get_opt_text_view(6)));
    opt_text(",\"tool_name\":", TRY(row.get_opt_text_view(7)));
    opt_text(",\"tool_use_id\":", TRY(row.get_opt_text_view(8)));
    opt_text(",\"execution_id\":", TRY(row.get_opt_text_view(9)));
    opt_text(",\"parameters\":", TRY(row.get_opt_text_view(10)));
    opt_text(",\"result\":", TRY(row.get_opt_text_view(11)));
    opt_text(",\"error\":", TRY(row.get_opt_text_view(12)));
    opt_integer(",\"execution_time_ms\":", TRY(row.get_opt_i64(13)));
    opt_text(",\"level\":", TRY(row.get_opt_text_view(14)));
    opt_text(",\"file_resource_ids\":", TRY(row.get_opt_text_view(15)));
    text(",\"created_at\":", TRY(row.get_text_view(16)));
    out += '}';
    return {};
  }));
  out += ']';
  if (utf8) return JsonText{std::move(out)};
  // Text that is not UTF-8: the records' serialiser writes it (as U+FFFD).
  auto items = TRY(load_chat_message_items(app, conversation_id));
  return JsonText{dump_json_lossy(write_json(items))};
}

int64_t get_next_sequence(db::Connection& conn, int64_t conversation_id) {
  auto max =
      conn.query_row("SELECT MAX(sequence) FROM chat_message_items WHERE conversation_id = ?1",
                     {conversation_id}, [](const db::Row& row) { return row.get_opt_i64(0); });
  if (!max || !*max) return 1;
  return **max + 1;
}

}  // namespace tandemix::workspace
