/*
 * Decides which file system paths a command may touch and opens them. BaseFolders resolves each
 * "$NAME" base folder from the home folder, the XDG variables and user-dirs.dirs. FsScope compiles
 * the fixed entries of fs_scope_entries into escaped glob patterns once, leaves out those inside
 * the application's protected folders, and keeps a second, runtime list that admit_file and
 * admit_folder extend and forget_admitted clears. check turns an argument into an absolute,
 * resolved path and refuses it unless a pattern of either list, or the caller's rule for regular
 * files, admits it. open_checked runs check, opens the result without following links, and checks
 * again where the opened descriptor really lies.
 */
#include "file_policy/fs_scope.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app_context/configuration.hpp"
#include "db/database.hpp"
#include "file_policy/user_files.hpp"
#include "support/path_check.hpp"
#include "support/url.hpp"
#include "vault/vault_manager.hpp"

namespace tandemix::file_policy {

namespace fs = std::filesystem;

namespace {

// One "$NAME" variable text and the base folder it stands for; base_folder_from_variable scans
// kVariables for it.
struct VariableName {
  std::string_view name;
  BaseFolder folder;
};

// Matched whole and case-sensitively: "$home" or "$HOME/x" finds no folder.
constexpr VariableName kVariables[] = {
    {"$AUDIO", BaseFolder::kAudio},
    {"$CACHE", BaseFolder::kCache},
    {"$CONFIG", BaseFolder::kConfig},
    {"$DATA", BaseFolder::kData},
    {"$LOCALDATA", BaseFolder::kLocalData},
    {"$DOCUMENT", BaseFolder::kDocument},
    {"$DOWNLOAD", BaseFolder::kDownload},
    {"$PICTURE", BaseFolder::kPicture},
    {"$PUBLIC", BaseFolder::kPublic},
    {"$VIDEO", BaseFolder::kVideo},
    {"$RESOURCE", BaseFolder::kResource},
    {"$TEMP", BaseFolder::kTemp},
    {"$APPCONFIG", BaseFolder::kAppConfig},
    {"$APPDATA", BaseFolder::kAppData},
    {"$APPLOCALDATA", BaseFolder::kAppLocalData},
    {"$APPCACHE", BaseFolder::kAppCache},
    {"$APPLOG", BaseFolder::kAppLog},
    {"$DESKTOP", BaseFolder::kDesktop},
    {"$EXE", BaseFolder::kExecutable},
    {"$FONT", BaseFolder::kFont},
    {"$HOME", BaseFolder::kHome},
    {"$RUNTIME", BaseFolder::kRuntime},
    {"$TEMPLATE", BaseFolder::kTemplate},
};

// An unset variable and one set to "" both give "", so callers treat them alike.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// An XDG base variable counts only when it holds an absolute path.
fs::path xdg_or(const char* name, const fs::path& fallback) {
  // A relative value such as "cfg" is ignored in favour of the fallback, as is an empty one.
  std::string value = env_text(name);
  if (!value.empty() && value.front() == '/') return fs::path(value);
  return fallback;
}

// Lines like XDG_DOCUMENTS_DIR="$HOME/Documents" of xdg-user-dirs.
std::vector<std::pair<std::string, fs::path>> read_user_dirs(const fs::path& config_home,
                                                             const fs::path& home) {
  // A missing or unreadable file leaves the loop at once and gives an empty list.
  std::vector<std::pair<std::string, fs::path>> dirs;
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  int lines = 0;
  // At most 199 lines are used: the 200th is read, but the count then ends the loop.
  while (in && std::getline(in, line) && ++lines < 200) {
    if (line.rfind("XDG_", 0) != 0) continue;
    auto eq = line.find('=');
    // At least two characters must follow '=', room for the pair of quotes.
    if (eq == std::string::npos || line.size() < eq + 3) continue;
    // Example: XDG_DOCUMENTS_DIR="$HOME/Documents" gives the key "DOCUMENTS" once "_DIR" is cut
    // below.
    std::string key = line.substr(4, eq - 4);
    // The size test keeps a key that is only "_DIR" whole instead of leaving it empty.
    if (key.size() > 4 && key.ends_with("_DIR")) key.resize(key.size() - 4);
    std::string value = line.substr(eq + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    fs::path path;
    // The text after "$HOME" is appended to the home text as it stands, so "$HOME/Music" becomes
    // home + "/Music".
    if (value.rfind("$HOME", 0) == 0) {
      // Without a known home such a line cannot be placed and is skipped.
      if (home.empty()) continue;
      std::string rest = value.substr(5);
      path = rest.empty() ? home : fs::path(home.string() + rest);
    } else if (!value.empty() && value.front() == '/') {
      path = value;
    } else {
      continue;
    }
    // Duplicate keys are all kept in file order; location uses the first.
    dirs.emplace_back(key, path.lexically_normal());
  }
  return dirs;
}

// Components of a path text, dropping "", "." and the empty tail of a
// trailing '/'. A leading '/' becomes an empty first component.
std::vector<std::string_view> split_components(std::string_view text) {
  // Example: "/a//./b/" gives {"", "a", "b"}; "" gives no components; ".." is kept for the callers
  // to judge.
  std::vector<std::string_view> parts;
  if (!text.empty() && text.front() == '/') parts.emplace_back();
  std::size_t start = 0;
  // Running to start == size lets the last component, or an empty tail, be taken without a special
  // case.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// True for "**" inside a longer component, such as "a**" or "**b"; a backslash makes the next
// character literal, so "\**" passes.
bool is_double_star_misuse(std::string_view component) {
  if (component == "**") return false;
  for (std::size_t i = 0; i + 1 < component.size(); ++i) {
    if (component[i] == '\\') {
      ++i;
      continue;
    }
    if (component[i] == '*' && component[i + 1] == '*') return true;
  }
  return false;
}

// fnmatch without FNM_NOESCAPE honours the backslashes escape_glob adds; FNM_PERIOD keeps '*' or
// '?' from matching a leading '.', so "*" does not match ".ssh".
bool component_match(std::string_view pattern, std::string_view component) {
  std::string p(pattern), c(component);
  return fnmatch(p.c_str(), c.c_str(), FNM_PERIOD) == 0;
}

// The longest existing prefix of `path`, resolved, with the rest appended.
fs::path canonical_prefix_form(const fs::path& path) {
  // weakly_canonical resolves the links of the existing prefix and appends the rest; on error the
  // path comes back unchanged.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

// A text counts as a URL when it starts with a scheme of two or more
// letters (so "C:" style one-letter prefixes stay paths).
bool is_url(std::string_view text) { return url::starts_with_scheme(text) && text.find(':') >= 2; }

}  // namespace

// Linear search of kVariables; an unknown text gives nullopt.
std::optional<BaseFolder> base_folder_from_variable(std::string_view variable) {
  for (const auto& entry : kVariables)
    if (entry.name == variable) return entry.folder;
  return std::nullopt;
}

// With an empty home, the data, config and cache folders stay empty unless their XDG variable
// holds an absolute path; the runtime folder has no fallback at all.
BaseFolders BaseFolders::from_environment(fs::path home, fs::path resource_dir) {
  BaseFolders folders;
  folders.home = std::move(home);
  folders.resource_dir = std::move(resource_dir);
  const fs::path& h = folders.home;
  folders.data_home = xdg_or("XDG_DATA_HOME", h.empty() ? fs::path() : h / ".local/share");
  folders.config_home = xdg_or("XDG_CONFIG_HOME", h.empty() ? fs::path() : h / ".config");
  folders.cache_home = xdg_or("XDG_CACHE_HOME", h.empty() ? fs::path() : h / ".cache");
  folders.runtime_dir = xdg_or("XDG_RUNTIME_DIR", fs::path());
  folders.temp_dir = xdg_or("TMPDIR", "/tmp");
  // user-dirs.dirs is read only where the config folder is known.
  if (!folders.config_home.empty())
    folders.user_dirs = read_user_dirs(folders.config_home, folders.home);
  if (!folders.data_home.empty())
    folders.app_data_dir = folders.data_home / app_context::kIdentifier;
  return folders;
}

// Gives nullopt wherever the folder's base is unknown, so callers drop that folder rather than
// resolve against an empty path.
std::optional<fs::path> BaseFolders::location(BaseFolder folder) const {
  auto under = [](const fs::path& base, const char* name) -> std::optional<fs::path> {
    if (base.empty()) return std::nullopt;
    return base / name;
  };
  // A key from user-dirs.dirs wins; otherwise the folder is home plus the plain English name.
  auto user_dir = [&](std::string_view key, const char* fallback) -> std::optional<fs::path> {
    for (const auto& [name, path] : user_dirs)
      if (name == key) return path;
    return under(home, fallback);
  };
  auto base = [](const fs::path& path) -> std::optional<fs::path> {
    if (path.empty()) return std::nullopt;
    return path;
  };
  switch (folder) {
    case BaseFolder::kAudio:
      return user_dir("MUSIC", "Music");
    case BaseFolder::kCache:
      return base(cache_home);
    case BaseFolder::kConfig:
      return base(config_home);
    case BaseFolder::kData:
    case BaseFolder::kLocalData:
      return base(data_home);
    case BaseFolder::kDocument:
      return user_dir("DOCUMENTS", "Documents");
    case BaseFolder::kDownload:
      return user_dir("DOWNLOAD", "Downloads");
    case BaseFolder::kPicture:
      return user_dir("PICTURES", "Pictures");
    case BaseFolder::kPublic:
      return user_dir("PUBLICSHARE", "Public");
    case BaseFolder::kVideo:
      return user_dir("VIDEOS", "Videos");
    // The resource folder is the only one resolved here, and it must exist: canonical fails,
    // giving nullopt, if it does not.
    case BaseFolder::kResource: {
      std::error_code ec;
      if (resource_dir.empty()) return std::nullopt;
      auto resolved = fs::canonical(resource_dir, ec);
      if (ec) return std::nullopt;
      return resolved;
    }
    case BaseFolder::kTemp:
      return base(temp_dir);
    case BaseFolder::kAppConfig:
      return under(config_home, app_context::kIdentifier);
    case BaseFolder::kAppData:
    case BaseFolder::kAppLocalData:
      return base(app_data_dir);
    case BaseFolder::kAppCache:
      return under(cache_home, app_context::kIdentifier);
    case BaseFolder::kAppLog:
      if (app_data_dir.empty()) return std::nullopt;
      return app_data_dir / "logs";
    case BaseFolder::kDesktop:
      return user_dir("DESKTOP", "Desktop");
    case BaseFolder::kExecutable:
      return under(home, ".local/bin");
    case BaseFolder::kFont:
      return under(data_home, "fonts");
    case BaseFolder::kHome:
      return base(home);
    case BaseFolder::kRuntime:
      return base(runtime_dir);
    case BaseFolder::kTemplate:
      return user_dir("TEMPLATES", "Templates");
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

// The application's own folders in resolved form, so a home reached through a link still compares
// equal; as from_environment builds app_data_dir, the last entry names the same folder as
// kAppData.
std::vector<fs::path> BaseFolders::protected_folders() const {
  std::vector<fs::path> folders;
  for (auto folder : {BaseFolder::kAppData, BaseFolder::kAppConfig})
    if (auto path = location(folder)) folders.push_back(canonical_prefix_form(*path));
  if (!data_home.empty())
    folders.push_back(canonical_prefix_form(data_home / app_context::kIdentifier));
  return folders;
}

const std::vector<std::string>& fs_scope_entries() {
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> list;
    for (const char* v : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
      list.emplace_back(v);
      list.emplace_back(std::string(v) + "/*");
    }
    for (const char* v : {"$APPCACHE", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPLOG",
                          "$DESKTOP", "$DOCUMENT", "$DOWNLOAD", "$HOME", "$PICTURE", "$PUBLIC",
                          "$RESOURCE", "$RUNTIME", "$TEMP", "$VIDEO"}) {
      list.emplace_back(v);
      list.emplace_back(std::string(v) + "/*");
    }
    return list;
  }();
  return entries;
}

// Makes a literal path match only itself: "/home/a[1]" becomes "/home/a\[1\]".
std::string escape_glob(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<bool> path_glob_match(std::string_view pattern, std::string_view path) {
  auto pat = split_components(pattern);
  auto txt = split_components(path);
  for (auto component : pat)
    if (is_double_star_misuse(component))
      return fail("invalid glob pattern: \"**\" must be a whole path component",
                  ErrorKind::kInvalidInput);
  // reach[j]: the pattern's first i components match the path's first j.
  std::vector<char> reach(txt.size() + 1, 0), next(txt.size() + 1, 0);
  // Before any pattern component, only the empty prefix of the path is matched.
  reach[0] = 1;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    std::fill(next.begin(), next.end(), 0);
    if (pat[i] == "**") {
      // j rises, so next[j - 1] is already final when "**" extends by one more component; the root
      // component (empty) and names starting with '.' are never taken in.
      for (std::size_t j = 0; j <= txt.size(); ++j) {
        if (reach[j]) next[j] = 1;
        if (j > 0 && next[j - 1] && !txt[j - 1].empty() && txt[j - 1].front() != '.') next[j] = 1;
      }
    } else {
      for (std::size_t j = 1; j <= txt.size(); ++j)
        if (reach[j - 1]) {
          // The empty root component of the pattern matches only the root of the path, so an
          // absolute pattern never matches a relative path or the reverse.
          bool root_pair = pat[i].empty() && txt[j - 1].empty();
          if (root_pair ||
              (!pat[i].empty() && !txt[j - 1].empty() && component_match(pat[i], txt[j - 1])))
            next[j] = 1;
        }
    }
    reach.swap(next);
  }
  return reach[txt.size()] != 0;
}

// The path is shown as the caller gave it, not resolved.
std::string forbidden_path_text(std::string_view path) {
  return std::string(kForbiddenPathPrefix) + std::string(path);
}

// Each entry splits at its first '/' into variable and suffix. Its folder becomes an escaped
// pattern in both lexical and resolved form, so a path matches whichever form it takes. Trailing
// slashes are trimmed except for "/" alone; a pattern already compiled is not added again.
FsScope::FsScope(BaseFolders folders) : m_folders(std::move(folders)) {
  m_protected = m_folders.protected_folders();
  for (const auto& entry : fs_scope_entries()) {
    std::string_view text = entry;
    std::size_t slash = text.find('/');
    auto variable = text.substr(0, slash);
    auto folder = base_folder_from_variable(variable);
    if (!folder) continue;
    auto location = m_folders.location(*folder);
    if (!location) continue;
    fs::path normal = location->lexically_normal();
    // Entries inside the application's own folders are never compiled.
    bool is_protected = false;
    for (const auto& p : m_protected)
      if (path_is_within(canonical_prefix_form(normal).native(), p.native())) is_protected = true;
    if (is_protected) continue;
    std::string suffix(slash == std::string_view::npos ? "" : text.substr(slash));
    for (const auto& form : {normal, canonical_prefix_form(normal)}) {
      std::string folder_text = form.native();
      while (folder_text.size() > 1 && folder_text.back() == '/') folder_text.pop_back();
      std::string pattern = escape_glob(folder_text) + suffix;
      bool seen = false;
      for (const auto& existing : m_compiled) seen = seen || existing == pattern;
      if (!seen) m_compiled.push_back(std::move(pattern));
    }
  }
}

// Admits that one file only, in lexical and resolved form, to the runtime list; a pattern already
// listed is not added twice.
void FsScope::admit_file(const fs::path& file) {
  std::vector<std::string> patterns = {escape_glob(file.lexically_normal().native()),
                                       escape_glob(canonical_prefix_form(file).native())};
  m_runtime.with([&](std::vector<std::string>& list) {
    for (auto& pattern : patterns)
      if (std::find(list.begin(), list.end(), pattern) == list.end()) list.push_back(pattern);
  });
}

void FsScope::admit_folder(const fs::path& folder, bool recursive) {
  std::vector<std::string> patterns;
  for (const auto& form : {folder.lexically_normal(), canonical_prefix_form(folder)}) {
    std::string text = form.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    patterns.push_back(escape_glob(text));
    patterns.push_back(escape_glob(text) + (recursive ? "/**" : "/*"));
  }
  m_runtime.with([&](std::vector<std::string>& list) {
    for (auto& pattern : patterns)
      if (std::find(list.begin(), list.end(), pattern) == list.end()) list.push_back(pattern);
  });
}

// The runtime list is tried first, then the compiled one; a pattern that fails to parse counts as
// no match. The candidate is compared as given, so callers pass resolved paths.
bool FsScope::admitted(const std::string& candidate) const {
  auto any_match = [&](const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
      auto matched = path_glob_match(pattern, candidate);
      if (matched && *matched) return true;
    }
    return false;
  };
  if (m_runtime.with([&](std::vector<std::string>& list) { return any_match(list); })) return true;
  return any_match(m_compiled);
}

// Clears only what admit_file and admit_folder added; the compiled entries stay.
void FsScope::forget_admitted() {
  m_runtime.with([](std::vector<std::string>& list) { list.clear(); });
}

// Protected folders and process files are refused before the patterns are consulted, whatever they
// admit.
bool FsScope::admits(const fs::path& resolved) const {
  for (const auto& folder : m_protected)
    if (path_is_within(resolved.native(), folder.native())) return false;
  return !is_process_file_path(resolved) && admitted(resolved.native());
}

// With a descriptor, fstat describes the file actually opened; without one, lstat keeps a link
// itself from passing as a regular file.
bool FsScope::admitted_or_user_file(const fs::path& resolved, const UserFileRule& also_admit,
                                    int fd) const {
  if (admitted(resolved.native())) return true;
  if (!also_admit) return false;
  // Files only: a folder named by the rule admits neither itself nor
  // anything below it.
  struct stat st {};
  const int got = fd >= 0 ? ::fstat(fd, &st) : ::lstat(resolved.c_str(), &st);
  if (got != 0 || !S_ISREG(st.st_mode)) return false;
  return also_admit(resolved);
}

// Order matters: the text is validated first, then placed, then resolved, and every refusal judges
// the resolved candidate. A URL is turned into its file path; other text may not contain "..". The
// returned path is the resolved candidate, not the requested text.
Result<fs::path> FsScope::check(std::string_view argument, std::optional<int> base_dir,
                                OpenFor open_for, const UserFileRule& also_admit) const {
  if (argument.find('\0') != std::string_view::npos)
    return fail("Invalid path: contains a NUL character", ErrorKind::kInvalidInput);
  std::string text;
  if (is_url(argument)) {
    auto parsed = url::parse(argument);
    auto path = parsed ? url::to_file_path(*parsed) : std::nullopt;
    if (!path) return fail("URL is not a valid path");
    if (path->find('\0') != std::string::npos)
      return fail("Invalid path: contains a NUL character", ErrorKind::kInvalidInput);
    text = std::move(*path);
  } else {
    text = std::string(argument);
    for (auto component : split_components(text))
      if (component == "..")
        return fail(
            "invalid args `path` for command: cannot traverse directory, rewrite the path "
            "without the use of `../`",
            ErrorKind::kInvalidInput);
  }
  fs::path requested(text);
  // base_dir is an enumerator value, valid from 1 to kTemplate; a folder whose location is unknown
  // fails the same way as an out-of-range number.
  if (base_dir) {
    if (*base_dir < 1 || *base_dir > static_cast<int>(BaseFolder::kTemplate))
      return fail("unknown path", ErrorKind::kInvalidInput);
    auto folder = static_cast<BaseFolder>(*base_dir);
    auto location = m_folders.location(folder);
    if (!location) return fail("unknown path", ErrorKind::kInvalidInput);
    // Example: "/etc/p" becomes resource/_root_/etc/p and "../x" becomes resource/_up_/x, so
    // neither leaves the folder.
    if (folder == BaseFolder::kResource) {
      // Keep the result inside the resource folder whatever the path says.
      fs::path inside = *location;
      for (auto component : split_components(text)) {
        if (component.empty())
          inside /= "_root_";
        else if (component == "..")
          inside /= "_up_";
        else
          inside /= std::string(component);
      }
      requested = inside;
    } else {
      // An absolute path ignores base_dir; a relative one is joined to the folder.
      requested = requested.is_absolute() ? requested : *location / requested;
    }
  }
  const std::string requested_text = requested.native();
  // Without base_dir a relative path has nothing to resolve against and is refused.
  if (!requested.is_absolute()) return fail(forbidden_path_text(requested_text));
  // The process file systems are no user's folders, by any name.
  if (name_leads_into_process_files(requested_text))
    return fail(forbidden_path_text(requested_text));

  std::error_code ec;
  struct stat st {};
  fs::path candidate;
  // An existing name is fully resolved; a missing one (ENOENT, ENOTDIR) resolves through its
  // existing prefix; any other lstat error, read from errno straight after the call, becomes ec.
  if (::lstat(requested.c_str(), &st) == 0) {
    candidate = fs::canonical(requested, ec);
  } else if (errno == ENOENT || errno == ENOTDIR) {
    candidate = fs::weakly_canonical(requested, ec);
  } else {
    ec = std::error_code(errno, std::generic_category());
  }
  // A name that cannot be followed (a folder on the way the user may not
  // search, a loop of links) is a failure of the file system, not a
  // refusal of the scope: the page words the two differently.
  if (ec)
    return fail(std::string(open_for.failure) + requested_text +
                " with error: " + os_error_text(ec.value()));
  // Lexical normalization of the resolved candidate before it is compared with the folders.
  candidate = candidate.lexically_normal();
  for (const auto& folder : m_protected)
    if (path_is_within(candidate.native(), folder.native()))
      return fail(forbidden_path_text(requested_text));
  if (is_process_file_path(candidate)) return fail(forbidden_path_text(requested_text));
  // No descriptor is passed here, so the user-file rule sees the resolved name through lstat.
  if (!admitted_or_user_file(candidate, also_admit))
    return fail(forbidden_path_text(requested_text));
  return candidate;
}

// Built once: the machine id file and the database with its WAL, shared-memory and journal files,
// compared by device and inode in is_own_data.
const std::vector<std::string>& own_data_file_names() {
  static const std::vector<std::string> names = {
      vault::kMachineIdFileName,
      db::kDatabaseFileName,
      std::string(db::kDatabaseFileName) + "-wal",
      std::string(db::kDatabaseFileName) + "-shm",
      std::string(db::kDatabaseFileName) + "-journal",
  };
  return names;
}

// Every open gets O_CLOEXEC and O_NOFOLLOW; paths are taken relative to a descriptor on "/", and
// "/" itself becomes ".".
Result<UniqueFd> open_without_links(const fs::path& resolved, int open_flags,
                                    [[maybe_unused]] LinkFreeWalk walk) {
  const int kFlags = open_flags | O_CLOEXEC | O_NOFOLLOW;
  if (!resolved.is_absolute()) return fail(os_error_text(EINVAL));
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(os_error_text(errno));
  std::string relative = resolved.relative_path().native();
  if (relative.empty()) relative = ".";
#ifdef SYS_openat2
  if (walk == LinkFreeWalk::kOpenat2OrWalk) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(kFlags);
    // Any symbolic or magic link on the way fails the open, and resolution may not climb above the
    // root descriptor.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long opened = ::syscall(SYS_openat2, root.get(), relative.c_str(), &how, sizeof how);
    if (opened >= 0) return UniqueFd(static_cast<int>(opened));
    // ENOSYS (no openat2) or EPERM (a filter refusing it) falls back to the walk; any other error
    // is the result.
    if (errno != ENOSYS && errno != EPERM) return fail(os_error_text(errno));
  }
#endif
  // No openat2 (or a filter refusing it): one component at a time, none
  // of them followed if it is a link.
  UniqueFd dir = std::move(root);
  std::vector<std::string> parts;
  for (const auto& part : resolved.relative_path()) {
    if (part.empty() || part == ".") continue;
    // EXDEV mirrors what RESOLVE_BENEATH gives for a climb.
    if (part == "..") return fail(os_error_text(EXDEV));
    parts.push_back(part.native());
  }
  // Each folder on the way is opened with O_NOFOLLOW and O_DIRECTORY, so a link standing in for
  // one fails the open.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(
        ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(os_error_text(errno));
    dir = std::move(next);
  }
  // The last component opens with the caller's flags plus O_NOFOLLOW; with no components the root
  // itself is opened.
  UniqueFd file(::openat(dir.get(), parts.empty() ? "." : parts.back().c_str(), kFlags));
  if (!file) return fail(os_error_text(errno));
  return file;
}

// readlink does not terminate its buffer, so the length builds the text; a failed call gives "".
std::string path_of_open_file(int fd) {
  char link[PATH_MAX + 1];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = ::readlink(proc.c_str(), link, PATH_MAX);
  return length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
}

// Fails closed: an unknown location or a failed fstat counts as own data. Beyond the folder test,
// a file whose device and inode equal those of an own data file, such as a hard link to the
// database in the home folder, is refused too.
bool FsScope::is_own_data(int fd) const {
  const std::string link = path_of_open_file(fd);
  if (link.empty()) return true;  // where it lies is unknown: no
  fs::path where = fs::path(link).lexically_normal();
  for (const auto& folder : m_protected)
    if (path_is_within(where.native(), folder.native())) return true;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return true;
  for (const auto& folder : m_protected) {
    for (const auto& name : own_data_file_names()) {
      struct stat own {};
      if (::stat((folder / name).c_str(), &own) == 0 && own.st_dev == opened.st_dev &&
          own.st_ino == opened.st_ino)
        return true;
    }
  }
  return false;
}

// The checked path is opened without links, and the descriptor's real location passes all refusals
// again, with fstat on it for the user-file rule: a folder swapped for a link between check and
// open is caught here.
Result<FsScope::Opened> FsScope::open_checked(std::string_view path_argument,
                                              std::optional<int> base_dir, OpenFor open_for,
                                              const UserFileRule& also_admit) const {
  fs::path checked = TRY(check(path_argument, base_dir, open_for, also_admit));
  // Runs between the check and the open, so whatever it changes in the file system meets the
  // after-open checks.
  if (m_open_hook) m_open_hook(checked);
  auto file = open_without_links(checked, open_for.flags);
  if (!file) return fail(file.error().wrap(open_for.failure + checked.native() + " with error"));
  // Where the opened file really lies must pass the scope too (a folder
  // renamed over after the check).
  const std::string where = path_of_open_file(file->get());
  if (where.empty() || is_own_data(file->get()) || is_on_procfs(file->get()) ||
      is_process_file_path(where) || !admitted_or_user_file(where, also_admit, file->get()))
    return fail(forbidden_path_text(checked.native()));
  return Opened{std::move(checked), std::move(*file)};
}

}  // namespace tandemix::file_policy
