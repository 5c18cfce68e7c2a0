#pragma once
// Which files the interface may reach through the platform file-system
// commands ("plugin:fs|..."), and what the rule of grants.hpp calls the
// scope. Two parts, and what a caller adds:
//  - the compiled scope: well-known folders (home, documents, downloads,
//    temp, ...) and the items directly inside them, resolved once from the
//    environment;
//  - the run-time scope: files and folders the user picked in a dialog or
//    dropped on the window during this process. It grows until another
//    user signs in (UserFiles), and a new process starts without it;
//  - what a caller admits besides (UserFileRule: the signed-in user's own
//    files, grants.hpp), asked per call for a regular file the two parts above
//    refuse. It names single files only: a folder it names admits nothing
//    below it.
// The application's own data and config folders (database, machine.id, logs)
// and the process file systems (/proc, /dev/fd, /dev/std*: every process's
// environment, memory and descriptors; see user_files.hpp) are never
// admitted, whatever either part says.
//
// Paths are checked in their resolved form (symbolic links, "." and ".."
// resolved) and the resolved path is what callers act on, so a link cannot
// lead a check one way and the open another. Matching is case-sensitive.
//
// Thread-safe: the compiled part is immutable; the run-time part is guarded.
#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/os.hpp"
#include "support/result.hpp"
#include "support/synchronized.hpp"

namespace tandemix::file_policy {

// The platform's base folders, numbered as the "baseDir" option names them.
enum class BaseFolder : int {
  kAudio = 1,
  kCache,
  kConfig,
  kData,
  kLocalData,
  kDocument,
  kDownload,
  kPicture,
  kPublic,
  kVideo,
  kResource,
  kTemp,
  kAppConfig,
  kAppData,
  kAppLocalData,
  kAppCache,
  kAppLog,
  kDesktop,
  kExecutable,
  kFont,
  kHome,
  kRuntime,
  kTemplate,
};

// "$HOME" -> kHome; nothing for an unknown variable (matched with case).
std::optional<BaseFolder> base_folder_from_variable(std::string_view variable);

// Where each base folder lies on this system (XDG folders under the home
// folder; the bundle identifier names the application's own folders).
struct BaseFolders {
  std::filesystem::path home;          // empty when unknown
  std::filesystem::path resource_dir;  // shipped read-only resources
  std::filesystem::path data_home;     // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path config_home;   // $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path cache_home;    // $XDG_CACHE_HOME or ~/.cache
  std::filesystem::path runtime_dir;   // $XDG_RUNTIME_DIR, may be empty
  std::filesystem::path temp_dir;      // $TMPDIR or /tmp
  // The data folder the application really uses (may differ from
  // data_home/<id> when a test or a packager points it elsewhere).
  std::filesystem::path app_data_dir;
  // The user's folders of xdg-user-dirs ("DOCUMENTS" -> path), from
  // $XDG_CONFIG_HOME/user-dirs.dirs when present.
  std::vector<std::pair<std::string, std::filesystem::path>> user_dirs;

  // From the process environment; `home` as the application found it.
  static BaseFolders from_environment(std::filesystem::path home,
                                      std::filesystem::path resource_dir);

  std::optional<std::filesystem::path> location(BaseFolder folder) const;
  // The application's data and config folders: never admitted.
  std::vector<std::filesystem::path> protected_folders() const;
};

// The 40 allowed entries of the compiled scope, in order ("$HOME/*", ...).
const std::vector<std::string>& fs_scope_entries();

// Glob match of a whole path, component by component: '*' and '?' never
// cross '/', bracket classes, '\' escapes, "**" as a whole component matches
// any number of components, and a component starting with '.' is matched only
// by a literal '.'. Case-sensitive. Not recursive.
Result<bool> path_glob_match(std::string_view pattern, std::string_view path);

// Escapes glob characters so the text matches only itself.
std::string escape_glob(std::string_view literal);

// What FsScope::open_checked opens a file for, and the text a failed open
// starts with ("{failure}{path} with error: {os text}"): its contents for
// reading (never blocking on a FIFO), a folder for listing, or a handle for
// metadata only (no open side effect on a device or FIFO).
struct OpenFor {
  int flags;
  const char* failure;
};
inline constexpr OpenFor kOpenForReading{O_RDONLY | O_NONBLOCK, "failed to open file at path: "};
inline constexpr OpenFor kOpenForListing{O_RDONLY | O_NONBLOCK | O_DIRECTORY,
                                         "failed to read directory at path: "};
inline constexpr OpenFor kOpenForMetadata{O_PATH, "failed to get metadata of path: "};

// Whether a resolved path (absolute, free of links and of "." and "..") of a
// regular file is admitted beyond the compiled and run-time scopes. Asked
// after every other rule, so it can widen the scope but never open the
// application's own data or the process files. Called on the caller's
// thread, once at the check and once more for where the opened file lies.
using UserFileRule = std::function<bool(const std::filesystem::path& resolved)>;

class FsScope {
 public:
  explicit FsScope(BaseFolders folders);

