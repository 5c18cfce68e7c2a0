#pragma once
// An elastic task runner: a task never waits for a free worker. When no
// worker is idle a new thread starts; idle workers end after a while. Chat
// turns block on their tool calls, so a fixed small pool could deadlock.
//
// Thread-safe. The destructor waits for every queued and running task.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tandemix {

class TaskRunner {
 public:
  explicit TaskRunner(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void spawn(std::function<void()> task);
  // Blocks until no task is queued or running.
  void wait_idle();
  size_t thread_count() const;

 private:
  void worker_loop();
  void reap_finished_locked(std::vector<std::thread>& out);

  mutable std::mutex m_mutex;
  std::condition_variable m_work_cv;
  std::condition_variable m_idle_cv;
  std::deque<std::function<void()>> m_queue;
  std::vector<std::thread> m_threads;
  std::vector<std::thread::id> m_finished;
  size_t m_idle = 0;
  size_t m_running = 0;
  bool m_stopping = false;
  std::chrono::milliseconds m_idle_timeout;
};

// A value that changes over time; readers can wait for a change. Used for
// cancel signals handed to running work.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : m_value(std::move(initial)) {}

  void set(T value) {
    {
      std::lock_guard lock(m_mutex);
      m_value = std::move(value);
      ++m_version;
    }
    m_cv.notify_all();
  }
  T get() const {
    std::lock_guard lock(m_mutex);
    return m_value;
  }
  uint64_t version() const {
    std::lock_guard lock(m_mutex);
    return m_version;
  }
  // Waits until pred(value) holds or the timeout passes; returns the value
  // when the predicate held.
  template <class Pred>
  std::optional<T> wait_until(Pred pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, timeout, [&] { return pred(m_value); })) return std::nullopt;
    return m_value;
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  T m_value;
  uint64_t m_version = 0;
};

}  // namespace tandemix
