#pragma once
// The pending Google sign-in, shared between its commands and threads.
//
// The three cells are separate shared objects, each behind its own mutex, so
// that a thread can keep one alive on its own (the code waiter holds
// `auth_code` only). Nobody holds two of them at once, except the code
// waiter: the server's code slot, then `auth_code`, always in that order.
//
// `attempt` owns the running callback server and its code waiter. Each
// start_google_oauth stops the previous attempt (closing its port and ending
// its waiter) before it starts a new one, and the deadline ends an abandoned
// one, so abandoned attempts never pile up on the port list.
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/managed_state.hpp"
#include "oauth/callback_server.hpp"
#include "support/cancel.hpp"
#include "support/synchronized.hpp"

namespace tandemix::oauth {

using TextCell = Synchronized<std::optional<std::string>>;

// One sign-in attempt: its callback server and the code waiter, a thread
// that looks every 100 ms for a code in the server's slot and moves it into
// `auth_code`. The waiter ends once it has moved a code, when the server
// ends without one, or on stop(). Destroying the attempt stops both.
class SignInAttempt {
 public:
  SignInAttempt(std::shared_ptr<CallbackServer> server, std::shared_ptr<TextCell> auth_code);
  ~SignInAttempt();
  SignInAttempt(const SignInAttempt&) = delete;
  SignInAttempt& operator=(const SignInAttempt&) = delete;

  CallbackServer& server() { return *m_server; }
  // Stops the server, then the waiter, and joins the waiter. Idempotent.
  void stop();
  // True once the waiter thread has ended, within `timeout`.
  bool wait_waiter_done(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<CallbackServer> m_server;
  CancelToken m_stop;
  CancelToken m_done;
  std::thread m_waiter;
};

struct OAuthState {
  // The code the callback delivered; emptied by start_google_oauth.
  const std::shared_ptr<TextCell> auth_code = std::make_shared<TextCell>();
  // The PKCE verifier of the pending sign-in: a secret, never logged.
  const std::shared_ptr<TextCell> code_verifier = std::make_shared<TextCell>();
  // "http://127.0.0.1:{port}" of the pending sign-in's callback server.
  const std::shared_ptr<TextCell> redirect_uri = std::make_shared<TextCell>();

  Synchronized<std::unique_ptr<SignInAttempt>> attempt;
  // Which ports the callback server tries and how long it listens; tests
  // narrow these to free ports and short deadlines.
  Synchronized<CallbackServerOptions> callback_options;

  OAuthState() = default;
  ~OAuthState();
  OAuthState(const OAuthState&) = delete;
  OAuthState& operator=(const OAuthState&) = delete;

  // Takes the running attempt out and stops it (outside the lock). Safe to
  // call when there is none.
  void stop_attempt();
};

}  // namespace tandemix::oauth

namespace tandemix {
template <>
struct is_managed_state<oauth::OAuthState> : std::true_type {};
}  // namespace tandemix
