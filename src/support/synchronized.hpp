/*
 * Wraps a value with its mutex so the value is reached only under the lock. There are three ways
 * in: a Locked guard that holds the lock for as long as it lives, with() that runs a callable
 * under the lock, and get/set that copy or replace the value whole. SharedSynchronized lets read()
 * callers share the lock while write() takes it alone.
 */
#pragma once
// Shared state that can only be reached with its lock held:
//   Synchronized<Map> m; m.lock()->insert(...);  m.with([](Map& v) { ... });
// Never hold the lock across network or process I/O.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tandemix {

template <class T, class Mutex = std::mutex>
class Synchronized {
 public:
  // Owns a unique_lock for its whole life, so the pointer it hands out is valid and guarded only
  // until the Locked object is destroyed.
  template <class U, class M>
  class Locked {
   public:
    Locked(U& value, M& mutex) : m_lock(mutex), m_value(&value) {}
    U* operator->() const { return m_value; }
    U& operator*() const { return *m_value; }

   private:
    std::unique_lock<M> m_lock;
    U* m_value;
  };

  Synchronized() = default;
  explicit Synchronized(T value) : m_value(std::move(value)) {}
  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

  // The returned guard must be kept in a variable while the value is used. A temporary, as in
  // lock()->insert(...), unlocks at the end of that statement.
  Locked<T, Mutex> lock() { return Locked<T, Mutex>(m_value, m_mutex); }

  // Returns whatever the callable returns, after the lock is released. A returned reference into
  // the value is then unguarded.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<Mutex> guard(m_mutex);
    return std::forward<F>(f)(m_value);
  }

  // Returns a copy made under the lock. The mutex is mutable so that this const method can still
  // lock it.
  T get() const {
    std::lock_guard<Mutex> guard(m_mutex);
    return m_value;
  }
  void set(T value) {
    std::lock_guard<Mutex> guard(m_mutex);
    m_value = std::move(value);
  }

 private:
  mutable Mutex m_mutex;
  T m_value{};
};

// Reader-writer variant: read() takes the shared lock.
template <class T>
class SharedSynchronized {
 public:
  SharedSynchronized() = default;
  SharedSynchronized(const SharedSynchronized&) = delete;
  SharedSynchronized& operator=(const SharedSynchronized&) = delete;

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock guard(m_mutex);
    // The callable receives a const reference, since other readers may hold the shared lock at the
    // same time.
    return std::forward<F>(f)(static_cast<const T&>(m_value));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock guard(m_mutex);
    return std::forward<F>(f)(m_value);
  }

 private:
  mutable std::shared_mutex m_mutex;
  T m_value{};
};

}  // namespace tandemix
