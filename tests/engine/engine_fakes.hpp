#pragma once
// Stand-ins for the engine's neighbours where a test needs to steer timing
// or failure: a tool executor scripted per tool name, an in-memory chat
// store, and a usage sink that records. Thread-safe.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ports.hpp"
#include "kit/test_kit.hpp"
#include "support/files.hpp"

namespace tandemix::testkit::engine_fakes {

using nlohmann::json;

// How one tool behaves: waits `delay` (cut short by the cancel token unless
// `ignore_cancel`), runs `before_answer` (a test's wait for another call's
// outcome, so the order of answers never rests on timing), then answers
// `result`, fails with `error`, or throws.
struct ToolScript {
  std::chrono::milliseconds delay{0};
  json result = json{{"content", json::array({{{"type", "text"}, {"text", "ok"}}})}};
  ErrorKind error_kind = ErrorKind::kOther;
  std::optional<std::string> error;
  bool throws = false;
  bool ignore_cancel = false;
  std::function<void()> before_answer;
};

// A `before_answer` that holds the call until the call of `tool` has been
// reported complete on `events`; a call left waiting 10 s fails the test.
inline std::function<void()> answer_after(const RecordingEventSink& events, std::string tool) {
  return [&events, tool = std::move(tool)] {
    bool reported = events.wait_for("tool-execution-completed", [&](const json& payload) {
      return payload.value("toolName", std::string()) == tool;
    });
    if (!reported) ADD_FAILURE() << "the call of " << tool << " was never reported complete";
  };
}

class FakeTools : public engine::ToolExecutor {
 public:
  void add(std::string name, ToolScript script, json schema = json{{"type", "object"}}) {
    std::lock_guard lock(m_mutex);
    m_tools[name] = script;
    m_schemas[name] = std::move(schema);
  }
  // Blocks tools that have `gate` set until release() (for cancel tests).
  void hold(std::string name) {
    std::lock_guard lock(m_mutex);
    m_held.push_back(std::move(name));
  }
  void release() {
    {
      std::lock_guard lock(m_mutex);
      m_held.clear();
    }
    m_cv.notify_all();
  }
  // Waits until `n` calls have started.
  bool wait_started(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_calls.size() >= n; });
  }
  std::vector<std::pair<std::string, json>> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

  std::vector<provider::ToolSpec> desk_tools(const std::string&) override {
    std::lock_guard lock(m_mutex);
    std::vector<provider::ToolSpec> out;
    for (const auto& [name, script] : m_tools)
      out.push_back(provider::ToolSpec{name, "The " + name + " tool", m_schemas[name]});
    return out;
  }

  Result<json> call_tool(const std::string& desk_id, const std::string& name, json input,
                         const CancelToken& cancel) override {
    ToolScript script;
    {
      std::unique_lock lock(m_mutex);
      m_calls.emplace_back(name, input);
      m_cv.notify_all();
      auto it = m_tools.find(name);
      if (it == m_tools.end())
        return fail(Error::not_found("Tool '" + name + "' not found in desk " + desk_id));
      script = it->second;
      auto held = [&] {
        for (const auto& h : m_held)
          if (h == name) return true;
        return false;
      };
      while (held() && !(cancel.is_cancelled() && !script.ignore_cancel))
        m_cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (script.delay.count() > 0) {
      if (script.ignore_cancel)
        std::this_thread::sleep_for(script.delay);
      else if (cancel.wait_for(script.delay))
        return fail(Error::cancelled("tool call aborted"));
    }
    if (script.before_answer) script.before_answer();
    if (script.throws) throw std::runtime_error("tool task crashed");
    if (script.error) return fail(*script.error, script.error_kind);
    return script.result;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<std::string, ToolScript> m_tools;
  std::map<std::string, json> m_schemas;
  std::vector<std::string> m_held;
  std::vector<std::pair<std::string, json>> m_calls;
};

class RecordingUsage : public engine::ToolUsageSink {
 public:
  void tool_finished(engine::ToolUsage usage) override {
    std::lock_guard lock(m_mutex);
    m_usages.push_back(std::move(usage));
  }
  std::vector<engine::ToolUsage> usages() const {
    std::lock_guard lock(m_mutex);
    return m_usages;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<engine::ToolUsage> m_usages;
};

// Keeps items in memory in insert order, sequence MAX + 1.
class MemoryStore : public engine::ChatStore {
 public:
  Result<int64_t> save_item(const models::ChatMessageItem& item) override {
    std::lock_guard lock(m_mutex);
    if (m_fail_saves) return fail("disk full");
    models::ChatMessageItem stored = item;
    stored.sequence = static_cast<int64_t>(m_items.size()) + 1;
    m_items.push_back(stored);
    return stored.sequence;
  }
  Result<std::optional<engine::DeskInfo>> find_desk(const std::string& desk_id) override {
    std::lock_guard lock(m_mutex);
    auto it = m_desks.find(desk_id);
    if (it == m_desks.end()) return std::optional<engine::DeskInfo>();
    return std::optional<engine::DeskInfo>(it->second);
  }
  Result<std::optional<engine::ResourceRow>> find_resource(const std::string&) override {
    return std::optional<engine::ResourceRow>();
  }
  Result<UniqueFd> open_attachment(const std::string& path) override {
    return files::open_for_reading(path);
  }
  void add_desk(std::string id, std::optional<std::string> system_prompt = std::nullopt) {
    std::lock_guard lock(m_mutex);
    m_desks[id] = engine::DeskInfo{std::move(system_prompt)};
  }
  void set_fail_saves(bool fail) {
    std::lock_guard lock(m_mutex);
    m_fail_saves = fail;
  }
  std::vector<models::ChatMessageItem> items() const {
    std::lock_guard lock(m_mutex);
    return m_items;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_items.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, engine::DeskInfo> m_desks;
  std::vector<models::ChatMessageItem> m_items;
  bool m_fail_saves = false;
};

}  // namespace tandemix::testkit::engine_fakes
