#include "logging/logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "kit/test_kit.hpp"

namespace tandemix {
namespace {

using logging::Level;

// Applies TANDEMIX_LOG the way start-up does, then restores the default.
class EnvFilter {
 public:
  explicit EnvFilter(const char* value) {
    if (value)
      setenv("TANDEMIX_LOG", value, 1);
    else
      unsetenv("TANDEMIX_LOG");
    logging::init_from_env();
  }
  ~EnvFilter() {
    unsetenv("TANDEMIX_LOG");
    logging::init_from_env();
  }
};

TEST(Logger, StartupFilterTable) {
  struct Case {
    const char* env;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, Level::kInfo, "quillmar_tandemix::db", true},
      {nullptr, Level::kDebug, "quillmar_tandemix::db", false},
      {nullptr, Level::kWarn, "other_crate", true},
      // A bare level is replaced by Info.
      {"trace", Level::kDebug, "quillmar_tandemix", false},
      {"trace", Level::kInfo, "quillmar_tandemix", true},
      {"error", Level::kInfo, "quillmar_tandemix", true},
      {"debug", Level::kDebug, "quillmar_tandemix::mcp", false},
      // Module directives are kept, with their sub-modules.
      {"quillmar_tandemix::mcp=debug", Level::kDebug, "quillmar_tandemix::mcp", true},
      {"quillmar_tandemix::mcp=debug", Level::kDebug, "quillmar_tandemix::mcp::client", true},
      {"quillmar_tandemix::mcp=debug", Level::kTrace, "quillmar_tandemix::mcp", false},
      {"quillmar_tandemix::mcp=debug", Level::kDebug, "quillmar_tandemix::mcpx", false},
      {"quillmar_tandemix::mcp=debug", Level::kDebug, "quillmar_tandemix::db", false},
      {"trace,quillmar_tandemix::db=warn", Level::kInfo, "quillmar_tandemix::db", false},
      {"trace,quillmar_tandemix::db=warn", Level::kInfo, "quillmar_tandemix::config", true},
      {"quillmar_tandemix=debug,quillmar_tandemix::db=error", Level::kWarn, "quillmar_tandemix::db",
       false},
      {"quillmar_tandemix=debug,quillmar_tandemix::db=error", Level::kDebug,
       "quillmar_tandemix::auth", true},
      {"quillmar_tandemix::db=off", Level::kError, "quillmar_tandemix::db", false},
      {" , garbage=loud ,", Level::kInfo, "quillmar_tandemix", true},
  };
  for (const auto& c : cases) {
    EnvFilter env(c.env);
    EXPECT_EQ(logging::enabled(c.level, c.target), c.enabled)
        << (c.env ? c.env : "(unset)") << " " << logging::level_name(c.level) << " " << c.target;
  }
}

TEST(Logger, RecordsReachListenersWithTargetAndLevel) {
  EnvFilter env(nullptr);
  testkit::LogCapture logs;
  TLOG_INFO("quillmar_tandemix::db", "📊 value {}", 7);
  TLOG_DEBUG("quillmar_tandemix::db", "hidden");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "quillmar_tandemix::db");
  EXPECT_EQ(records[0].message, "📊 value 7");
  EXPECT_EQ(records[0].level, Level::kInfo);
}

// Records are held and written in batches; these tests read stderr, so they
// empty the buffer before capturing and before reading.
std::string captured_stderr() {
  logging::flush();
  return ::testing::internal::GetCapturedStderr();
}

void capture_stderr() {
  logging::flush();
  ::testing::internal::CaptureStderr();
}

TEST(Logger, RecordLineOnStderrHasSecondsLevelTargetMessage) {
  EnvFilter env(nullptr);
  capture_stderr();
  TLOG_WARN("quillmar_tandemix::db", "⚠️ value {}", 7);
  TLOG_INFO("quillmar_tandemix", "🚀 up");
  std::string text = captured_stderr();
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"((^|\n)\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z WARN  quillmar_tandemix::db\] ⚠️ value 7\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z INFO  quillmar_tandemix\] 🚀 up\n)")))
      << text;
}

