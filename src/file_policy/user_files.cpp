#include "file_policy/user_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "support/files.hpp"
#include "support/path_check.hpp"

namespace tandemix::file_policy {

namespace fs = std::filesystem;

namespace {

// The kernel's own bound on links followed while resolving one name.
constexpr int kMaxLinks = 40;

void push_components(std::deque<std::string>& queue, std::string_view text, bool front) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    std::string_view part = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (front)
    queue.insert(queue.begin(), parts.begin(), parts.end());
  else
    queue.insert(queue.end(), parts.begin(), parts.end());
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

bool folder_on_procfs(const std::string& folder) {
  struct statfs info {};
  return ::statfs(folder.c_str(), &info) == 0 &&
         static_cast<unsigned long>(info.f_type) == PROC_SUPER_MAGIC;
}

// open(2) for reading without passing a /proc "magic" link (a descriptor's
// entry reopens whatever the descriptor names, wherever it lies).
UniqueFd open_without_magic_links(const std::string& name) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long opened = ::syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how);
  if (opened >= 0) return UniqueFd(static_cast<int>(opened));
  // Kernels without openat2, or a filter refusing it: the name walk has
  // already refused every name through /proc.
  if (errno != ENOSYS && errno != EPERM) return UniqueFd();
#endif
  return UniqueFd(::open(name.c_str(), flags));
}

}  // namespace

bool is_process_file_path(const fs::path& path) {
  const std::string& text = path.native();
  return path_is_within(text, "/proc") || path_is_within(text, "/dev/fd") ||
         path_is_within(text, "/dev/stdin") || path_is_within(text, "/dev/stdout") ||
         path_is_within(text, "/dev/stderr");
}

bool name_leads_into_process_files(std::string_view name) {
  std::deque<std::string> rest;
  std::string current = "/";
  if (name.empty() || name.front() != '/') {
    auto cwd = files::current_dir();
    if (!cwd) return false;
    push_components(rest, *cwd, false);
  }
  push_components(rest, name, false);
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "..") {
      current = parent_of(current);
      continue;
    }
    // Built in place: GCC 12 at -O2 misreads string concatenation and
    // assignment from a literal here (a false -Wrestrict).
    std::string next = current;
    if (next.back() != '/') next += '/';
    next += part;
    if (is_process_file_path(next)) return true;
    struct stat st {};
    // What does not exist is not followed any further by the kernel either.
    if (::lstat(next.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      current = std::move(next);
      continue;
    }
    // A link inside a procfs mounted elsewhere is one of its magic links.
    if (folder_on_procfs(current)) return true;
    if (++links > kMaxLinks) return false;
    char target[PATH_MAX + 1];
    ssize_t length = ::readlink(next.c_str(), target, PATH_MAX);
    if (length <= 0) return false;
    std::string_view text(target, static_cast<std::size_t>(length));
    if (text.front() == '/') current.assign(1, '/');
    push_components(rest, text, true);
  }
  return is_process_file_path(current);
}

bool is_on_procfs(int fd) {
  struct statfs info {};
  return ::fstatfs(fd, &info) == 0 && static_cast<unsigned long>(info.f_type) == PROC_SUPER_MAGIC;
}

UserFiles::UserFiles(const AppPaths& paths) : m_paths(paths) {}

FsScope& UserFiles::fs_scope() {
  std::call_once(m_scope_once, [&] {
    auto folders = BaseFolders::from_environment(m_paths.home_dir, m_paths.resource_dir);
    folders.app_data_dir = m_paths.data_dir;
    m_scope = std::make_unique<FsScope>(std::move(folders));
  });
  return *m_scope;
}

namespace {

// The run-time scope holds the choices of one user at a time: another
// user's turn starts it empty.
void become_chooser(std::optional<int64_t>& chooser, std::optional<int64_t> user, FsScope& scope) {
  if (chooser == user) return;
  scope.forget_admitted();
  chooser = user;
}

}  // namespace

FsScope& UserFiles::fs_scope_of(std::optional<int64_t> user) {
  auto& scope = fs_scope();
  m_chooser.with([&](std::optional<int64_t>& chooser) { become_chooser(chooser, user, scope); });
  return scope;
}

void UserFiles::admit_chosen(std::optional<int64_t> user, const std::vector<std::string>& paths,
                             bool recursive) {
  auto& scope = fs_scope();
  // Under the chooser's lock: a change of user at the same time empties the
  // scope before these are admitted or after, never between.
  m_chooser.with([&](std::optional<int64_t>& chooser) {
    become_chooser(chooser, user, scope);
    for (const auto& path : paths) {
      std::error_code ec;
      if (fs::is_directory(path, ec))
        scope.admit_folder(path, recursive);
      else
        scope.admit_file(path);
    }
  });
}

Result<UniqueFd> UserFiles::open(const std::string& name, UserFileKind kind) {
  TRY(check_path_argument(name));
  // The name first: a descriptor's entry reopens a file that passes every
  // check of what was opened (the log on stderr).
  if (name_leads_into_process_files(name))
    return fail(std::string(kProcessFilesText), ErrorKind::kInvalidInput);
  UniqueFd file = open_without_magic_links(name);
  if (!file) return fail(os_error_text(errno));
  // What was opened: procfs mounted elsewhere, or the application's own
  // data under any name (a hard link included).
  if (is_on_procfs(file.get()))
    return fail(std::string(kProcessFilesText), ErrorKind::kInvalidInput);
  if (fs_scope().is_own_data(file.get()))
    return fail(std::string(kOwnDataText), ErrorKind::kInvalidInput);
  if (kind == UserFileKind::kRegularFile) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(files::kNotRegularFileText));
  }
  return file;
}

}  // namespace tandemix::file_policy
