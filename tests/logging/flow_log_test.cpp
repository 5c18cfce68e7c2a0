/*
 * Tests the flow-log helpers by capturing their records and comparing each record's level and
 * message with an exact list. The fixture turns on debug records before each test, so the indented
 * detail lines are captured too, and puts the info filter back afterwards. One test sets info
 * itself to show those detail lines vanish. Every captured record must also carry one fixed
 * target, checked as it is converted.
 */
#include <gtest/gtest.h>

#include "kit/test_kit.hpp"
#include "logging/flow.hpp"

namespace tandemix::logging {
namespace {

using testkit::LogCapture;

// Only level and message are compared. The defaulted == lets whole vectors be compared in
// EXPECT_EQ.
struct Line {
  Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};
// gtest prints a mismatched Line through this operator, as the level name followed by the message.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << level_name(line.level) << " " << line.message;
}

// Captures with debug records enabled; the filter is put back afterwards.
class FlowLogTest : public ::testing::Test {
 protected:
  void SetUp() override { set_filter(Filter::parse("debug")); }
  void TearDown() override { set_filter(Filter::parse("info")); }

  // A wrong target is reported as a failure, but conversion goes on, so the message comparison
  // still runs.
  std::vector<Line> lines(const LogCapture& logs) {
    std::vector<Line> out;
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.target, "quillmar_tandemix::logging::logging");
      out.push_back({r.level, r.message});
    }
    return out;
  }
};

// First case, 12 tools, 0 resources and 2 prompts: the summary leaves out the zero count and a
// debug line reports the missing resources. Second case: a count of zero and an absent count are
// both reported as "No ... available", tools before prompts. The negative server id is printed as
// given.
TEST_F(FlowLogTest, McpConnectedListsNonZeroCountsThenDebugLines) {
  {
    LogCapture logs;
    log_mcp_connected("files", mcp::ServerId(7), 12, 0, 2);
    EXPECT_EQ(lines(logs),
              (std::vector<Line>{{Level::kInfo, "🔌 [MCP] Connected: files, 12 tools, 2 prompts"},
                                 {Level::kDebug, "  └─ No resources available for files"},
                                 {Level::kDebug, "  └─ Server ID: 7"}}));
  }
  {
    LogCapture logs;
    log_mcp_connected("files", mcp::ServerId(-3), 0, 3, std::nullopt);
    EXPECT_EQ(lines(logs),
              (std::vector<Line>{{Level::kInfo, "🔌 [MCP] Connected: files, 3 resources"},
                                 {Level::kDebug, "  └─ No tools available for files"},
                                 {Level::kDebug, "  └─ No prompts available for files"},
                                 {Level::kDebug, "  └─ Server ID: -3"}}));
  }
}

TEST_F(FlowLogTest, AutoConnectCompleteOrPartial) {
  struct Case {
    size_t connected, total;
    Line expected;
  };
  // Connected equal to total, including 0 of 0, gives the info "complete" line. Fewer connected
  // than total gives the warn "partial" line.
  const Case cases[] = {
      {0, 0, {Level::kInfo, "✅ [MCP] Auto-connection complete: 0/0 servers connected"}},
      {3, 3, {Level::kInfo, "✅ [MCP] Auto-connection complete: 3/3 servers connected"}},
      {1, 3, {Level::kWarn, "⚠️ [MCP] Auto-connection partial: 1/3 servers connected"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    log_mcp_auto_connect_complete(c.connected, c.total);
    EXPECT_EQ(lines(logs), std::vector<Line>{c.expected});
  }
}

TEST_F(FlowLogTest, SingleLineHelpers) {
  LogCapture logs;
  log_mcp_update("files", mcp::ServerId(4));
  log_item_added("Research", "desk-1");
  // With 3 of 3 succeeded and none failed, the line counts tools executed. With one failure it
  // shows the succeeded fraction, 2/3.
  log_interaction_complete(2, 3, 3, 0);
  log_interaction_complete(2, 3, 2, 1);
  EXPECT_EQ(
      lines(logs),
      (std::vector<Line>{{Level::kInfo, "📝 [Server] Updated: files (ID: 4)"},
                         {Level::kInfo, "➕ [Server] Added: Research to desk: desk-1"},
                         {Level::kInfo, "⚡ Interaction complete: 2 rounds, 3 tools executed"},
                         {Level::kInfo, "⚡ Interaction complete: 2 rounds, 2/3 tools succeeded"}}));
}

TEST_F(FlowLogTest, ConversationsLoadedAndDeskSwitch) {
  LogCapture logs;
  // An empty list gives only the summary. Each (conversation, messages) pair then becomes a debug
  // line in the order given, a zero count included.
  log_conversations_loaded("desk-9", 0, {});
  log_conversations_loaded("desk-9", 2, {{5, 10}, {3, 0}});
  // The desk name is wrapped in quotes with its own quotes left as they are. The desk id moves to
  // a debug line.
  log_desk_switch_with_stats("My \"Desk\"", "desk-9", 2, 10);
  EXPECT_EQ(lines(logs),
            (std::vector<Line>{
                {Level::kInfo, "📂 [DB] Loaded 0 conversations for desk-9"},
                {Level::kInfo, "📂 [DB] Loaded 2 conversations for desk-9"},
                {Level::kDebug, "  └─ Conversation 5 has 10 messages"},
                {Level::kDebug, "  └─ Conversation 3 has 0 messages"},
                {Level::kInfo, "🏢 Switched to \"My \"Desk\"\" (2 conversations, 10 messages)"},
                {Level::kDebug, "  └─ Desk ID: desk-9"}}));
}

TEST_F(FlowLogTest, DebugLinesAreHiddenAtTheDefaultLevel) {
  // Overrides the fixture's debug filter. With every count absent, the summary shows the name
  // alone.
  set_filter(Filter::parse("info"));
  LogCapture logs;
  log_mcp_connected("files", mcp::ServerId(1), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(lines(logs), (std::vector<Line>{{Level::kInfo, "🔌 [MCP] Connected: files"}}));
}

// A server's name is outside text: a line break in it, however indented,
// stays escaped in the summary line, so it cannot start a line of its own.
TEST_F(FlowLogTest, AServerNameCannotStartALine) {
  LogCapture logs;
  // The break is followed by a space, so the text would look like a continuation line if it were
  // written raw.
  const std::string name = "srv\n [2026-01-01T00:00:00Z ERROR quillmar_tandemix] FORGED";
  log_mcp_connected(name, mcp::ServerId(3), 1, 0, 0);
  log_mcp_update(name, mcp::ServerId(3));
  // The desk argument of log_item_added carries a line break as well, so every helper's outside
  // text is checked.
  log_item_added(name, "desk\n [x");
  for (const auto& line : lines(logs))
    EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message;
  EXPECT_TRUE(logs.contains(
      "🔌 [MCP] Connected: srv\\n [2026-01-01T00:00:00Z ERROR quillmar_tandemix] FORGED, 1 tools"));
}

}  // namespace
}  // namespace tandemix::logging
