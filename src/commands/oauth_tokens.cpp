/*
 * Deletes the OAuth token files under ~/.mcp (regular files ending in .json) but keeps the folder
 * and its subfolders, then reconnects every desk and reports how many servers came back. The walk
 * uses descriptor-relative calls with link following off: openat with O_NOFOLLOW, fstatat with
 * AT_SYMLINK_NOFOLLOW, and unlinkat. It stays on the root folder's file system and stops
 * descending at kMaxDepth. If the folder is missing, it is created instead.
 */
#include "commands/oauth_tokens.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "commands/chat.hpp"
#include "logging/logger.hpp"
#include "support/os.hpp"
#include "support/private_folder.hpp"

namespace tandemix::commands {
namespace {

namespace fs = std::filesystem;

// The log lines of this file go under the settings commands' target.
constexpr const char* kTarget = "quillmar_tandemix::commands::settings";
// Folders nested deeper than this are left alone: the walk holds one open
// descriptor per level.
constexpr int kMaxDepth = 64;

// closedir also closes the descriptor that fdopendir took over.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The match is case-sensitive: "a.json" and ".json" match; "a.JSON" and "json" do not.
bool has_json_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot + 1) == "json";
}

// Opens a folder without following a link in its last component.
Result<DirPtr> open_dir_at(int parent_fd, const char* name, const fs::path& path) {
  // O_NOFOLLOW makes a link in the last component fail. O_DIRECTORY makes a non-folder fail.
  UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return fail(
        fmt::format("Failed to read directory {}: {}", path.string(), os_error_text(errno)));
  DIR* dir = ::fdopendir(fd.get());
  if (!dir)
    return fail(
        fmt::format("Failed to read directory {}: {}", path.string(), os_error_text(errno)));
  // Ownership moves only after fdopendir succeeded. On its failure, UniqueFd closes the
  // descriptor.
  fd.release();  // the DIR owns it now
  return DirPtr(dir);
}

Result<void> walk(DIR* dir, const fs::path& dir_path, dev_t device, int depth,
                  std::vector<std::string>& deleted, std::uint32_t& count) {
  // All calls go through this descriptor, so the path is only used for messages.
  const int dir_fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that vanished or cannot be read is skipped without an error.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const fs::path path = dir_path / entry->d_name;
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) continue;  // another file system mounted inside
      // The root is depth 0, so folders 64 levels down are listed but not entered.
      if (depth >= kMaxDepth) {
        TLOG_WARN(kTarget, "⚠️ Not descending below {}: nested too deeply", path.string());
        continue;
      }
      // A subfolder that fails to open or to walk ends the whole walk. Files already deleted stay
      // deleted.
      auto sub = TRY(open_dir_at(dir_fd, entry->d_name, path));
      TRY(walk(sub.get(), path, device, depth + 1, deleted, count));
    } else if (S_ISREG(st.st_mode) && has_json_extension(name)) {
      TLOG_INFO(kTarget, "📄 Deleting token file: {}", name);
      // Flag 0 removes only non-folders, and S_ISREG already limits this to regular files.
      if (::unlinkat(dir_fd, entry->d_name, 0) != 0)
        return fail(
            fmt::format("Failed to delete file {}: {}", path.string(), os_error_text(errno)));
      // Only the bare name is recorded, so the same name in two folders appears twice.
      deleted.emplace_back(name);
      ++count;
    }
    // Links, sockets, devices and other files stay.
  }
  return {};
}

// Where a refusal of the token folder is said: the Settings button.
constexpr const char* kClearAgain = "clear the tokens again";

Result<void> make_token_dir(const fs::path& dir) {
  TRY(files::make_own_folder(dir, "the token folder", kClearAgain));
  return {};
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

Result<void> delete_json_files_recursive(const fs::path& dir, std::vector<std::string>& deleted,
                                         std::uint32_t& count) {
  // ~/.mcp itself may be a link the user made: what it leads to is judged
  // as the folder would be (files::open_own_folder); nothing below is
  // followed.
  auto folder = TRY(files::open_own_folder(dir, "the token folder", kClearAgain));
  // "." is opened relative to the folder open_own_folder returned, so the walk starts in that
  // exact folder.
  auto root = TRY(open_dir_at(folder.get(), ".", dir));
  struct stat st;
  // The root's device becomes the limit the walk will not leave.
  if (::fstat(::dirfd(root.get()), &st) != 0)
    return fail(fmt::format("Failed to read directory {}: {}", dir.string(), os_error_text(errno)));
  return walk(root.get(), dir, st.st_dev, 0, deleted, count);
}

Result<std::string> clear_mcp_oauth_tokens_with(App& app, const DeskReconnect& reconnect) {
  const fs::path& home = app.paths().home_dir;
  // With no home folder nothing is touched and no desk is reconnected.
  if (home.empty()) return fail("Could not find home directory");
  const fs::path token_dir = home / ".mcp";
  const std::string shown = token_dir.string();

  struct stat st;
  // lstat counts a link named .mcp as present, so a link is walked and never replaced.
  if (::lstat(token_dir.c_str(), &st) != 0) {
    TLOG_INFO(kTarget, "ℹ️ No .mcp directory found at {}, creating it", shown);
    if (auto made = make_token_dir(token_dir); !made)
      return fail(made.error().wrap("Failed to create .mcp directory"));
    TLOG_INFO(kTarget, "📁 Created .mcp directory at {}", shown);
  } else {
    TLOG_INFO(kTarget, "🔍 Found .mcp directory at {}", shown);
    std::vector<std::string> deleted;
    std::uint32_t count = 0;
    // A failed deletion returns before any desk is reconnected.
    TRY(delete_json_files_recursive(token_dir, deleted, count));
    if (count > 0) {
      TLOG_INFO(kTarget, "🗑️  Deleted {} token files: {}", count, joined(deleted));
    } else {
      TLOG_INFO(kTarget, "ℹ️  No token files found to delete");
    }
    // The folder is checked again after the walk and recreated if it is gone.
    if (::lstat(token_dir.c_str(), &st) != 0) {
      TLOG_ERROR(kTarget, "❌ .mcp directory WAS DELETED! Recreating it now...");
      if (auto made = make_token_dir(token_dir); !made)
        return fail(made.error().wrap("Failed to recreate .mcp directory"));
      TLOG_INFO(kTarget, "✅ .mcp directory recreated at {}", shown);
    } else {
      TLOG_INFO(kTarget, "✅ .mcp directory and subdirectories PRESERVED at {}", shown);
    }
  }

  // A failure here is returned even though the tokens are already deleted.
  auto desks = TRY(get_desks(app));
  std::size_t restarted = 0;
  // For example, desks answering 2 and 3 names, with a third desk failing, give 5.
  for (const auto& desk : desks) {
    // A desk that fails adds nothing; its own lines are logged by the reconnect.
    if (auto names = reconnect(desk.id)) restarted += names->size();
  }
  return fmt::format(
      "MCP OAuth tokens cleared and {} servers restarted. Servers will need to re-authenticate "
      "on next tool use.",
      restarted);
}

}  // namespace tandemix::commands
