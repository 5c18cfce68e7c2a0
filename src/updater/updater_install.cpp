// The installation of a verified update: the archive extracted beside the
// application folder, checked against its marker and swapped in, under the
// install lock; the markers of application folders; and the start-up
// clean-up of what an interrupted install left.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>
#include <thread>

#include "logging/logger.hpp"
#include "support/crypto.hpp"
#include "support/encoding.hpp"
#include "support/files.hpp"
#include "support/log_text.hpp"
#include "support/os.hpp"
#include "updater/updater.hpp"
#include "updater/updater_common.hpp"

namespace tandemix::updater {

using namespace detail;

namespace fs = std::filesystem;

namespace {

struct ArchiveReader {
  struct archive* handle = archive_read_new();
  ~ArchiveReader() {
    if (handle) archive_read_free(handle);
  }
};
struct ArchiveWriter {
  struct archive* handle = archive_write_disk_new();
  ~ArchiveWriter() {
    if (handle) archive_write_free(handle);
  }
};

// The entry's path without its first component, or nothing to skip it.
// Refuses absolute paths and ".." anywhere.
Result<std::optional<fs::path>> stripped_entry_path(std::string_view name) {
  if (name.empty()) return std::optional<fs::path>();
  if (name.front() == '/') return fail("absolute path");
  fs::path path(name);
  fs::path rest;
  bool first = true;
  for (const auto& part : path) {
    if (part == "..") return fail("\"..\" in path");
    if (part == "." || part.empty()) continue;
    if (first) {
      first = false;
      continue;
    }
    rest /= part;
  }
  if (rest.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(rest);
}

// Walks a link's target from the folder holding the link, one component at
// a time, as the file system would: refused as soon as a component walked
// is a link of the archive (the file system would go on from that link's
// own target, which a text reading does not see), or a ".." would leave the
// root. An absolute or empty target is refused too. Release trees carry
// plain relative links (bin/npm -> ../lib/node_modules/npm/bin/npm-cli.js).
// `links` holds the archive's links by their path under the root.
Result<void> walk_link_target(const fs::path& link, std::string_view target,
                              const std::set<fs::path>& links) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos)
    return fail("Refused update archive entry: link out of the archive");
  fs::path at;
  for (const auto& part : link.parent_path()) {
    at /= part;
    if (links.contains(at)) return fail("Refused update archive entry: link through a link");
  }
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    std::string_view part = target.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    start = slash == std::string_view::npos ? target.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return fail("Refused update archive entry: link out of the archive");
      at = at.parent_path();
      continue;
    }
    at /= part;
    if (links.contains(at)) return fail("Refused update archive entry: link through a link");
  }
  return {};
}

Result<void> extract_into(std::string_view bytes, const fs::path& target) {
  ArchiveReader reader;
  ArchiveWriter writer;
  if (!reader.handle || !writer.handle)
    return fail("Failed to read the update archive: out of memory");
  archive_read_support_filter_gzip(reader.handle);
  archive_read_support_format_tar(reader.handle);
  // Entry names are checked and rebased under `target` below (so the written
  // paths are absolute by design); links may not be followed on the way.
  archive_write_disk_set_options(
      writer.handle, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                         ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(reader.handle, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(std::string("Failed to read the update archive: ") +
                archive_error_string(reader.handle));
  std::size_t files = 0;
  // Each link, by its path under the root, with its target's text.
  std::vector<std::pair<fs::path, std::string>> links;
  std::set<fs::path> link_paths;
  while (true) {
    struct archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.handle, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return fail(std::string("Failed to read the update archive: ") +
                  archive_error_string(reader.handle));
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto stripped = stripped_entry_path(name);
    if (!stripped) return fail("Refused update archive entry: " + stripped.error().message());
    if (!*stripped) continue;
    auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr)
      return fail("Refused update archive entry: hard link");
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      link_paths.insert(**stripped);
      // Against the links known so far; again below, once all are known.
      TRY(walk_link_target(**stripped, link ? link : "", link_paths));
      links.emplace_back(**stripped, link ? link : "");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("Refused update archive entry: not a file or folder");
    }
    archive_entry_set_pathname(entry, (target / **stripped).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(writer.handle, entry) != ARCHIVE_OK)
      return fail(std::string("Failed to extract the update: ") +
                  archive_error_string(writer.handle));
    if (type == AE_IFREG) {
      ++files;
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int r = archive_read_data_block(reader.handle, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
          return fail(std::string("Failed to read the update archive: ") +
                      archive_error_string(reader.handle));
        if (archive_write_data_block(writer.handle, block, size, offset) != ARCHIVE_OK)
          return fail(std::string("Failed to extract the update: ") +
                      archive_error_string(writer.handle));
      }
    }
    if (archive_write_finish_entry(writer.handle) != ARCHIVE_OK)
      return fail(std::string("Failed to extract the update: ") +
                  archive_error_string(writer.handle));
  }
  if (files == 0) return fail("Failed to extract the update: the archive holds no files");
  // Checked once every entry is known: a later entry may turn a folder an
  // earlier link walks through into a link.
  for (const auto& [link, target] : links) TRY(walk_link_target(link, target, link_paths));
  return {};
}

