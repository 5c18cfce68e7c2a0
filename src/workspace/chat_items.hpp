#pragma once
// Chat message items: the rows of `chat_message_items`, the transcript of a
// conversation in sequence order.
//
// Writers: the interface (through the item-saving command) and the
// interaction engine, possibly at once on different threads. Each store
// takes its sequence number and inserts the row in one BEGIN IMMEDIATE
// transaction on a connection of its own, so two writers never store the
// same number; then it raises the conversation's count and time stamp and
// emits "conversation-updated" (a failed emit is the error; the rows stay).
#include <cstdint>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "models/chat_types.hpp"
#include "support/result.hpp"

namespace tandemix::workspace {

// Stores the item and returns the sequence it was stored with: the item's
// own sequence when it lies above every stored sequence of the
// conversation, otherwise MAX + 1.
Result<int64_t> store_chat_message_item(App& app, const models::ChatMessageItem& item);
// The engine's store: ignores the item's sequence and takes MAX + 1 (1 for a
// conversation without items) inside the insert's transaction; returns it.
Result<int64_t> append_chat_message_item(App& app, const models::ChatMessageItem& item);
Result<std::vector<models::ChatMessageItem>> load_chat_message_items(App& app,
                                                                     int64_t conversation_id);
// MAX(sequence) + 1, or 1 for a conversation without items or when the
// query fails. Does not reserve the number: writers that must not race use
// append_chat_message_item.
int64_t get_next_sequence(db::Connection& conn, int64_t conversation_id);

}  // namespace tandemix::workspace
