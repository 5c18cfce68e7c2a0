#include "support/private_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/log_text.hpp"
#include "support/os.hpp"

namespace tandemix::files {

namespace {

namespace fs = std::filesystem;

// Deeper trees than this are not walked: each level holds a descriptor.
constexpr int kMaxDepth = 128;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the open folder `fd`, "." and ".." left out.
Result<std::vector<std::string>, int> names_in(int fd) {
  const int own = ::dup(fd);
  if (own < 0) return tl::unexpected(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own), &::closedir);
  if (!dir) {
    const int error = errno;
    ::close(own);
    return tl::unexpected(error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return tl::unexpected(errno);
  return names;
}

// Where a removal stopped: the error (kTooDeep for the depth limit) and the
// entry's path below the folder the removal began in.
constexpr int kTooDeep = -1;
constexpr size_t kMaxWhere = 200;
struct Stopped {
  int error = 0;
  std::string where;
};

Result<void, Stopped> stopped(int error, const std::string& name) {
  return tl::unexpected(Stopped{error, name});
}

// Removes the entry `name` of the open folder `parent`: a folder with
// everything in it, anything else (a link among them) by itself.
Result<void, Stopped> remove_entry(int parent, const std::string& name, int depth) {
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void, Stopped>() : stopped(errno, name);
  if (S_ISDIR(info.st_mode)) {
    if (depth >= kMaxDepth) return stopped(kTooDeep, name);
    UniqueFd folder(::openat(parent, name.c_str(), kFolderFlags));
    if (!folder) return stopped(errno, name);
    auto names = names_in(folder.get());
    if (!names) return stopped(names.error(), name);
    for (const auto& inner : *names) {
      auto removed = remove_entry(folder.get(), inner, depth + 1);
      if (!removed) {
        // Only the first steps are named: the rest would only lengthen it.
        Stopped below = std::move(removed.error());
        below.where = name + "/" + below.where;
        if (below.where.size() > kMaxWhere)
          below.where = below.where.substr(0, below.where.rfind('/', kMaxWhere)) + "/…";
        return tl::unexpected(std::move(below));
      }
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return stopped(errno, name);
    return {};
  }
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return stopped(errno, name);
  return {};
}

// "{where} cannot be removed: {cause}", the cause never a link where the
// walk only gave up on depth.
std::string stopped_text(const Stopped& stop) {
  const std::string where = log_safe(stop.where);
  if (stop.error == kTooDeep)
    return where + " cannot be removed: it holds folders nested more than " +
           std::to_string(kMaxDepth) + " deep";
  return where + " cannot be removed: " + os_error_text(stop.error);
}

// `dir` without trailing separators (and "." steps at its end): "a/cache/"
// names what the link "a/cache" leads to, which is never ours to judge.
fs::path without_trailing_separator(const fs::path& dir) {
  fs::path trimmed = dir;
  while ((!trimmed.has_filename() || trimmed.filename() == ".") && trimmed.has_relative_path())
    trimmed = trimmed.parent_path();
  return trimmed;
}

// The folder holding `path`, opened; its own path may pass links (the
// folders above ours are the user's business).
UniqueFd open_parent(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool any_below_at(int folder, const std::function<bool(const struct stat&)>& matches, int depth) {
  auto names = names_in(folder);
  if (!names) return false;
  for (const auto& name : *names) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (matches(info)) return true;
    if (!S_ISDIR(info.st_mode) || depth >= kMaxDepth) continue;
    UniqueFd inner(::openat(folder, name.c_str(), kFolderFlags));
    if (inner && any_below_at(inner.get(), matches, depth + 1)) return true;
  }
  return false;
}

// Whether `real` (free of links) and every folder above it are folders of
// the user's or root's that nobody else may write in.
bool guarded_chain(fs::path real, uid_t user) {
  while (true) {
    struct stat info {};
    if (::lstat(real.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_uid != 0 && info.st_uid != user) || (info.st_mode & 022) != 0)
      return false;
    if (real == real.root_path()) return true;
    real = real.parent_path();
  }
}

}  // namespace

bool only_user_or_root_can_write(const fs::path& dir) {
  if (!dir.is_absolute()) return false;
  const uid_t user = ::geteuid();
  // Each step as the kernel reaches it: a link on the way is as safe as the
  // folder that holds it and the folder it leads to.
  fs::path step;
  for (const auto& part : dir) {
    step /= part;
    std::error_code ec;
    const fs::path real = fs::canonical(step, ec);
    // A name that is missing can only be made by whom the step before
    // allows, which was judged already; a link leading nowhere is refused.
    if (ec == std::errc::no_such_file_or_directory) {
      struct stat info {};
      return ::lstat(step.c_str(), &info) != 0 && errno == ENOENT;
    }
    if (ec || !guarded_chain(real, user)) return false;
  }
  return true;
}

Result<FoundFolder> make_private_folder(const fs::path& given) {
  const fs::path dir = without_trailing_separator(given);
  auto failed = [&](const std::string& cause) {
    return fail("Failed to create directory " + dir.string() + ": " + cause);
  };
  const std::string name = dir.filename().string();
  if (name.empty() || name == "." || name == "..") return failed("it names no folder of its own");
  // The folders above that are missing; `dir` itself is judged below.
  fs::path made;
  const fs::path above = dir.parent_path();
  for (const auto& part : above) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return failed(os_error_text(errno));
  }
  const uid_t user = ::geteuid();
  bool created = false;
  bool replaced = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
      if (errno != ENOENT) return failed(os_error_text(errno));
      if (::mkdir(dir.c_str(), 0700) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return failed(os_error_text(errno));
      }
      continue;  // what is there now is judged like anything found
    }
    if (S_ISDIR(info.st_mode) && info.st_uid == user) {
      // Opened without following a link: what is tightened is the folder
      // just judged, or the open fails and it is judged again.
      UniqueFd folder(::open(dir.c_str(), kFolderFlags));
      if (!folder) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;
        return failed(os_error_text(errno));
      }
      struct stat opened {};
      if (::fstat(folder.get(), &opened) != 0) return failed(os_error_text(errno));
      if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) continue;
      if ((opened.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0)
        return failed(os_error_text(errno));
      if (created && !replaced) return FoundFolder::kMade;
      if (replaced) return FoundFolder::kReplaced;
      return (opened.st_mode & 022) != 0 ? FoundFolder::kTightened : FoundFolder::kKept;
    }
    // The user's own file is theirs to move away: nothing of theirs is
    // deleted to make room.
    if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode) && info.st_uid == user)
      return failed(os_error_text(ENOTDIR));
    UniqueFd parent = open_parent(dir);
    if (!parent) return failed(os_error_text(errno));
    const std::string what =
        S_ISLNK(info.st_mode) ? "it is a link" : "it belongs to another account";
    auto removed = remove_entry(parent.get(), name, 0);
    if (!removed) return failed(what + ", and " + stopped_text(removed.error()));
    replaced = true;
  }
  return failed("something else keeps appearing there");
}

