#include "support/private_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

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

// Removes the entry `name` of the open folder `parent`: a folder with
// everything in it, anything else (a link among them) by itself.
Result<void, int> remove_entry(int parent, const std::string& name, int depth) {
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void, int>() : tl::unexpected(errno);
  if (S_ISDIR(info.st_mode)) {
    if (depth >= kMaxDepth) return tl::unexpected(ELOOP);
    UniqueFd folder(::openat(parent, name.c_str(), kFolderFlags));
    if (!folder) return tl::unexpected(errno);
    auto names = names_in(folder.get());
    if (!names) return tl::unexpected(names.error());
    for (const auto& inner : *names) {
      auto removed = remove_entry(folder.get(), inner, depth + 1);
      if (!removed) return removed;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return tl::unexpected(errno);
    return {};
  }
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return tl::unexpected(errno);
  return {};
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

Result<FoundFolder> make_private_folder(const fs::path& dir) {
  auto failed = [&](const std::string& cause) {
    return fail("Failed to create directory " + dir.string() + ": " + cause);
  };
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
    auto removed = remove_entry(parent.get(), dir.filename().string(), 0);
    if (!removed) return failed(what + " and cannot be removed: " + os_error_text(removed.error()));
    replaced = true;
  }
  return failed("something else keeps appearing there");
}

Result<void> empty_folder(const fs::path& dir) {
  auto failed = [&](int error) {
    return fail("Failed to empty " + dir.string() + ": " + os_error_text(error));
  };
  UniqueFd folder(::open(dir.c_str(), kFolderFlags));
  if (!folder) return failed(errno);
  auto names = names_in(folder.get());
  if (!names) return failed(names.error());
  for (const auto& name : *names)
    if (auto removed = remove_entry(folder.get(), name, 1); !removed)
      return failed(removed.error());
  return {};
}

bool any_below(const fs::path& dir, const std::function<bool(const struct stat&)>& matches) {
  UniqueFd folder(::open(dir.c_str(), kFolderFlags));
  return folder && any_below_at(folder.get(), matches, 1);
}

}  // namespace tandemix::files
