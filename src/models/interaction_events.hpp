#pragma once
// Payloads of the events the native side pushes to the interface about
// conversations and chat turns.
#include <cstdint>
#include <string>

#include "support/json.hpp"

namespace tandemix::models {

// "conversation-updated": sent after every stored chat item and every title
// change.
struct ConversationUpdatedEvent {
  int64_t conversation_id = 0;
  std::string title;
  int32_t message_count = 0;
};

inline auto json_fields(const ConversationUpdatedEvent*) {
  return std::make_tuple(json_field("conversationId", &ConversationUpdatedEvent::conversation_id),
                         json_field("title", &ConversationUpdatedEvent::title),
                         json_field("messageCount", &ConversationUpdatedEvent::message_count));
}

inline constexpr const char* kConversationUpdatedEvent = "conversation-updated";

}  // namespace tandemix::models
