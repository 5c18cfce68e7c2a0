#pragma once
// Platform commands: the "plugin:{module}|{command}" names the interface
// sends for dialogs, file reads, opening links, updates, restarts, the app's
// version, event subscriptions and window queries.
//
// Every call first passes the interface's access rights (window, origin,
// command); a refused call never runs. File-system commands also pass the
// file-system scope, and act on the resolved path the scope approved.
//
// `reply` is called exactly once, possibly later and on another thread
// (dialogs answer from the UI thread, file and update work runs as tasks).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app_context/access_rights.hpp"
#include "app_context/fs_scope.hpp"
#include "app_context/updater.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/synchronized.hpp"

namespace tandemix::commands {

// What the platform commands keep for the life of the process: the
// file-system scope (compiled on first use, widened by picks and drops) and
// the ids of page event subscriptions. Managed state.
class PlatformState {
 public:
  app_context::FsScope& fs_scope(const App& app);
  std::uint64_t next_listener_id() { return ++m_listener_ids; }

  // Found updates by resource id, until the process ends.
  std::uint64_t keep_update(app_context::updater::Update update);
  std::optional<app_context::updater::Update> update(std::uint64_t rid);
  // Verified download bytes by resource id.
  std::uint64_t keep_bytes(std::string bytes);
  std::optional<std::string> take_bytes(std::uint64_t rid);

 private:
  Synchronized<std::map<std::uint64_t, app_context::updater::Update>> m_updates;
  Synchronized<std::map<std::uint64_t, std::shared_ptr<const std::string>>> m_bytes;
  std::atomic<std::uint64_t> m_resource_ids{0};
  std::once_flag m_scope_once;
  std::unique_ptr<app_context::FsScope> m_scope;
  std::atomic<std::uint64_t> m_listener_ids{0};
};

// The JSON text of the value, or the error text for the page.
using PlatformReply = std::function<void(Result<std::string>)>;

void handle_platform_command(App& app, std::string_view name, Json args,
                             std::string_view window_label, const app_context::CallOrigin& origin,
                             PlatformReply reply);

// The shell-open check: mailto:, tel:, http:// and https:// targets only.
bool shell_open_allowed(std::string_view target);

// The application's own file commands (file preview, resources) read user
// files anywhere, but never the application's own data (the vault's key,
// the database; see FsScope::is_own_data): an injected script must not
// reach them through these commands either. Fails with
// "Access to the application's own data is not allowed".
Result<void> refuse_own_data(App& app, int open_file);

// Opens a user's file to read it whole, by the rule above applied to what
// was opened, not to the name: the open file is not the application's own
// data and is a regular file (else files::kNotRegularFileText). The read
// file commands and the attachments of a chat turn read through this.
Result<UniqueFd> open_user_file(App& app, const std::string& path);

// Files dropped on the window become readable for the rest of the process:
// files one by one, folders with everything below them.
void admit_dropped_paths(App& app, const std::vector<std::string>& paths);

}  // namespace tandemix::commands

namespace tandemix {
template <>
struct is_managed_state<commands::PlatformState> : std::true_type {};
}  // namespace tandemix
