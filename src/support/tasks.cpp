/*
 * Runs spawned tasks on threads that start on demand and exit after idling. Shared counters under
 * one mutex drive the pool: spawn starts a thread whenever idle workers are fewer than queued
 * tasks. A worker that times out with nothing to do records its id in m_finished, and a later
 * spawn joins and drops it. wait_idle and the destructor wait on m_idle_cv until the queue is
 * empty and no task runs.
 */
#include "support/tasks.hpp"

#include <algorithm>

namespace tandemix {

TaskRunner::TaskRunner(std::chrono::milliseconds idle_timeout) : m_idle_timeout(idle_timeout) {}

TaskRunner::~TaskRunner() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(m_mutex);
    // Drains all work before stopping, so queued tasks still run. m_stopping is set only after
    // this, which lets workers that wake with an empty queue exit without recording their ids.
    m_idle_cv.wait(lock, [&] { return m_queue.empty() && m_running == 0; });
    m_stopping = true;
    // Threads are moved out under the lock and joined after it is released, because workers need
    // the mutex to see m_stopping and return.
    threads.swap(m_threads);
  }
  m_work_cv.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void TaskRunner::spawn(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(m_mutex);
    reap_finished_locked(finished);
    m_queue.push_back(std::move(task));
    // Example: with 2 idle workers and 3 queued tasks after the push, a thread starts. With 3 idle
    // workers, a notified worker takes the task instead.
    if (m_idle < m_queue.size()) m_threads.emplace_back([this] { worker_loop(); });
  }
  m_work_cv.notify_one();
  // Reaped threads have already recorded their exit. They are joined outside the lock so spawn
  // never holds the mutex while waiting on a thread.
  for (auto& t : finished) t.join();
}

void TaskRunner::reap_finished_locked(std::vector<std::thread>& out) {
  if (m_finished.empty()) return;
  auto it = std::partition(m_threads.begin(), m_threads.end(), [&](const std::thread& t) {
    return std::find(m_finished.begin(), m_finished.end(), t.get_id()) == m_finished.end();
  });
  for (auto move_it = it; move_it != m_threads.end(); ++move_it) out.push_back(std::move(*move_it));
  m_threads.erase(it, m_threads.end());
  m_finished.clear();
}

void TaskRunner::wait_idle() {
  std::unique_lock lock(m_mutex);
  m_idle_cv.wait(lock, [&] { return m_queue.empty() && m_running == 0; });
}

size_t TaskRunner::thread_count() const {
  std::lock_guard lock(m_mutex);
  // Finished threads stay in m_threads until the next spawn reaps them, so they are subtracted
  // here.
  return m_threads.size() - m_finished.size();
}

void TaskRunner::worker_loop() {
  std::unique_lock lock(m_mutex);
  while (true) {
    // The worker counts as idle only while it waits, which is the count spawn compares against the
    // queue.
    ++m_idle;
    bool woke =
        m_work_cv.wait_for(lock, m_idle_timeout, [&] { return m_stopping || !m_queue.empty(); });
    --m_idle;
    if (m_queue.empty()) {
      // A timeout with an empty queue ends the worker. A wake with an empty queue, when another
      // worker took the task, waits again.
      if (m_stopping || !woke) {
        if (!m_stopping) m_finished.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto task = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_running;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task that throws must not take the worker (or the process) down.
    }
    // Destroys the callable and its captures before relocking, so their destructors run without
    // the mutex.
    task = nullptr;
    lock.lock();
    --m_running;
    // Wakes wait_idle and the destructor only when the last running task ends with nothing queued.
    if (m_queue.empty() && m_running == 0) m_idle_cv.notify_all();
  }
}

}  // namespace tandemix