  // Checks the "path" argument of a file-system command (a plain absolute
  // path or a file: URL without a foreign host) with an optional "baseDir".
  // Returns the resolved path to act on, or the refusal text: a path the
  // scope does not admit fails with forbidden_path_text (and only such a
  // path does); a name that cannot be resolved for another reason than a
  // missing component fails with "{failure}{path} with error: {os text}".
  Result<std::filesystem::path> check(std::string_view path_argument,
                                      std::optional<int> base_dir = std::nullopt,
                                      OpenFor open_for = kOpenForReading,
                                      const UserFileRule& also_admit = {}) const;

  // check(), then opens the checked file for reading: what is opened is
  // what was checked, not whatever the name leads to by then. The checked
  // path has no link in it, so the open refuses a link at any component
  // (one there now was put there after the check); the opened file is then
  // checked again where it really lies and by device and inode (a hard link
  // to the vault's key is refused too). A file that only `also_admit`
  // admits must still be a regular file once open.
  struct Opened {
    std::filesystem::path path;  // as check() resolved it
    UniqueFd file;
  };
  Result<Opened> open_checked(std::string_view path_argument,
                              std::optional<int> base_dir = std::nullopt,
                              OpenFor open_for = kOpenForReading,
                              const UserFileRule& also_admit = {}) const;

  // Whether an open file is the application's own data: it lies inside a
  // protected folder, or it is one of the files kept there (the vault's key,
  // the database and its companions), also through a hard link elsewhere.
  // (The process's /proc entries are refused with every other process
  // file, before and after opening.)
  bool is_own_data(int fd) const;

  // Runs between the check and the open of open_checked (tests race it).
  void set_open_hook_for_tests(std::function<void(const std::filesystem::path&)> hook) {
    m_open_hook = std::move(hook);
  }

  // Widen the run-time scope (dialog picks, drops: UserFiles::admit_chosen).
  void admit_file(const std::filesystem::path& file);
  void admit_folder(const std::filesystem::path& folder, bool recursive);
  // Empties the run-time scope (another user signed in).
  void forget_admitted();

  // Whether the compiled or the run-time scope admits a resolved path
  // (absolute, free of links and of "." and ".."), as check() judges it:
  // never the application's data and config folders or the process files.
  bool admits(const std::filesystem::path& resolved) const;

  // The resolved allow patterns of the compiled scope (for tests and logs).
  const std::vector<std::string>& compiled_patterns() const { return m_compiled; }

 private:
  bool admitted(const std::string& candidate) const;
  // admitted(), or a regular file `also_admit` admits; `fd` is the opened
  // file when there is one (its kind is then read from it, not the name).
  bool admitted_or_user_file(const std::filesystem::path& resolved, const UserFileRule& also_admit,
                             int fd = -1) const;

  BaseFolders m_folders;
  std::vector<std::string> m_compiled;
  std::vector<std::filesystem::path> m_protected;
  mutable Synchronized<std::vector<std::string>> m_runtime;
  std::function<void(const std::filesystem::path&)> m_open_hook;
};

// The application's own files by name, in each protected folder.
const std::vector<std::string>& own_data_file_names();

// How the link-free open below opens `resolved` (close-on-exec and no
// following of a last-component link are always added).
enum class LinkFreeWalk {
  kOpenat2OrWalk,  // openat2 where the kernel has it, else the walk
  kWalkOnly,       // the walk alone (kernels without openat2; tests)
};

// Opens `resolved` (absolute, already free of links) without following a
// symbolic link at any component: openat2 beneath "/" with
// RESOLVE_NO_SYMLINKS, or a walk of O_NOFOLLOW opens where the kernel lacks
// it. The error is the os error text.
Result<UniqueFd> open_without_links(const std::filesystem::path& resolved,
                                    int open_flags = kOpenForReading.flags,
                                    LinkFreeWalk walk = LinkFreeWalk::kOpenat2OrWalk);

// Where an open file lies, as the kernel names it (/proc/self/fd); empty
// when that cannot be read.
std::string path_of_open_file(int fd);

// "forbidden path: {path}": the one refusal of a path outside the scope. The
// page tells it from every other failure of a read by this prefix and words
// it as a file outside the folders the viewer may read.
inline constexpr std::string_view kForbiddenPathPrefix = "forbidden path: ";
std::string forbidden_path_text(std::string_view path);

}  // namespace tandemix::file_policy
