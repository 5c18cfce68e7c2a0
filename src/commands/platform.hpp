#pragma once
// Platform commands: the "plugin:{module}|{command}" names the interface
// sends for dialogs, file reads, opening links, updates, restarts and the
// app's version (the rows of platform_call_table()).
//
// Every call first passes the interface's access rights (window, origin,
// command), which grant those calls and no other; a refused call never
// runs. File reads also pass the file-system scope, and act on the resolved
// path the scope approved.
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
#include "file_policy/fs_scope.hpp"
#include "support/json_parse.hpp"
#include "support/result.hpp"
#include "support/synchronized.hpp"
#include "updater/updater.hpp"

namespace tandemix::commands {

// What the platform commands keep for the life of the process: found
// updates and whether an install runs (the file-system scope is
// file_policy::UserFiles'). Managed state.
class PlatformState {
 public:
  // Found updates by resource id, until the process ends.
  std::uint64_t keep_update(updater::Update update);
  std::optional<updater::Update> update(std::uint64_t rid);

  // One install at a time: false when one runs already; end_install() once
  // it has ended.
  bool begin_install() { return !m_installing.exchange(true); }
  void end_install() { m_installing = false; }

 private:
  Synchronized<std::map<std::uint64_t, updater::Update>> m_updates;
  std::atomic<bool> m_installing{false};
  std::atomic<std::uint64_t> m_resource_ids{0};
};

// The JSON text of the value, or the error text for the page.
using PlatformReply = std::function<void(Result<std::string>)>;

void handle_platform_command(App& app, std::string_view name, Json args,
                             std::string_view window_label, const app_context::CallOrigin& origin,
                             PlatformReply reply);

// The shell-open check: mailto:, tel:, http:// and https:// targets only.
bool shell_open_allowed(std::string_view target);

}  // namespace tandemix::commands

namespace tandemix {
template <>
struct is_managed_state<commands::PlatformState> : std::true_type {};
}  // namespace tandemix
