#pragma once
// What the interaction engine needs of its neighbours, as narrow interfaces:
// the workspace data (chat items, desks, attached resources), the desk's
// tool servers, and the usage analytics of tool calls. Start-up wires the
// real ones (workspace store, MCPRegistry, analytics sender); tests wire
// fakes where no real part can run.
//
// Threading: every member may be called from any worker thread, also
// concurrently (the tool calls of one round run at once).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "llm/provider.hpp"
#include "models/chat_types.hpp"
#include "support/cancel.hpp"
#include "support/log_text.hpp"
#include "support/os.hpp"
#include "support/result.hpp"

namespace tandemix::engine {

// The part of a desk the engine reads.
struct DeskInfo {
  std::optional<std::string> system_prompt;
};

// One row of `resources`, as the chat turn reads an attachment.
struct ResourceRow {
  std::string name;
  std::string resource_type;
  std::optional<std::string> path;
  std::optional<std::string> file_type;
  bool is_available = true;
};

class ChatStore {
 public:
  virtual ~ChatStore() = default;
  // Inserts the item under the conversation's next sequence number (taken
  // atomically with the insert; the item's own `sequence` is ignored) and
  // announces the change with "conversation-updated". A failed announcement
  // is logged by the store and does not fail the save. Returns the sequence.
  virtual Result<int64_t> save_item(const models::ChatMessageItem& item) = 0;
  // The desk, or nullopt when no desk has that id.
  virtual Result<std::optional<DeskInfo>> find_desk(const std::string& desk_id) = 0;
  // The resource row, or nullopt when no row has that id.
  virtual Result<std::optional<ResourceRow>> find_resource(const std::string& resource_id) = 0;
  // Opens an attached file to send it, by the file commands' rule on the
  // open file: never the application's own data, only a regular file. The
  // error text is the reason, for the note the model gets.
  virtual Result<UniqueFd> open_attachment(const std::string& path) = 0;
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // The desk's tool list (never fails: a desk without servers has none).
  virtual std::vector<provider::ToolSpec> desk_tools(const std::string& desk_id) = 0;
  // Runs one tool of the desk by its plain name with the registry's time
  // limit. `cancel` fires when the turn is cancelled; the call should then
  // end soon, but the engine does not wait for it.
  virtual Result<nlohmann::json> call_tool(const std::string& desk_id, const std::string& name,
                                           nlohmann::json input, const CancelToken& cancel) = 0;
  // A text a server of the desk wrote, as a log line of ours may show it:
  // escaped, and with the values the desk's servers were given (their
  // environment and header values, which may be tokens) masked. Without
  // servers of its own there is nothing to mask.
  virtual std::string text_for_log(const std::string& /*desk_id*/, std::string_view text) {
    return log_safe(text);
  }
};

// One finished tool call, for the usage analytics.
struct ToolUsage {
  std::string desk_id;
  std::string tool_name;
  bool success = false;
  std::optional<std::string> error;
  uint64_t duration_ms = 0;
  // The call ran out of its time (told by the error's kind, not its text).
  bool timed_out = false;
};

class ToolUsageSink {
 public:
  virtual ~ToolUsageSink() = default;
  // Fire and forget: must return at once.
  virtual void tool_finished(ToolUsage usage) = 0;
};

}  // namespace tandemix::engine
