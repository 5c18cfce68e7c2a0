#pragma once
// Cancellation: a shared flag that work polls or waits on, plus callbacks so
// blocking waits (curl's poll, condition variables) can be woken at once.
// Thread-safe; copies of a CancelToken share one state.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tandemix {

class CancelToken {
 public:
  using Callback = std::function<void()>;

  CancelToken() : m_state(std::make_shared<State>()) {}

  // A token that never fires (for calls without a cancel path).
  static CancelToken none() { return CancelToken(); }

  void cancel() const {
    std::map<int, Callback> callbacks;
    {
      std::lock_guard lock(m_state->mutex);
      if (m_state->cancelled) return;
      m_state->cancelled = true;
      callbacks.swap(m_state->callbacks);
    }
    m_state->cv.notify_all();
    for (auto& [id, cb] : callbacks) cb();
  }

  bool is_cancelled() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
  }

  // Runs `cb` once on cancel (at once if already cancelled). Returns an id
  // for remove_callback; the callback must not block.
  int on_cancel(Callback cb) const {
    {
      std::lock_guard lock(m_state->mutex);
      if (!m_state->cancelled) {
        int id = ++m_state->next_id;
        m_state->callbacks.emplace(id, std::move(cb));
        return id;
      }
    }
    cb();
    return 0;
  }
  void remove_callback(int id) const {
    std::lock_guard lock(m_state->mutex);
    m_state->callbacks.erase(id);
  }

  // Waits up to `timeout`; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, timeout, [&] { return m_state->cancelled; });
  }

  bool same_as(const CancelToken& other) const { return m_state == other.m_state; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    int next_id = 0;
    std::map<int, Callback> callbacks;
  };
  std::shared_ptr<State> m_state;
};

// Removes a callback registration when leaving a scope.
class CancelRegistration {
 public:
  CancelRegistration(const CancelToken& token, CancelToken::Callback cb)
      : m_token(token), m_id(token.on_cancel(std::move(cb))) {}
  ~CancelRegistration() {
    if (m_id != 0) m_token.remove_callback(m_id);
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  CancelToken m_token;
  int m_id;
};

}  // namespace tandemix
