/*
 * Keeps one entry per conversation with a running turn, holding that turn's cancel token and an
 * abandoned flag, in one synchronized map. try_begin and end bracket a turn, cancel and
 * abandon_all fire tokens from other threads, and abandon_turns_on_page_loss ties abandon_all to
 * the page-lost signal of one window.
 */
#include "engine/interaction_state.hpp"

#include <vector>

#include "engine/orchestrator.hpp"
#include "logging/logger.hpp"

namespace tandemix::engine {

std::optional<CancelToken> InteractionState::try_begin(int64_t conversation_id) {
  return m_turns.with([&](auto& turns) -> std::optional<CancelToken> {
    // A busy conversation yields nothing, and the running turn's token stays in place.
    if (turns.count(conversation_id)) return std::nullopt;
    CancelToken token;
    turns.emplace(conversation_id, Turn{token, false});
    return token;
  });
}

bool InteractionState::end(int64_t conversation_id, const CancelToken& token) {
  return m_turns.with([&](auto& turns) {
    auto it = turns.find(conversation_id);
    // Only the token that registered the entry may remove it; any other end returns false and
    // changes nothing.
    if (it == turns.end() || !it->second.token.same_as(token)) return false;
    bool abandoned = it->second.abandoned;
    turns.erase(it);
    return abandoned;
  });
}

bool InteractionState::cancel(int64_t conversation_id) {
  // The token is copied out and fired after the lock is released, as in abandon_all.
  auto token = m_turns.with([&](auto& turns) -> std::optional<CancelToken> {
    auto it = turns.find(conversation_id);
    if (it == turns.end()) return std::nullopt;
    return it->second.token;
  });
  if (!token) return false;
  token->cancel();
  return true;
}

size_t InteractionState::abandon_all() {
  // Fired outside the lock: a token's wake-ups may take other locks.
  auto tokens = m_turns.with([&](auto& turns) {
    std::vector<CancelToken> out;
    for (auto& [id, turn] : turns) {
      // Flags are set under the lock, so end reports the turn abandoned even when it finishes
      // before its token is fired.
      turn.abandoned = true;
      out.push_back(turn.token);
    }
    return out;
  });
  for (const auto& token : tokens) token.cancel();
  return tokens.size();
}

bool InteractionState::is_running(int64_t conversation_id) {
  return m_turns.with([&](auto& turns) { return turns.count(conversation_id) != 0; });
}

void abandon_turns_on_page_loss(platform::PageLostSignal& signal,
                                std::shared_ptr<InteractionState> state, std::string window_label) {
  signal.subscribe(
      [state = std::move(state), window_label = std::move(window_label)](std::string_view lost) {
        if (lost != window_label) return;
        // Nobody can follow or stop these turns any more: they end as cancelled,
        // so the reloaded page finds them over and may send again.
        size_t ended = state->abandon_all();
        if (ended > 0)
          TLOG_WARN(kEngineTarget, "cancelled {} running chat turn(s) of the lost page", ended);
      });
}

}  // namespace tandemix::engine
