/*
 * Turns tool-server, desk and chat events into short summary records, each written through the
 * TLOG macros under kFlowTarget. Each function only formats the plain values it is given. The
 * macros check the level before formatting, so filtered-out debug detail costs nothing. Where a
 * function writes several records, the info summary comes first and the indented debug lines
 * follow it.
 */
#include "logging/flow.hpp"

#include <fmt/format.h>

#include <string>

#include "logging/logger.hpp"

namespace tandemix::logging {

// A count that is absent and a count of zero are treated alike: both are left out of the info
// line, and both get a debug line. For example, tools 5, resources 0 and prompts absent give "🔌
// [MCP] Connected: name, 5 tools", plus debug lines for resources and prompts.
void log_mcp_connected(std::string_view server_name, mcp::ServerId server_id,
                       std::optional<size_t> tool_count, std::optional<size_t> resource_count,
                       std::optional<size_t> prompt_count) {
  std::string line = fmt::format("🔌 [MCP] Connected: {}", server_name);
  auto append = [&line](std::optional<size_t> count, std::string_view noun) {
    if (count && *count != 0) line += fmt::format(", {} {}", *count, noun);
  };
  append(tool_count, "tools");
  append(resource_count, "resources");
  append(prompt_count, "prompts");
  TLOG_INFO(kFlowTarget, "{}", line);

  auto missing = [&](std::optional<size_t> count, std::string_view noun) {
    if (!count || *count == 0)
      TLOG_DEBUG(kFlowTarget, "  └─ No {} available for {}", noun, server_name);
  };
  missing(tool_count, "tools");
  missing(resource_count, "resources");
  missing(prompt_count, "prompts");
  TLOG_DEBUG(kFlowTarget, "  └─ Server ID: {}", server_id.value());
}

// Equal counts, including 0 of 0, log as complete at info level; any shortfall is logged as a
// warning.
void log_mcp_auto_connect_complete(size_t connected, size_t total) {
  if (connected == total) {
    TLOG_INFO(kFlowTarget, "✅ [MCP] Auto-connection complete: {}/{} servers connected", connected,
              total);
  } else {
    TLOG_WARN(kFlowTarget, "⚠️ [MCP] Auto-connection partial: {}/{} servers connected",
              connected, total);
  }
}

void log_mcp_update(std::string_view server_name, mcp::ServerId server_id) {
  TLOG_INFO(kFlowTarget, "📝 [Server] Updated: {} (ID: {})", server_name, server_id.value());
}

void log_conversations_loaded(std::string_view desk_id, size_t count,
                              const std::vector<std::pair<int64_t, int64_t>>& conversations) {
  TLOG_INFO(kFlowTarget, "📂 [DB] Loaded {} conversations for {}", count, desk_id);
  for (const auto& [id, messages] : conversations)
    TLOG_DEBUG(kFlowTarget, "  └─ Conversation {} has {} messages", id, messages);
}

void log_desk_switch_with_stats(std::string_view desk_name, std::string_view desk_id,
                                size_t conversations, int64_t messages) {
  TLOG_INFO(kFlowTarget, "🏢 Switched to \"{}\" ({} conversations, {} messages)", desk_name,
            conversations, messages);
  TLOG_DEBUG(kFlowTarget, "  └─ Desk ID: {}", desk_id);
}

// The succeeded/executed ratio appears only when some tool failed. tools_failed only picks the
// form, and its value is never printed; for example, 3 rounds with 4 executed, 3 succeeded and 1
// failed give "3 rounds, 3/4 tools succeeded".
void log_interaction_complete(uint32_t rounds, uint32_t tools_executed, size_t tools_succeeded,
                              size_t tools_failed) {
  if (tools_failed > 0) {
    TLOG_INFO(kFlowTarget, "⚡ Interaction complete: {} rounds, {}/{} tools succeeded", rounds,
              tools_succeeded, tools_executed);
  } else {
    TLOG_INFO(kFlowTarget, "⚡ Interaction complete: {} rounds, {} tools executed", rounds,
              tools_executed);
  }
}

// The tag reads [Server] whatever kind of item was added.
void log_item_added(std::string_view name, std::string_view desk_id) {
  TLOG_INFO(kFlowTarget, "➕ [Server] Added: {} to desk: {}", name, desk_id);
}

}  // namespace tandemix::logging
