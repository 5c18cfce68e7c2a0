#include "engine/interaction_state.hpp"

namespace tandemix::engine {

std::optional<CancelToken> InteractionState::try_begin(int64_t conversation_id) {
  return m_turns.with([&](auto& turns) -> std::optional<CancelToken> {
    if (turns.count(conversation_id)) return std::nullopt;
    CancelToken token;
    turns.emplace(conversation_id, token);
    return token;
  });
}

void InteractionState::end(int64_t conversation_id, const CancelToken& token) {
  m_turns.with([&](auto& turns) {
    auto it = turns.find(conversation_id);
    if (it != turns.end() && it->second.same_as(token)) turns.erase(it);
  });
}

bool InteractionState::cancel(int64_t conversation_id) {
  auto token = m_turns.with([&](auto& turns) -> std::optional<CancelToken> {
    auto it = turns.find(conversation_id);
    if (it == turns.end()) return std::nullopt;
    return it->second;
  });
  if (!token) return false;
  token->cancel();
  return true;
}

bool InteractionState::is_running(int64_t conversation_id) {
  return m_turns.with([&](auto& turns) { return turns.count(conversation_id) != 0; });
}

}  // namespace tandemix::engine
