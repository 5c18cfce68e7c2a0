#include "app_context/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "app_context/configuration.hpp"
#include "app_context/minisign.hpp"
#include "logging/logger.hpp"
#include "support/crypto.hpp"
#include "support/encoding.hpp"
#include "support/files.hpp"
#include "support/log_text.hpp"
#include "support/os.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace tandemix::app_context::updater {

namespace fs = std::filesystem;

namespace {

// {"event": name} with "data" when there is any.
Json progress_message(std::string_view event, std::optional<Json> data = std::nullopt) {
  Json message{{std::string(kProgressEventKey), std::string(event)}};
  if (data) message[std::string(kProgressDataKey)] = std::move(*data);
  return message;
}

}  // namespace

JsonShape progress_message_shape() {
  constexpr JsonShapeOf started = [] {
    return JsonShape{"Started data", {{kContentLengthKey, nullptr, true}}, {}};
  };
  constexpr JsonShapeOf chunk = [] { return JsonShape{"Progress data", {{kChunkLengthKey}}, {}}; };
  return {"download progress message",
          // One of the three per message.
          {{kProgressStarted, started, true},
           {kProgressChunk, chunk, true},
           {kProgressFinished, nullptr, true}},
          {}};
}

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::updater";
constexpr const char* kInsecureText =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::size_t kMaxArchiveBytes = 512u * 1024 * 1024;
constexpr std::size_t kMaxManifestBytes = 4u * 1024 * 1024;
// Release hosts answer asset URLs with a redirect to their storage; a
// longer chain is no release host.
constexpr long kMaxRedirects = 5;

std::string user_agent() { return std::string("quillmar-tandemix-updater/") + kVersionText; }

bool has_header(const http::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (lower_ascii(key) == lower_ascii(name)) return true;
  return false;
}

std::string url_scheme(std::string_view url) {
  auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string() : lower_ascii(url.substr(0, colon));
}

bool is_loopback_url(std::string_view text) {
  auto parsed = url::parse(text);
  return parsed && url::is_loopback(*parsed);
}

Result<void> check_endpoint_scheme(const Settings& settings, std::string_view endpoint) {
  std::string scheme = url_scheme(endpoint);
  if (scheme == "https" || settings.dangerous_insecure_transport) return {};
  if (scheme == "http" && settings.allow_loopback_http && is_loopback_url(endpoint)) return {};
  return fail(kInsecureText, ErrorKind::kInvalidInput);
}

std::string percent_encode_version(std::string_view version) {
  std::string out;
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f || c == '+')
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string machine_arch() {
  struct utsname name {};
  if (::uname(&name) == 0) return name.machine;
  return "x86_64";
}

std::string strip_v(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return std::string(version);
}

Result<std::string> string_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string())
    return fail(fmt::format("invalid type: {}, expected a string", describe_json(*it)));
  return it->get<std::string>();
}

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Json platforms;  // null when absent
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