// A warning takes the records held before it out with it, in order, and
// flush() writes whatever is held: no line is lost or reordered by holding.
TEST(Logger, HeldRecordsReachStderrInOrderAtAWarningOrFlush) {
  EnvFilter env(nullptr);
  capture_stderr();
  TLOG_INFO("quillmar_tandemix", "📋 first");
  TLOG_INFO("quillmar_tandemix", "📋 second");
  TLOG_WARN("quillmar_tandemix", "⚠️ third");
  std::string text = ::testing::internal::GetCapturedStderr();
  const size_t first = text.find("] 📋 first\n");
  const size_t second = text.find("] 📋 second\n");
  const size_t third = text.find("] ⚠️ third\n");
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_TRUE(first < second && second < third) << text;

  capture_stderr();
  TLOG_DEBUG("quillmar_tandemix", "hidden by the filter");
  TLOG_INFO("quillmar_tandemix", "📋 fourth");
  text = captured_stderr();
  EXPECT_NE(text.find("] 📋 fourth\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden by the filter"), std::string::npos) << text;
}

// Outside text quoted in a message (an error echoing input) can neither
// end the record nor forge another, and invalid bytes never reach stderr.
TEST(Logger, OutsideTextStaysInOneRecord) {
  EnvFilter env(nullptr);
  testkit::LogCapture logs;
  capture_stderr();
  const std::string forged =
      "bad\n[2026-01-01T00:00:00Z ERROR quillmar_tandemix] forged\r\x1b[2J\xff end";
  TLOG_ERROR("quillmar_tandemix::db", "❌ Failed to parse: {}", forged);
  std::string text = captured_stderr();
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  const std::string expected =
      "❌ Failed to parse: bad\\n[2026-01-01T00:00:00Z ERROR quillmar_tandemix] "
      "forged\\r\\u{1b}[2J\\xff end";
  EXPECT_EQ(records[0].message, expected);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.ends_with("] " + expected + "\n")) << text;

  // Indented lines that our code built (payloads, trees) stay lines of the
  // record: none of them can pass for a record of its own.
  logs.clear();
  TLOG_INFO("quillmar_tandemix::llm", "📜 Conversation:\n{}",
            logging::Lines{"  └─ user: \"a\nb\"\n"});
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "📜 Conversation:\n  └─ user: \"a\\nb\"\n");
  // The same text as a plain argument keeps none of its line breaks.
  logs.clear();
  TLOG_INFO("quillmar_tandemix::llm", "📜 Conversation:\n{}", "  └─ user: \"a\n b\"\n");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "📜 Conversation:\n  └─ user: \"a\\n b\"\\n");
}

// Only the format string's own line breaks continue a record. Outside text
// whose line break is followed by a space (so it would pass for a
// continuation) and then a record's head stays on the line it began on,
// whatever the kind of argument it arrives in.
TEST(Logger, AnArgumentNeverStartsALine) {
  EnvFilter env(nullptr);
  const std::string name = "srv\n [2026-01-01T00:00:00Z ERROR quillmar_tandemix] FORGED";
  const std::string_view view = name;
  capture_stderr();
  TLOG_INFO("quillmar_tandemix::mcp", "🔌 [MCP] Connected: {}", name);
  TLOG_INFO("quillmar_tandemix::mcp", "🔌 [MCP] Connected: {}", view);
  TLOG_INFO("quillmar_tandemix::mcp", "🔌 [MCP] Connected: {}", name.c_str());
  TLOG_INFO("quillmar_tandemix::mcp", "{:>70}", name);
  TLOG_INFO("quillmar_tandemix::mcp", "{}{}", '\n', " [2026-01-01T00:00:00Z ERROR x] FORGED");
  TLOG_INFO("quillmar_tandemix::mcp", "two lines:\n  └─ {} {:02}", name, 7);
  const std::string text = captured_stderr();
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(line.starts_with("[") || line.starts_with("  └─ srv")) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 7u) << text;
  EXPECT_NE(text.find("] 🔌 [MCP] Connected: srv\\n [2026-01-01T00:00:00Z ERROR "
                      "quillmar_tandemix] FORGED\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  └─ srv\\n [2026"), std::string::npos) << text;
  EXPECT_NE(text.find(" 07\n"), std::string::npos) << "numbers keep their format: " << text;
}

}  // namespace
}  // namespace tandemix
