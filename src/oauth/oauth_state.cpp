/*
 * Runs each sign-in attempt's code waiter and tears attempts down. The waiter polls the server's
 * code slot and its stopped flag, then copies any code into auth_code. stop_attempt takes the
 * attempt out of OAuthState before stopping it.
 */
#include "oauth/oauth_state.hpp"

namespace tandemix::oauth {

namespace {
constexpr auto kWaiterInterval = std::chrono::milliseconds(100);
}

SignInAttempt::SignInAttempt(std::shared_ptr<CallbackServer> server,
                             std::shared_ptr<TextCell> auth_code)
    : m_server(std::move(server)) {
  std::shared_ptr<CodeSlot> slot = m_server->code_slot();
  std::shared_ptr<CallbackServer> watched = m_server;
  // Everything the thread uses is captured by value, so it reads no member of the attempt itself.
  m_waiter = std::thread([slot, auth_code, watched, stop = m_stop, done = m_done] {
    while (true) {
      // Read "stopped" before the slot: the server fills the slot before it
      // stops, so a code is never missed.
      bool server_ended = watched->is_stopped();
      bool moved = slot->with([&](std::optional<std::string>& code) {
        if (!code) return false;
        auth_code->set(*code);
        return true;
      });
      if (moved || server_ended) break;
      // A cancel from stop() ends this wait before the 100 ms have passed.
      if (stop.wait_for(kWaiterInterval)) break;
    }
    // Lets wait_waiter_done report the waiter's end.
    done.cancel();
  });
}

SignInAttempt::~SignInAttempt() { stop(); }

void SignInAttempt::stop() {
  m_server->stop();
  m_stop.cancel();
  // A thread cannot join itself, so the join is skipped when stop() runs on the waiter thread.
  if (m_waiter.joinable() && m_waiter.get_id() != std::this_thread::get_id()) m_waiter.join();
}

bool SignInAttempt::wait_waiter_done(std::chrono::milliseconds timeout) const {
  return m_done.wait_for(timeout);
}

OAuthState::~OAuthState() { stop_attempt(); }

void OAuthState::stop_attempt() {
  std::unique_ptr<SignInAttempt> previous;
  attempt.with([&](std::unique_ptr<SignInAttempt>& current) { previous = std::move(current); });
  // The attempt's destructor then calls stop() again, which does nothing more.
  if (previous) previous->stop();
}

}  // namespace tandemix::oauth
