#pragma once
// Counts over the workspace data and the diagnostic dump. Each function opens
// its own short-lived connection; database failures are answered with
// SQLite's own text. Any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "support/result.hpp"

namespace tandemix::workspace {

// The user's conversations in the desk and the items stored in them.
struct DeskActivity {
  int64_t conversations = 0;
  int64_t messages = 0;
};
Result<DeskActivity> get_user_desk_activity(App& app, int64_t user_id, const std::string& desk_id);
// Tool executions stored in the desk's conversations.
Result<int64_t> get_desk_tool_calls_count(App& app, const std::string& desk_id);
// Resources used in the last 30 days; resources are one pool for the
// application, so no desk narrows it.
Result<int64_t> get_desk_resources_count(App& app);
// The resource ids of the Help Desk documentation that is registered and
// available (a missing one is logged and left out).
Result<std::vector<std::string>> get_help_desk_resource_ids(App& app);
// Plain-text dump of conversations and sessions; session tokens are masked.
Result<std::string> debug_database_contents(App& app);

}  // namespace tandemix::workspace
