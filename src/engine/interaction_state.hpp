#pragma once
// The running chat turns: one cancel signal per conversation. Registered as
// managed state at start-up and alive for the whole process.
//
// Threading: one mutex guards the map; it is held only for the
// check-and-register, the removal and the lookup-and-signal, never across
// I/O. Firing a token runs its wake-up callbacks outside the lock.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/managed_state.hpp"
#include "platform/platform.hpp"
#include "support/cancel.hpp"
#include "support/synchronized.hpp"

namespace tandemix::engine {

class InteractionState {
 public:
  // Registers a new turn for the conversation and returns its cancel signal;
  // nothing when a turn already runs for it (the running one is untouched).
  std::optional<CancelToken> try_begin(int64_t conversation_id);
  // Removes the conversation's entry if it is still `token`'s. True when the
  // turn was abandoned (see abandon_all) while it ran.
  bool end(int64_t conversation_id, const CancelToken& token);
  // Signals the running turn; false when none runs. The entry stays until
  // its turn ends; signalling twice is harmless.
  bool cancel(int64_t conversation_id);
  // Signals every running turn because the page that started them is gone
  // (its web process died): nobody waits for their answers any more, and a
  // reloaded page must find them ended. Returns how many were running.
  size_t abandon_all();
  bool is_running(int64_t conversation_id);

 private:
  struct Turn {
    CancelToken token;
    bool abandoned = false;
  };
  Synchronized<std::map<int64_t, Turn>> m_turns;
};

// Subscribes `state` to lost pages: when the page of `window_label` (the one
// page that starts turns) is lost, every running turn is abandoned
// (abandon_all) and the count is logged; other pages' losses change nothing.
void abandon_turns_on_page_loss(platform::PageLostSignal& signal,
                                std::shared_ptr<InteractionState> state, std::string window_label);

}  // namespace tandemix::engine

namespace tandemix {
template <>
struct is_managed_state<engine::InteractionState> : std::true_type {};
}  // namespace tandemix
