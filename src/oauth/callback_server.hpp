#pragma once
// The loopback callback server of the Google sign-in: a small blocking HTTP
// server on 127.0.0.1 that receives the browser's redirect from the identity
// provider, answers it with a finished page and puts the authorization code
// into a shared code slot.
//
// Threading: start_oauth_server binds the port and starts one thread of the
// server's own, which serves one request at a time in arrival order. The
// thread ends after the success page, after the provider's error page, at
// the deadline (even when no request ever came) or on stop(); the port is
// free again once it has ended. The CallbackServer object owns the thread:
// destroying it stops the server and joins the thread.
//
// A code is accepted only together with the `state` value the sign-in put
// into its authorization URL (compared in constant time); anything else is
// answered with the error page and the server keeps listening, so a page
// that merely knows the port cannot plant a code.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/result.hpp"
#include "support/synchronized.hpp"

namespace tandemix::oauth {

inline constexpr const char* kLogTarget = "quillmar_tandemix::oauth";

// Tried in this order; 8081 to 8089 are deliberately not in it.
inline constexpr std::array<uint16_t, 6> kCallbackPorts{8080, 8090, 8091, 8092, 3000, 3001};
inline constexpr std::chrono::milliseconds kCallbackDeadline{600'000};

// Filled once by the server thread with the decoded authorization code.
using CodeSlot = Synchronized<std::optional<std::string>>;

struct CallbackServerOptions {
  std::vector<uint16_t> ports{kCallbackPorts.begin(), kCallbackPorts.end()};
  // Counted from the start; a request at exactly the deadline is served.
  std::chrono::milliseconds deadline = kCallbackDeadline;
};

class CallbackServer {
 public:
  struct Shared;

  CallbackServer(std::shared_ptr<Shared> shared, std::thread thread);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  uint16_t port() const;
  // "127.0.0.1:PORT"
  std::string address() const;
  const std::shared_ptr<CodeSlot>& code_slot() const;

  // Ends the server and joins its thread; idempotent. Not from the server's
  // own thread.
  void stop();
  bool is_stopped() const;
  // True once the server has ended (by itself or by stop()) within `timeout`.
  bool wait_stopped(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
};

// Binds the first free port of options.ports on 127.0.0.1 and starts the
// server thread. `expected_state` is the `state` of the authorization URL
// (must not be empty). Fails with "Failed to start callback server on any
// port: Some({last bind error})" when no port can be bound.
Result<std::shared_ptr<CallbackServer>> start_oauth_server(
    std::string expected_state, const CallbackServerOptions& options = {});

}  // namespace tandemix::oauth
