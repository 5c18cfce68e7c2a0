#pragma once
// Shared set-up for the magic-operation tests: an App on a temporary
// database, a loopback fake of the three model APIs, a key store the test
// fills per provider, a fixed clock read in UTC, and the run's log files.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "kit/env_guard.hpp"
#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "llm/llm_fakes.hpp"
#include "magic/operation.hpp"

namespace tandemix::testkit {

// 2025-03-12 14:25:01.042 UTC.
inline TimePoint fixed_time() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1741789501)) +
         std::chrono::milliseconds(42);
}

// Local time is UTC while it lives.
class UtcZone {
 public:
  UtcZone() : m_tz("TZ", "UTC") { ::tzset(); }
  ~UtcZone() { ::tzset(); }

 private:
  EnvGuard m_tz;
};

inline std::string rule(char c) { return std::string(80, c); }

// One phase block as the log writes it at fixed_time().
inline std::string block(std::string_view phase, std::string_view content) {
  return rule('=') + "\n[2025-03-12 14:25:01.042] PHASE: " + std::string(phase) + "\n" + rule('=') +
         "\n" + std::string(content) + "\n\n";
}

class MagicTest : public ::testing::Test {
 protected:
  MagicTest() {
    m_env.data_dir = m_app.data_dir();
    m_env.db_path = db::get_db_path(m_app.app());
    m_env.endpoints = llm_fakes::endpoints_for(m_model);
    m_env.api_key = [this](llm_types::Vendor provider) -> Result<std::string> {
      auto it = m_keys.find(provider);
      if (it == m_keys.end())
        return fail(std::string(llm_types::display_name(provider)) +
                    " API key not configured. Please add your API key in Settings.");
      return it->second;
    };
    // Operations running at once report their usage from their own threads.
    m_env.track_usage = [this](std::string operation_type, std::string desk_id) {
      std::lock_guard lock(m_usage_mutex);
      m_usage.push_back(operation_type + "/" + desk_id);
    };
    m_env.clock = fixed_time;
  }

  void set_key(llm_types::Vendor provider, std::string key) { m_keys[provider] = key; }

  std::filesystem::path logs_dir() const { return m_app.data_dir() / "magic_logs"; }
  std::vector<std::filesystem::path> log_files() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs_dir(), ec))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }
  // The text of the only log file.
  std::string only_log() const {
    auto files = log_files();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : read_file(files[0]);
  }

  // The one request the fake model received, its body parsed.
  nlohmann::json sent_body() const {
    auto requests = m_model.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? nlohmann::json() : nlohmann::json::parse(requests.back().body);
  }

  UtcZone m_zone;
  TestApp m_app;
  FakeHttpServer m_model;
  magic::MagicEnvironment m_env;
  std::map<llm_types::Vendor, std::string> m_keys;
  std::mutex m_usage_mutex;
  std::vector<std::string> m_usage;  // read by the test once the operations ended
};

}  // namespace tandemix::testkit
