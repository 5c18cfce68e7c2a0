#pragma once
// Chat message items: the rows of `chat_message_items`, the transcript of a
// conversation in sequence order.
//
// Writers: the interface (through the item-saving command) and the
// interaction engine, possibly at once on different threads or processes.
// Each store inserts the row, raises the conversation's count and time stamp
// and reads the new count in one transaction on a connection of its own, so
// the item and its count land together or not at all; after the commit it
// emits "conversation-updated" (a failed emit is the error; the rows stay).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "db/staged_rows.hpp"
#include "models/chat_types.hpp"
#include "support/json_parse.hpp"
#include "support/result.hpp"

namespace tandemix::workspace {

// Stores the item under its own sequence, as the caller gave it (two items
// may share one); returns that sequence.
Result<int64_t> store_chat_message_item(App& app, const models::ChatMessageItem& item);
// The engine's store: ignores the item's sequence and takes MAX + 1 (1 for a
// conversation without items) under the insert's write lock, so concurrent
// appends never share a number; returns it.
Result<int64_t> append_chat_message_item(App& app, const models::ChatMessageItem& item);
Result<std::vector<models::ChatMessageItem>> load_chat_message_items(App& app,
                                                                     int64_t conversation_id);
// The same items as a JSON array text, byte for byte what serialising the
// records gives (same key order, escapes and errors), written straight from
// the rows by one statement: a long transcript is never held twice. A row
// whose text is not valid UTF-8 sends the whole load down the general path,
// which writes such bytes as U+FFFD.
Result<JsonText> load_chat_message_items_json(App& app, int64_t conversation_id);
// MAX(sequence) + 1, or 1 for a conversation without items or when the
// query fails. Does not reserve the number: writers that must not race use
// append_chat_message_item.
int64_t get_next_sequence(db::Connection& conn, int64_t conversation_id);

// The stored sequence of one item of the conversation ("Query returned no
// rows" when it is not stored), on a connection of its own.
Result<int64_t> find_item_sequence(App& app, const std::string& item_id, int64_t conversation_id);

// Keeps the name and kind of resource `resource_id` in the `metadata` of
// every user item that carried it (ChatItemMetadata::attachments), from its
// row in `resources`, so the item still names the file once the row is
// removed. Items that already keep it, and items whose metadata is not a
// JSON object, are left as they are; nothing happens when the row is gone
// already. Runs on the caller's connection, inside the caller's
// transaction when there is one.
Result<void> keep_attachment_names(db::Connection& conn, const std::string& resource_id);

// ----- reads for other services, on the caller's connection -----

// A tool execution as the feedback report reads it.
struct ToolExecutionRow {
  std::string tool_name;
  std::optional<std::string> parameters;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<int64_t> execution_time_ms;
};
// The conversation's tool executions by round, then sequence.
db::StagedRows<ToolExecutionRow> tool_execution_rows(db::Connection& conn, int64_t conversation_id);

// An item as the magic operations read a transcript.
struct ItemDigest {
  std::string item_type;
  std::optional<std::string> content;
  std::optional<std::string> tool_name;
  std::optional<std::string> parameters;
  std::optional<std::string> result;
  std::optional<std::string> error;
};
// Every item of the conversation by round, then sequence.
db::StagedRows<ItemDigest> transcript_digest(db::Connection& conn, int64_t conversation_id);
// The user and assistant items and the tool executions without an error, in
// the same order; result and error are not read (left empty).
db::StagedRows<ItemDigest> conversation_digest(db::Connection& conn, int64_t conversation_id);

}  // namespace tandemix::workspace
