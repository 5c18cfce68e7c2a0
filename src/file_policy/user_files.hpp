#pragma once
// How the application opens a file on the user's behalf: the file preview
// and resource commands and the files a chat turn attaches at send time all
// open through UserFiles::open. The interface's own file reads (image and
// PDF previews) pass the file-system scope, which applies the same checks
// (FsScope::check and FsScope::open_checked). Which files the page may name
// at all is the rule of grants.hpp, on top of these checks.
//
// A user's files never live in the process file systems: /proc (every
// process's environment, command line, memory and descriptors; a tool
// server's environment holds the secrets the vault resolved for it) and
// /dev/fd, /dev/stdin, /dev/stdout, /dev/stderr (this process's own open
// files, the log among them). They are refused as a whole, by the name as
// it resolves, link by link, and by the file system of what was opened. The
// application's own data (the vault's key, the database) is refused too,
// wherever the name leads (see FsScope::is_own_data).
//
// Thread-safe: the scope is compiled once, on first use, and guards what
// it admits at run time; the rest is pure.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "file_policy/fs_scope.hpp"
#include "support/os.hpp"
#include "support/result.hpp"
#include "support/synchronized.hpp"

namespace tandemix::file_policy {

inline constexpr std::string_view kOwnDataText =
    "Access to the application's own data is not allowed";
inline constexpr std::string_view kProcessFilesText =
    "Access to process files (/proc, /dev/fd, /dev/stdin, /dev/stdout, /dev/stderr) is not "
    "allowed: they hold processes' data, not a user's files";

// Whether a lexically absolute, normal path lies in the process file
// systems' names: /proc and below, /dev/fd and below, /dev/stdin,
// /dev/stdout, /dev/stderr.
bool is_process_file_path(const std::filesystem::path& path);

// Whether the name, resolved the way the kernel does (relative to the
// working directory, one component and one symbolic link at a time), passes
// through such a path on its way. Names that cannot be followed to the end
// (missing, looping) are judged as far as they go.
bool name_leads_into_process_files(std::string_view name);

// Whether an open file lies on a procfs mount (wherever it is mounted).
bool is_on_procfs(int fd);

// What the caller needs the file to be.
enum class UserFileKind {
  kRegularFile,  // read whole: anything else fails with files::kNotRegularFileText
  kAnyKind,      // checked only (a folder handed to the desktop, a resource's record)
};

// The file-system scope and the user-file rule. Managed state.
class UserFiles {
 public:
  explicit UserFiles(const AppPaths& paths);

  // The interface's file-system scope, compiled on first use.
  FsScope& fs_scope();
  // The same scope as `user` (the signed-in user, or nobody) may use it:
  // what was chosen in this run counts for the user who chose it only, so
  // a change of user empties the run-time scope first.
  FsScope& fs_scope_of(std::optional<int64_t> user);

  // What `user` chose in the native file dialog or dropped on the window:
  // readable through the scope for the rest of the process or until another
  // user signs in, and the page may add it to the user's own files
  // (grants.hpp). Files one by one, folders with their direct items, or
  // with everything below them when `recursive` (a drop always is). The one
  // way anything is admitted at run time; the paths come from the desktop,
  // never from the page.
  void admit_chosen(std::optional<int64_t> user, const std::vector<std::string>& paths,
                    bool recursive);

  // Opens the named file for reading (never blocking on a FIFO,
  // close-on-exec, the final link followed but no /proc "magic" link) when
  // the rule above allows it. Refusals fail with kProcessFilesText or
  // kOwnDataText, kind kInvalidInput; a file that does not open fails with
  // the os error text (another kind).
  Result<UniqueFd> open(const std::string& name, UserFileKind kind);

 private:
  AppPaths m_paths;
  std::once_flag m_scope_once;
  std::unique_ptr<FsScope> m_scope;
  // Whose choices the run-time scope holds.
  Synchronized<std::optional<int64_t>> m_chooser;
};

}  // namespace tandemix::file_policy

namespace tandemix {
template <>
struct is_managed_state<file_policy::UserFiles> : std::true_type {};
}  // namespace tandemix