Result<Manifest> read_manifest(const Json& json) {
  if (!json.is_object())
    return fail("invalid type: " + describe_json(json) + ", expected a release manifest");
  Manifest manifest;
  auto version_key = json.contains("version") ? "version" : "name";
  auto version = TRY(string_field(json, version_key));
  manifest.version = strip_v(version);
  if (!parse_semver(manifest.version)) return fail("invalid version: " + version);
  if (auto it = json.find("notes"); it != json.end() && it->is_string())
    manifest.notes = it->get<std::string>();
  if (auto it = json.find("pub_date"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid value for `pub_date`: expected a string");
    auto parsed = parse_rfc3339_zoned(it->get<std::string>());
    if (!parsed) return fail("invalid value for `pub_date`: " + parsed.error().message());
    manifest.pub_date = it->get<std::string>();
  }
  if (auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return fail("invalid type: " + describe_json(*it) + ", expected a map");
    for (const auto& [key, entry] : it->items()) {
      if (!entry.is_object())
        return fail("invalid type: " + describe_json(entry) + ", expected a platform entry");
      TRY(string_field(entry, "url"));
      TRY(string_field(entry, "signature"));
    }
    manifest.platforms = *it;
  } else {
    auto url = json.find("url");
    if (url == json.end() || !url->is_string())
      return fail("the `url` field was not set on the updater response");
    auto signature = json.find("signature");
    if (signature == json.end() || !signature->is_string())
      return fail("the `signature` field was not set on the updater response");
    manifest.url = url->get<std::string>();
    manifest.signature = signature->get<std::string>();
  }
  return manifest;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A word that marks a pre-release ("rc1", "Beta", "b2", "preview.2",
// "(nightly)", "Release Candidate"): a marker name, in any case, followed by
// nothing or by a non-letter.
bool pre_release_word(std::string_view word) {
  while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.front())))
    word.remove_prefix(1);
  std::size_t letters = 0;
  while (letters < word.size() && std::isalpha(static_cast<unsigned char>(word[letters])))
    ++letters;
  std::string name = lower_ascii(word.substr(0, letters));
  for (const char* marker :
       {"alpha", "beta", "b", "rc", "pre", "preview", "dev", "nightly", "snapshot", "canary",
        "unstable", "insider", "insiders", "experimental", "candidate"})
    if (name == marker) return true;
  // "release candidate": the marker is the second word.
  if (name == "release") {
    std::string_view rest = word.substr(letters);
    std::size_t spaces = 0;
    while (spaces < rest.size() && ascii_space(rest[spaces])) ++spaces;
    if (spaces > 0) return pre_release_word(rest.substr(spaces));
  }
  return false;
}

// The signed comment must carry the offered version as a token of its own,
// so an older signed archive, or a pre-release of the same number
// ("0.7.2-rc.1", "0.7.2 beta", "0.7.2~rc1"), cannot be served under the
// offered version. Only white space may follow the number, and then no
// pre-release word; any other joint (a dash of any script, "~", "/", "+",
// "_", ",") could be read as part of the version. A comment naming the
// number as a pre-release anywhere is refused outright.
bool comment_names_version(std::string_view comment, std::string_view version) {
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  bool named = false;
  for (std::size_t at = comment.find(version); at != std::string_view::npos;
       at = comment.find(version, at + 1)) {
    // Not the tail of a longer number ("10.7.2", "0.0.7.2").
    if (at > 0 && (digit(comment[at - 1]) || comment[at - 1] == '.')) continue;
    std::size_t end = at + version.size();
    if (end == comment.size()) {
      named = true;
      continue;
    }
    if (!ascii_space(comment[end])) {
      // The head of a longer version ("0.7.20", "0.7.2.1", "0.7.2-rc.1",
      // "0.7.2‑rc1") or of a joined word: a pre-release when a marker word
      // follows the joint.
      std::size_t word = end;
      while (word < comment.size() && !std::isalnum(static_cast<unsigned char>(comment[word])) &&
             !ascii_space(comment[word]))
        ++word;
      if (word > end && pre_release_word(comment.substr(word))) return false;
      continue;
    }
    std::size_t word = end;
    while (word < comment.size() && ascii_space(comment[word])) ++word;
    if (pre_release_word(comment.substr(word))) return false;
    named = true;
  }
  return named;
}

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
// one. It lies in a folder only this user (or root) can write and is opened
// without following a link, so no other user can create, replace or hold
// it. The lock is released when the descriptor closes.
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
int compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_semver(strip_v(a));
  auto vb = parse_semver(strip_v(b));
  if (!va || !vb) return a < b ? -1 : (a == b ? 0 : 1);
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  // A pre-release ranks below the release itself.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  if (va->pre != vb->pre) {
    // Dot-separated identifiers: numeric ones compare as numbers and rank
    // below alphanumeric ones.
    auto split = [](const std::string& s) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      while (true) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      return parts;
    };
    auto pa = split(va->pre), pb = split(vb->pre);
    for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
      bool na = !pa[i].empty() && std::all_of(pa[i].begin(), pa[i].end(), ::isdigit);
      bool nb = !pb[i].empty() && std::all_of(pb[i].begin(), pb[i].end(), ::isdigit);
      if (na && nb) {
        if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
        if (int c = pa[i].compare(pb[i])) return c < 0 ? -1 : 1;
      } else if (na != nb) {
        return na ? -1 : 1;
      } else if (int c = pa[i].compare(pb[i])) {
        return c < 0 ? -1 : 1;
      }
    }
    if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
  }
  // Build metadata: none ranks below any.
  if (va->build.empty() != vb->build.empty()) return va->build.empty() ? -1 : 1;
  if (int c = va->build.compare(vb->build)) return c < 0 ? -1 : 1;
  return 0;
}

