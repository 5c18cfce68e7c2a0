#include "workspace/chat_items.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "db/database.hpp"
#include "db/record_columns.hpp"
#include "workspace/conversations.hpp"

namespace tandemix::workspace {
namespace {

using models::ChatMessageItem;

// The columns are the record's fields, in its order, named by their JSON
// keys (db/record_columns.hpp): one table drives the SELECT list, the row
// reader, the INSERT and the JSON writer below.
constexpr auto kFields = db::kRecordFields<ChatMessageItem>;
constexpr size_t kColumnCount = db::kColumnCount<ChatMessageItem>;

// created_at takes the insert's time (the column's default): never bound.
constexpr size_t kInsertTimeIndex = [] {
  size_t found = kColumnCount;
  size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        ((found = field.name == "created_at" ? index : found, ++index), ...);
      },
      kFields);
  return found;
}();
static_assert(kInsertTimeIndex < kColumnCount);

// The indexes of the inserted columns: all but created_at, in order.
constexpr auto kInsertIndexes = [] {
  std::array<size_t, kColumnCount - 1> indexes{};
  for (size_t i = 0, out = 0; i < kColumnCount; ++i)
    if (i != kInsertTimeIndex) indexes[out++] = i;
  return indexes;
}();

const std::string& load_items_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM chat_message_items WHERE conversation_id = ?1 ORDER BY sequence ASC",
      db::column_list<ChatMessageItem>());
  return sql;
}

const std::string& insert_item_sql() {
  static const std::string sql = fmt::format("INSERT INTO chat_message_items ({}) VALUES ({})",
                                             db::column_list<ChatMessageItem>(kInsertTimeIndex),
                                             db::placeholders(kInsertIndexes.size()));
  return sql;
}