Result<void> empty_folder(const fs::path& given) {
  const fs::path dir = without_trailing_separator(given);
  auto failed = [&](const std::string& cause) {
    return fail("Failed to empty " + dir.string() + ": " + cause);
  };
  UniqueFd folder(::open(dir.c_str(), kFolderFlags));
  if (!folder) return failed(os_error_text(errno));
  auto names = names_in(folder.get());
  if (!names) return failed(os_error_text(names.error()));
  for (const auto& name : *names)
    if (auto removed = remove_entry(folder.get(), name, 1); !removed)
      return failed(stopped_text(removed.error()));
  return {};
}

Result<bool> remove_inside(const fs::path& given, const std::string& name) {
  const fs::path dir = without_trailing_separator(given);
  const fs::path shown = dir / name;
  auto failed = [&](const std::string& cause) {
    return fail("Failed to remove " + shown.string() + ": " + cause);
  };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return failed("it is not a name inside the folder");
  UniqueFd folder(::open(dir.c_str(), kFolderFlags));
  if (!folder) return errno == ENOENT ? Result<bool>(false) : failed(os_error_text(errno));
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<bool>(false) : failed(os_error_text(errno));
  auto removed = remove_entry(folder.get(), name, 1);
  if (!removed) return failed(stopped_text(removed.error()));
  return true;
}

Result<std::string> set_aside(const fs::path& given) {
  const fs::path dir = without_trailing_separator(given);
  auto failed = [&](const std::string& cause) {
    return fail("Failed to set " + dir.string() + " aside: " + cause);
  };
  UniqueFd parent = open_parent(dir);
  if (!parent) return failed(os_error_text(errno));
  const std::string name = dir.filename().string();
  for (int number = 1; number <= 1000; ++number) {
    const std::string aside = name + ".set-aside-" + std::to_string(number);
    // RENAME_NOREPLACE: a name taken meanwhile is never written over.
    if (::renameat2(parent.get(), name.c_str(), parent.get(), aside.c_str(), RENAME_NOREPLACE) == 0)
      return aside;
    if (errno != EEXIST) return failed(os_error_text(errno));
  }
  return failed("every name for it is taken");
}

Result<UniqueFd> open_own_folder(const fs::path& given, std::string_view what,
                                 std::string_view then) {
  const fs::path dir = without_trailing_separator(given);
  auto failed = [&](const std::string& cause) {
    return fail("Failed to open " + std::string(what) + " " + dir.string() + ": " + cause);
  };
  auto refused = [&] {
    std::string sentence(what);
    if (!sentence.empty()) sentence[0] = static_cast<char>(std::toupper(sentence[0]));
    return fail(sentence + " " + dir.string() +
                " belongs to another account, which could change what it holds, so it is not "
                "used. Move it away or make it yours (chown), then " +
                std::string(then) + ".");
  };
  // The last step may be a link the user made to keep the folder elsewhere;
  // one another account made could be turned elsewhere by them at any time.
  struct stat named {};
  if (::lstat(dir.c_str(), &named) != 0) return failed(os_error_text(errno));
  if (S_ISLNK(named.st_mode) && named.st_uid != ::geteuid()) return refused();
  // What the link leads to is judged through the descriptor.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return failed(os_error_text(errno));
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return failed(os_error_text(errno));
  if (info.st_uid != ::geteuid()) return refused();
  if ((info.st_mode & 022) != 0 && ::fchmod(folder.get(), 0700) != 0)
    return failed(os_error_text(errno));
  return folder;
}

Result<UniqueFd> make_own_folder(const fs::path& given, std::string_view what,
                                 std::string_view then) {
  const fs::path dir = without_trailing_separator(given);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 && errno == ENOENT) TRY(make_private_folder(dir));
  return open_own_folder(dir, what, then);
}

bool any_below(const fs::path& given, const std::function<bool(const struct stat&)>& matches) {
  UniqueFd folder(::open(without_trailing_separator(given).c_str(), kFolderFlags));
  return folder && any_below_at(folder.get(), matches, 1);
}

}  // namespace tandemix::files