Result<Settings> read_settings(const Json& entry) {
  if (!entry.is_object()) return fail("invalid updater settings: expected a map");
  Settings settings;
#ifdef TANDEMIX_ALLOW_LOOPBACK_UPDATES
  settings.allow_loopback_http = true;
#endif
  auto endpoints = entry.find("endpoints");
  if (endpoints != entry.end() && !endpoints->is_null()) {
    if (!endpoints->is_array()) return fail("invalid updater settings: endpoints must be a list");
    for (const auto& endpoint : *endpoints) {
      if (!endpoint.is_string())
        return fail("invalid updater settings: endpoints must be a list of URLs");
      settings.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  auto pubkey = entry.find("pubkey");
  if (pubkey == entry.end() || !pubkey->is_string())
    return fail("invalid updater settings: missing field `pubkey`");
  settings.pubkey = pubkey->get<std::string>();
  if (auto windows = entry.find("windows"); windows != entry.end() && windows->is_object()) {
    auto mode = windows->find("installMode");
    if (mode == windows->end()) mode = windows->find("install-mode");
    if (mode != windows->end()) {
      if (!mode->is_string()) return fail("invalid updater settings: installMode");
      std::string name = mode->get<std::string>();
      if (name != "basicUi" && name != "quiet" && name != "passive")
        return fail("unknown variant `" + name +
                    "`, expected one of `basicUi`, `quiet`, `passive`");
      settings.install_mode = name;
    }
  }
  for (const char* key :
       {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"})
    if (auto it = entry.find(key); it != entry.end() && it->is_boolean())
      settings.dangerous_insecure_transport = it->get<bool>();
  for (const auto& endpoint : settings.endpoints) TRY(check_endpoint_scheme(settings, endpoint));
  return settings;
}

Result<std::optional<Update>> check(const Settings& settings, std::string_view current_version,
                                    const CheckOptions& options, const CancelToken& cancel) {
  if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  std::string arch = machine_arch();
  std::string target = options.target.value_or("linux");
  std::string platform_key = options.target.value_or(update_platform_key());

  std::optional<Error> remembered;
  std::optional<Manifest> manifest;
  Json raw;
  for (const auto& endpoint : settings.endpoints) {
    TRY(check_endpoint_scheme(settings, endpoint));
    std::string url = endpoint;
    std::string version = percent_encode_version(current_version);
    replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
    replace_all(url, "%7B%7Btarget%7D%7D", target);
    replace_all(url, "%7B%7Barch%7D%7D", arch);
    replace_all(url, "{{current_version}}", version);
    replace_all(url, "{{target}}", target);
    replace_all(url, "{{arch}}", arch);
    TLOG_DEBUG(kLogTarget, "checking for updates {}", url);

    http::Request request;
    request.url = url;
    request.headers = options.headers;
    request.set_header("User-Agent", user_agent());
    if (!has_header(options.headers, "Accept")) request.set_header("Accept", "application/json");
    request.timeout = options.timeout.value_or(std::chrono::seconds(60));
    request.max_body_bytes = kMaxManifestBytes;
    request.follow_redirects = true;
    request.max_redirects = kMaxRedirects;
    auto response = http::send(request, cancel);
    if (!response) {
      if (response.error().is(ErrorKind::kCancelled)) return fail(response.error());
      TLOG_ERROR(kLogTarget, "failed to check for updates: {}", response.error().message());
      remembered = response.error();
      continue;
    }
    if (!response->ok()) {
      TLOG_ERROR(kLogTarget, "update endpoint did not respond with a successful status code");
      continue;
    }
    if (response->status == 204) {
      TLOG_DEBUG(kLogTarget, "update endpoint returned 204 No Content");
      return std::optional<Update>();
    }
    auto json = parse_json(response->body);
    if (!json) return fail(json.error());
    raw = normalize_json(*json);
    TLOG_DEBUG(kLogTarget, "update response: {}", raw.dump());
    auto parsed = read_manifest(raw);
    if (!parsed) {
      TLOG_ERROR(kLogTarget, "failed to deserialize update response: {}", parsed.error().message());
      remembered = parsed.error();
      continue;
    }
    remembered.reset();
    TLOG_DEBUG(kLogTarget, "parsed release response version {}", parsed->version);
    manifest = std::move(*parsed);
    break;
  }
  if (remembered) return fail(*remembered);
  if (!manifest) return fail("Could not fetch a valid release JSON from the remote");

  int order = compare_versions(manifest->version, current_version);
  bool available = options.allow_downgrades ? order != 0 : order > 0;
  if (!available) return std::optional<Update>();

  Update update;
  update.current_version = std::string(current_version);
  update.version = manifest->version;
  update.date = manifest->pub_date;
  update.body = manifest->notes;
  update.raw_json = raw;
  if (!manifest->platforms.is_null()) {
    auto entry = manifest->platforms.find(platform_key);
    if (entry == manifest->platforms.end())
      return fail("the platform `" + platform_key +
                  "` was not found on the response `platforms` object");
    update.download_url = (*entry)["url"].get<std::string>();
    update.signature = (*entry)["signature"].get<std::string>();
  } else {
    update.download_url = *manifest->url;
    update.signature = *manifest->signature;
  }
  return std::optional<Update>(std::move(update));
}

Result<std::string> download(const Settings& settings, const Update& update,
                             const ProgressSink& progress, const http::Headers& headers,
                             std::optional<std::chrono::milliseconds> timeout,
                             const CancelToken& cancel) {
  if (settings.pubkey.empty()) return fail("Updates are not configured for this build");
  TRY(check_endpoint_scheme(settings, update.download_url));
  http::Request request;
  request.url = update.download_url;
  request.headers = headers;
  request.set_header("User-Agent", user_agent());
  if (!has_header(headers, "Accept")) request.set_header("Accept", "application/octet-stream");
  request.timeout = timeout.value_or(std::chrono::minutes(30));
  request.max_body_bytes = kMaxArchiveBytes;
  request.follow_redirects = true;
  request.max_redirects = kMaxRedirects;
  // Progress is reported only for a successful answer: an error page is no
  // download, so its head decides before any of its body is taken.
  bool head_ok = false;
  request.head_sink = [&](long status, const http::Headers& response_headers) {
    head_ok = status >= 200 && status < 300;
    if (!head_ok || !progress) return;
    Json data = Json::object();
    for (const auto& [name, value] : response_headers) {
      if (lower_ascii(name) != "content-length") continue;
      try {
        data[std::string(kContentLengthKey)] = std::stoull(value);
      } catch (...) {
      }
    }
    progress(progress_message(kProgressStarted, std::move(data)));
  };
  std::string body;
  // The body is taken piece by piece so the page sees the download advance.
  request.body_sink = [&](const http::Headers&, std::string_view chunk) {
    if (!head_ok) return true;
    body.append(chunk);
    if (progress)
      progress(
          progress_message(kProgressChunk, Json{{std::string(kChunkLengthKey), chunk.size()}}));
    return true;
  };
  auto response = TRY(http::send(request, cancel));
  if (!response.ok())
    return fail(fmt::format("`Download request failed with status: {} {}`", response.status,
                            response.reason));
  if (progress) progress(progress_message(kProgressFinished));
  auto key = TRY(minisign::public_key_from_base64(settings.pubkey));
  auto signature = TRY(minisign::signature_from_base64(update.signature));
  TRY(minisign::verify(key, signature, body));
  if (!comment_names_version(signature.trusted_comment, update.version))
    return fail("The signed comment does not name version " + update.version,
                ErrorKind::kInvalidInput);
  return body;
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

}  // namespace tandemix::app_context::updater