constexpr std::string_view kStagingWhat = "update";
constexpr std::string_view kBackupWhat = "old";
constexpr std::size_t kSuffixBytes = 6;

fs::path sibling_temp(const fs::path& app_dir, std::string_view what) {
  return app_dir.parent_path() / ("." + app_dir.filename().string() + "." + std::string(what) +
                                  "-" + hex_encode(random_bytes(kSuffixBytes)));
}

// True for a name sibling_temp() gives beside `app_name` for `what`.
bool is_sibling_temp(std::string_view name, std::string_view app_name, std::string_view what) {
  std::string prefix = "." + std::string(app_name) + "." + std::string(what) + "-";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 2 * kSuffixBytes) return false;
  for (char c : name.substr(prefix.size()))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool plain_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool names(const AppMarker& marker, std::string_view name) {
  return std::find(marker.entries.begin(), marker.entries.end(), name) != marker.entries.end();
}

// Entries of `folder` that its marker does not name (the marker aside).
Result<std::vector<std::string>> foreign_entries(const fs::path& folder, const AppMarker& marker) {
  std::vector<std::string> foreign;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name != kAppMarkerName && !names(marker, name)) foreign.push_back(name);
  }
  if (ec) return fail("Failed to read the application folder: " + ec.message());
  return foreign;
}