// The JSON key texts each value follows: `{"item_id":`, `,"conversation_id":`, ...
const std::array<std::string, kColumnCount>& json_key_prefixes() {
  static const std::array<std::string, kColumnCount> prefixes = [] {
    std::array<std::string, kColumnCount> out;
    db::for_each_column<ChatMessageItem>([&](const auto& field, int index) {
      out[index] = fmt::format("{}\"{}\":", index == 0 ? "{" : ",", field.name);
    });
    return out;
  }();
  return prefixes;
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
    auto max = TRY(conn.query_row(
        "SELECT MAX(sequence) FROM chat_message_items WHERE conversation_id = ?1",
        {item.conversation_id}, [](const db::Row& row) { return row.get_opt_i64(0); }));
    if (max && *max == std::numeric_limits<int64_t>::max())
      return fail(fmt::format("No sequence number left in conversation {}", item.conversation_id));
    stored.sequence = max ? *max + 1 : 1;
  }
  // The item's own fields, but the sequence chosen above.
  auto param = [&](const auto& field) -> db::SqlParam {
    if constexpr (std::is_same_v<decltype(field.member), decltype(&ChatMessageItem::sequence)>) {
      if (field.member == &ChatMessageItem::sequence) return stored.sequence;
    }
    return item.*(field.member);
  };
  TRY([&]<size_t... I>(std::index_sequence<I...>) {
    return conn.execute(insert_item_sql(), {param(std::get<kInsertIndexes[I]>(kFields))...});
  }(std::make_index_sequence<kInsertIndexes.size()>()));
  // An item this build stores grants nothing by the files it names (the
  // page may store one): the start-up fill reads only items past this mark.
  if (item.file_resource_ids)
    TRY(conn.execute(
        "UPDATE user_files_read_up_to SET last_item_id = MAX(last_item_id, ?1) WHERE id = 1",
        {conn.last_insert_rowid()}));
  TRY(conn.execute(
      "UPDATE conversations SET updated_at = CURRENT_TIMESTAMP, message_count = message_count + 1 "
      "WHERE id = ?1",
      {item.conversation_id}));
  TRY(conn.query_row("SELECT title, message_count FROM conversations WHERE id = ?1",
                     {item.conversation_id}, [&](const db::Row& r) -> Result<void> {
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
  return conn.query_map(load_items_sql(), {conversation_id}, db::read_record<ChatMessageItem>);
}

Result<JsonText> load_chat_message_items_json(App& app, int64_t conversation_id) {
  auto conn = TRY(db::get_connection(app));
  std::string out = "[";
  bool utf8 = true;
  auto text = [&](std::string_view key, std::string_view value) {
    out += key;
    utf8 = append_json_string(out, value) && utf8;
  };
  auto integer = [&](std::string_view key, int64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    (out += key).append(digits, end);
  };
  // One column after its key, read by the field's type with db::read_column's
  // checks in db::read_record's order, so a mistyped row fails with the same
  // error.
  auto write_column = [&](const db::Row& row, int index, const auto& field) -> Result<void> {
    using Member = std::decay_t<decltype(std::declval<ChatMessageItem>().*(field.member))>;
    const std::string& key = json_key_prefixes()[index];
    if constexpr (std::is_same_v<Member, std::string>) {
      text(key, TRY(row.get_text_view(index)));
    } else if constexpr (std::is_same_v<Member, int64_t>) {
      integer(key, TRY(row.get_i64(index)));
    } else if constexpr (std::is_same_v<Member, std::optional<int64_t>>) {
      if (auto value = TRY(row.get_opt_i64(index)))
        integer(key, *value);
      else
        (out += key) += "null";
    } else {
      static_assert(std::is_same_v<Member, std::optional<std::string>>);
      if (auto value = TRY(row.get_opt_text_view(index)))
        text(key, *value);
      else
        (out += key) += "null";
    }
    return {};
  };
  TRY(conn.query_each(load_items_sql(), {conversation_id}, [&](const db::Row& row) -> Result<void> {
    if (out.size() > 1) out += ',';
    Result<void> status;
    db::for_each_column<ChatMessageItem>([&](const auto& field, int index) {
      if (status) status = write_column(row, index, field);
    });
    if (!status) return status;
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

Result<int64_t> find_item_sequence(App& app, const std::string& item_id, int64_t conversation_id) {
  auto conn = TRY(db::get_connection(app));
  return conn.query_row(
      "SELECT sequence FROM chat_message_items WHERE item_id = ?1 AND conversation_id = ?2",
      {item_id, conversation_id}, [](const db::Row& r) { return r.get_i64(0); });
}

db::StagedRows<ToolExecutionRow> tool_execution_rows(db::Connection& conn,
                                                     int64_t conversation_id) {
  return db::read_rows(
      conn,
      "SELECT tool_name, parameters, result, error, execution_time_ms\n         FROM "
      "chat_message_items\n         WHERE conversation_id = ?1 AND item_type = 'tool_execution'\n "
      "        ORDER BY round_number ASC, sequence ASC",
      {conversation_id}, [](const db::Row& row) -> Result<ToolExecutionRow> {
        ToolExecutionRow out;
        out.tool_name = TRY(row.get_text(0));
        out.parameters = TRY(row.get_opt_text(1));
        out.result = TRY(row.get_opt_text(2));
        out.error = TRY(row.get_opt_text(3));
        out.execution_time_ms = TRY(row.get_opt_i64(4));
        return out;
      });
}

db::StagedRows<ItemDigest> transcript_digest(db::Connection& conn, int64_t conversation_id) {
  return db::read_rows(conn,
                       "SELECT item_type, content, tool_name, parameters, result, error\n"
                       "                 FROM chat_message_items\n"
                       "                 WHERE conversation_id = ?1 \n"
                       "                 ORDER BY round_number ASC, sequence ASC",
                       {conversation_id}, [](const db::Row& row) -> Result<ItemDigest> {
                         ItemDigest item;
                         item.item_type = TRY(row.get_text(0));
                         item.content = TRY(row.get_opt_text(1));
                         item.tool_name = TRY(row.get_opt_text(2));
                         item.parameters = TRY(row.get_opt_text(3));
                         item.result = TRY(row.get_opt_text(4));
                         item.error = TRY(row.get_opt_text(5));
                         return item;
                       });
}

db::StagedRows<ItemDigest> conversation_digest(db::Connection& conn, int64_t conversation_id) {
  return db::read_rows(conn,
                       "SELECT item_type, content, tool_name, parameters\n"
                       "                 FROM chat_message_items\n"
                       "                 WHERE conversation_id = ?1 \n"
                       "                   AND (\n"
                       "                     item_type IN ('user', 'assistant') \n"
                       "                     OR (item_type = 'tool_execution' AND error IS NULL)\n"
                       "                   )\n"
                       "                 ORDER BY round_number ASC, sequence ASC",
                       {conversation_id}, [](const db::Row& row) -> Result<ItemDigest> {
                         ItemDigest item;
                         item.item_type = TRY(row.get_text(0));
                         item.content = TRY(row.get_opt_text(1));
                         item.tool_name = TRY(row.get_opt_text(2));
                         item.parameters = TRY(row.get_opt_text(3));
                         return item;
                       });
}

Result<void> keep_attachment_names(db::Connection& conn, const std::string& resource_id) {
  // One statement over the items naming the id: the file's entry is
  // appended to `attachments` (made when missing), once. The page stores
  // whatever metadata it likes: only entries that are objects are read for
  // an id (a text is no JSON to extract from).
  TRY(conn.execute(
      "UPDATE chat_message_items SET metadata = (\n"
      "  SELECT CASE WHEN json_type(chat_message_items.metadata, '$.attachments') = 'array'\n"
      "    THEN json_insert(chat_message_items.metadata, '$.attachments[#]', json(f.entry))\n"
      "    ELSE json_set(COALESCE(chat_message_items.metadata, '{}'), '$.attachments',\n"
      "                  json_array(json(f.entry))) END\n"
      "  FROM (SELECT json_object('id', id, 'name', name, 'file_type', file_type) AS entry\n"
      "        FROM resources WHERE id = ?1) f)\n"
      "WHERE item_type = 'user' AND EXISTS (SELECT 1 FROM resources WHERE id = ?1)\n"
      "  AND json_valid(file_resource_ids)\n"
      "  AND EXISTS (SELECT 1 FROM json_each(file_resource_ids) i WHERE i.value = ?1)\n"
      "  AND (metadata IS NULL OR (json_valid(metadata) AND json_type(metadata) = 'object'))\n"
      "  AND NOT EXISTS (SELECT 1 FROM json_each(COALESCE(metadata, '{}'), '$.attachments') a\n"
      "                  WHERE CASE WHEN a.type = 'object' THEN json_extract(a.value, '$.id')\n"
      "                        END = ?1)",
      {resource_id}));
  return {};
}

}  // namespace tandemix::workspace
