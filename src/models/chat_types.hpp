#pragma once
// One stored item of a conversation's transcript, as the chat_message_items
// table holds it. The interface, the chat engine and the Help Desk seeding
// all write items of this shape; JSON keys are the table's column names, and
// the field table below is also the table's column list (workspace/chat_items
// builds its statements, row reader and JSON writer from it).
#include <cstdint>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace tandemix::models {

struct ChatMessageItem {
  std::string item_id;
  int64_t conversation_id = 0;
  std::string item_type;  // "user", "assistant", "tool_execution" or "system"
  int64_t sequence = 0;
  std::optional<int64_t> round_number;
  std::optional<std::string> content;
  std::optional<std::string> thoughts;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> execution_id;
  std::optional<std::string> parameters;  // JSON text, stored as is
  std::optional<std::string> result;      // JSON text, stored as is
  std::optional<std::string> error;
  std::optional<int64_t> execution_time_ms;
  std::optional<std::string> level;              // "info", "warning" or "error"
  std::optional<std::string> file_resource_ids;  // JSON text of an id array
  // JSON text of a ChatItemMetadata (models/failure_facts.hpp): what an
  // error notice keeps of its failure. Null on items without any, and on
  // items stored before it was kept. Added to the record later: its array
  // form is read with 17 values (without it) as well as 18.
  std::optional<std::string> metadata;
  // Required when read from JSON, but never stored: rows take the time of
  // their insert.
  std::string created_at;
};

constexpr auto json_fields(const ChatMessageItem*) {
  return std::make_tuple(json_field("item_id", &ChatMessageItem::item_id),
                         json_field("conversation_id", &ChatMessageItem::conversation_id),
                         json_field("item_type", &ChatMessageItem::item_type),
                         json_field("sequence", &ChatMessageItem::sequence),
                         json_field("round_number", &ChatMessageItem::round_number),
                         json_field("content", &ChatMessageItem::content),
                         json_field("thoughts", &ChatMessageItem::thoughts),
                         json_field("tool_name", &ChatMessageItem::tool_name),
                         json_field("tool_use_id", &ChatMessageItem::tool_use_id),
                         json_field("execution_id", &ChatMessageItem::execution_id),
                         json_field("parameters", &ChatMessageItem::parameters),
                         json_field("result", &ChatMessageItem::result),
                         json_field("error", &ChatMessageItem::error),
                         json_field("execution_time_ms", &ChatMessageItem::execution_time_ms),
                         json_field("level", &ChatMessageItem::level),
                         json_field("file_resource_ids", &ChatMessageItem::file_resource_ids),
                         json_added_field("metadata", &ChatMessageItem::metadata),
                         json_field("created_at", &ChatMessageItem::created_at));
}

}  // namespace tandemix::models