// The extracted folder must be an application folder of ours whose
// executable is the one the restart runs.
Result<void> check_staging(const fs::path& staging, const std::string& executable_name,
                           std::string_view offered_version) {
  auto marker = read_app_marker(staging);
  if (!marker)
    return fail("Failed to install the update: the archive carries no application marker: " +
                marker.error().message());
  // The version the signature vouched for is the one that must come up
  // after the restart: a release that reports another would be offered
  // again and again.
  if (strip_v(marker->version) != offered_version)
    return fail("Failed to install the update: the archive's marker names version " +
                    log_safe(marker->version) + ", not the offered version " +
                    std::string(offered_version),
                ErrorKind::kInvalidInput);
  std::error_code ec;
  auto status = fs::symlink_status(staging / executable_name, ec);
  if (!names(*marker, executable_name) || !fs::is_regular_file(status) ||
      (status.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return fail("Failed to install the update: the archive does not hold the executable " +
                executable_name);
  // What the marker does not name would count as foreign at the next update.
  auto foreign = TRY(foreign_entries(staging, *marker));
  if (!foreign.empty())
    return fail("Failed to install the update: the archive holds " + log_safe(foreign.front()) +
                ", which its marker does not name");
  return {};
}

// The install lock: an advisory lock (flock) on a file beside the
// application folder, ".<folder>.lock", held by an install from before its
// staging folder exists until the swap is done. A second start meanwhile
// (the user clicking the icon again) must not take the live staging folder
// for one an interrupted install left, and a second install must not build
// on a folder the first one is replacing. The file stays where it is (the
// swap moves only folders), so every install and clean-up locks the same
// one. It lies in a folder only this user (or root) can write, is opened
// without following a link and only when no other user may open it, so no
// other user can create, replace or hold it. The lock is released when the
// descriptor closes.
fs::path lock_file_of(const fs::path& app_dir) {
  return app_dir.parent_path() / ("." + app_dir.filename().string() + ".lock");
}

// Fails with the reason; kind kTimeout when another holds the lock for
// longer than `wait`.
Result<UniqueFd> take_install_lock(const fs::path& app_dir, std::chrono::milliseconds wait) {
  const fs::path parent = app_dir.parent_path();
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return fail("the folder holding the application, " + log_safe(parent.string()) +
                ", cannot be opened: " + os_error_text(errno));
  struct stat folder {};
  if (::fstat(dir.get(), &folder) != 0) return fail(os_error_text(errno));
  if ((folder.st_uid != ::geteuid() && folder.st_uid != 0) ||
      (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("the folder holding the application, " + log_safe(parent.string()) +
                ", can be written by other users, so its install lock would not be ours alone");
  const fs::path lock_path = lock_file_of(app_dir);
  UniqueFd lock(::openat(dir.get(), lock_path.filename().c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!lock)
    return fail("its lock file " + log_safe(lock_path.string()) +
                " cannot be opened: " + os_error_text(errno));
  struct stat file {};
  if (::fstat(lock.get(), &file) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(file.st_mode) || file.st_uid != ::geteuid())
    return fail("its lock file " + log_safe(lock_path.string()) + " is not a file of this user");
  // flock() needs only a descriptor: a file others may open for reading or
  // writing, they can hold, and stall every install.
  if ((file.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
    return fail(fmt::format("its lock file {} can be opened by other users (mode {:04o})",
                            log_safe(lock_path.string()), file.st_mode & 07777));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(os_error_text(errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return fail(fmt::format("another install of Quillmar Tandemix has held {} for {}",
                              log_safe(lock_path.string()),
                              wait.count() % 1000 == 0 ? fmt::format("{} s", wait.count() / 1000)
                                                       : fmt::format("{} ms", wait.count())),
                  ErrorKind::kTimeout);
    // flock(2) has no time-out of its own; another install is rare and
    // ends in seconds.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(50)));
  }
  return lock;
}

struct FolderIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> identity_of(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderIdentity{st.st_dev, st.st_ino};
}

}  // namespace

Result<AppMarker> read_app_marker(const fs::path& folder) {
  auto text = files::read_file_bytes((folder / kAppMarkerName).string(), kMaxManifestBytes);
  if (!text) return fail(text.error());
  auto json = parse_json(*text);
  if (!json) return fail("invalid application marker: " + json.error().message());
  AppMarker marker;
  marker.version = TRY(string_field(*json, "version"));
  auto entries = json->find("entries");
  if (entries == json->end() || !entries->is_array())
    return fail("invalid application marker: `entries` must be a list of names");
  for (const auto& entry : *entries) {
    if (!entry.is_string() || !plain_entry_name(entry.get<std::string>()))
      return fail("invalid application marker: `entries` must be a list of names");
    marker.entries.push_back(entry.get<std::string>());
  }
  return marker;
}

Result<fs::path> own_application_folder(const fs::path& executable) {
  if (executable.empty() || !executable.is_absolute())
    return fail(kNotOwnFolderText, ErrorKind::kInvalidInput);
  fs::path folder = executable.parent_path();
  auto marker = read_app_marker(folder);
  if (!marker || !names(*marker, executable.filename().string()))
    return fail(kNotOwnFolderText, ErrorKind::kInvalidInput);
  return folder;
}
Result<void> swap_in(const fs::path& staging, const fs::path& app_dir) {
  std::error_code ec;
  // One step where the file system can: at no moment is there no
  // application folder.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, app_dir.c_str(), RENAME_EXCHANGE) == 0) {
    // `staging` now names the previous version.
    fs::remove_all(staging, ec);
    if (ec)
      TLOG_WARN(kLogTarget, "Could not remove the previous version's folder: {}", ec.message());
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return fail("Failed to move the new app into place");
  fs::path backup = sibling_temp(app_dir, kBackupWhat);
  fs::rename(app_dir, backup, ec);
  if (ec) return fail("Failed to move the new app into place");
  fs::rename(staging, app_dir, ec);
  if (ec) {
    // Roll back: the running version goes back where it was.
    std::error_code back;
    fs::rename(backup, app_dir, back);
    if (back) TLOG_ERROR(kLogTarget, "Could not put the previous version back: {}", back.message());
    return fail("Failed to move the new app into place");
  }
  fs::remove_all(backup, ec);
  if (ec) TLOG_WARN(kLogTarget, "Could not remove the previous version's folder: {}", ec.message());
  return {};
}

Result<fs::path> installable_folder(const fs::path& executable) {
  auto app_dir = TRY(own_application_folder(executable));
  auto marker = TRY(read_app_marker(app_dir));
  // Whatever else lies in the folder is not ours to remove with it.
  auto foreign = TRY(foreign_entries(app_dir, marker));
  if (!foreign.empty())
    return fail("Failed to install the update: the application folder holds " +
                    log_safe(foreign.front()) + ", which is not ours",
                ErrorKind::kInvalidInput);
  return app_dir;
}

Result<void> install(std::string_view archive_bytes, const fs::path& executable,
                     std::string_view offered_version, const InstallOptions& options) {
  auto app_dir = installable_folder(executable);
  if (!app_dir) return fail(app_dir.error());
  const auto checked = identity_of(*app_dir);
  if (!checked) return fail("Failed to install the update: the application folder is gone");
  if (options.before_lock) options.before_lock();
  auto lock = take_install_lock(*app_dir, options.lock_wait);
  if (!lock) return fail("Failed to install the update: " + lock.error().message());
  if (options.after_lock) options.after_lock();
  // While this install waited, another may have swapped a new folder in:
  // this one was checked against the folder it replaced.
  if (identity_of(*app_dir) != checked)
    return fail(
        "Failed to install the update: the application folder was replaced while this install "
        "waited for it (another install finished first)",
        ErrorKind::kInvalidInput);
  TRY(installable_folder(executable));
  std::error_code ec;
  fs::path staging = sibling_temp(*app_dir, kStagingWhat);
  fs::create_directory(staging, ec);
  if (ec) return fail("Failed to install the update: " + ec.message());
  fs::permissions(staging,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  auto extracted = extract_into(archive_bytes, staging);
  if (extracted)
    extracted = check_staging(staging, executable.filename().string(), strip_v(offered_version));
  if (!extracted) {
    fs::remove_all(staging, ec);
    return fail(extracted.error());
  }
  if (options.before_swap) options.before_swap();
  auto swapped = swap_in(staging, *app_dir);
  if (!swapped) {
    fs::remove_all(staging, ec);
    return swapped;
  }
  TLOG_INFO(kLogTarget, "Update installed into {}", log_safe(app_dir->string()));
  return {};
}

std::size_t remove_stale_update_folders(const fs::path& executable) {
  auto app_dir = own_application_folder(executable);
  if (!app_dir) return 0;
  // An install running now holds the lock: its staging folder is live.
  auto lock = take_install_lock(*app_dir, std::chrono::milliseconds(0));
  if (!lock) {
    if (lock.error().is(ErrorKind::kTimeout))
      TLOG_INFO(kLogTarget, "An update is being installed; stale update folders are left for now");
    else
      TLOG_WARN(kLogTarget, "Stale update folders are left: {}", lock.error().message());
    return 0;
  }
  std::string app_name = app_dir->filename().string();
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(app_dir->parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code kind;
    if ((is_sibling_temp(name, app_name, kStagingWhat) ||
         is_sibling_temp(name, app_name, kBackupWhat)) &&
        !it->is_symlink(kind) && it->is_directory(kind))
      stale.push_back(it->path());
  }
  if (ec)
    TLOG_WARN(
        kLogTarget,
        "Stale update folders are left: the folder holding the application cannot be read: {}",
        ec.message());
  std::size_t removed = 0;
  for (const auto& path : stale) {
    std::error_code gone;
    fs::remove_all(path, gone);
    if (gone) {
      TLOG_WARN(kLogTarget, "Could not remove the stale update folder {}: {}",
                log_safe(path.string()), gone.message());
      continue;
    }
    TLOG_INFO(kLogTarget, "Removed the stale update folder {}", log_safe(path.string()));
    ++removed;
  }
  return removed;
}

}  // namespace tandemix::updater
