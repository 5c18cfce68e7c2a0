#pragma once
// A recording stand-in for the window system: which windows exist, the
// operations asked for in order, and operations told to fail.
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace tandemix::testkit {

class FakeWindows : public platform::Windows {
 public:
  explicit FakeWindows(std::set<std::string> open = {"main", "splashscreen"})
      : m_open(std::move(open)) {}

  // "close splashscreen", "show main", ...
  std::vector<std::string> ops() const {
    std::lock_guard lock(m_mutex);
    return m_ops;
  }
  void fail(const std::string& op) {
    std::lock_guard lock(m_mutex);
    m_failing.insert(op);
  }
  void remove(const std::string& label) {
    std::lock_guard lock(m_mutex);
    m_open.erase(label);
  }

  bool has_window(std::string_view label) override {
    std::lock_guard lock(m_mutex);
    return m_open.count(std::string(label)) != 0;
  }
  Result<void> show(std::string_view label) override { return op("show", label); }
  // Like the window system, closing a window that is gone fails.
  Result<void> close(std::string_view label) override {
    run_before_close();
    auto r = op("close", label);
    if (!r) return r;
    std::lock_guard lock(m_mutex);
    if (m_open.erase(std::string(label)) == 0)
      return tandemix::fail("Window " + std::string(label) + " not found");
    return r;
  }
  Result<bool> close_if_present(std::string_view label) override {
    run_before_close();
    std::lock_guard lock(m_mutex);
    if (m_open.count(std::string(label)) == 0) return false;
    std::string entry = "close " + std::string(label);
    m_ops.push_back(entry);
    if (m_failing.count(entry)) return tl::unexpected(fail_text(entry).error());
    m_open.erase(std::string(label));
    return true;
  }
  // Runs once, on the next close, before it reaches the window system: lets
  // a test put a second call in between.
  void before_next_close(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_before_close = std::move(hook);
  }
  Result<void> unminimize(std::string_view label) override { return op("unminimize", label); }
  Result<void> set_focus(std::string_view label) override { return op("focus", label); }
  Result<void> request_user_attention(std::string_view label) override {
    return op("attention", label);
  }

 private:
  void run_before_close() {
    std::function<void()> hook;
    {
      std::lock_guard lock(m_mutex);
      hook = std::exchange(m_before_close, nullptr);
    }
    if (hook) hook();
  }
  Result<void> op(const std::string& name, std::string_view label) {
    std::lock_guard lock(m_mutex);
    std::string entry = name + " " + std::string(label);
    m_ops.push_back(entry);
    if (m_failing.count(entry)) return fail_text(entry);
    return {};
  }
  static Result<void> fail_text(const std::string& entry) {
    return tandemix::fail("window system refused " + entry);
  }

  mutable std::mutex m_mutex;
  std::set<std::string> m_open;
  std::set<std::string> m_failing;
  std::vector<std::string> m_ops;
  std::function<void()> m_before_close;
};

}  // namespace tandemix::testkit
