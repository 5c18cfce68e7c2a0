#pragma once
// Summary lines of the tool-server and chat flows. Each function formats its
// lines from plain values and writes them to the process-wide logger under
// kFlowTarget; none keeps state or fails. Safe from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "models/server_id.hpp"

namespace tandemix::logging {

inline constexpr const char* kFlowTarget = "quillmar_tandemix::logging::logging";

// Info "🔌 [MCP] Connected: {name}" plus the non-zero counts; debug lines for
// each missing count and the server id.
void log_mcp_connected(std::string_view server_name, mcp::ServerId server_id,
                       std::optional<size_t> tool_count, std::optional<size_t> resource_count,
                       std::optional<size_t> prompt_count);

// Info when every server connected, warn otherwise.
void log_mcp_auto_connect_complete(size_t connected, size_t total);

void log_mcp_update(std::string_view server_name, mcp::ServerId server_id);

// Info with the count, then one debug line per (conversation id, message
// count) pair in the order given.
void log_conversations_loaded(std::string_view desk_id, size_t count,
                              const std::vector<std::pair<int64_t, int64_t>>& conversations);

void log_desk_switch_with_stats(std::string_view desk_name, std::string_view desk_id,
                                size_t conversations, int64_t messages);

void log_interaction_complete(uint32_t rounds, uint32_t tools_executed, size_t tools_succeeded,
                              size_t tools_failed);

// The line for a newly added item (a desk, a tool server):
// "➕ [Server] Added: {name} to desk: {desk id}".
void log_item_added(std::string_view name, std::string_view desk_id);

}  // namespace tandemix::logging
