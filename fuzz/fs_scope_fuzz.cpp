// The file-system scope of the platform commands: a path argument (plain or
// a file: URL, with an optional base folder) checked against the compiled
// and the run-time scope over a small real folder tree (with a link out of
// it and a link loop), and the glob matcher the scope is made of. Only
// lstat and path resolution touch the disk; nothing is opened or written.
#include <unistd.h>

#include <filesystem>

#include "file_policy/fs_scope.hpp"
#include "fuzz_kit.hpp"

using namespace tandemix;
namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path root;
  fs::path protected_data;
  file_policy::FsScope* scope = nullptr;
};

const Tree& tree() {
  static const Tree t = [] {
    Tree out;
    std::string pattern = (fs::temp_directory_path() / "tandemix-fuzz-XXXXXX").native();
    out.root = fs::path(::mkdtemp(pattern.data()));
    const fs::path home = out.root / "home";
    for (const char* dir : {"Documents/reports", "Downloads", "Projects/src", ".config",
                            ".local/share/com.quillmar.tandemix", "elsewhere"})
      fs::create_directories(home / dir);
    fs::create_symlink("/etc", home / "link-out");
    fs::create_symlink(home / "Documents/loop", home / "Documents/loop");
    fs::create_symlink(home / ".local/share/com.quillmar.tandemix", home / "Documents/data-link");
    file_policy::BaseFolders folders;
    folders.home = home;
    folders.resource_dir = out.root / "resources";
    folders.data_home = home / ".local/share";
    folders.config_home = home / ".config";
    folders.cache_home = home / ".cache";
    folders.temp_dir = out.root / "tmp";
    folders.app_data_dir = folders.data_home / "com.quillmar.tandemix";
    out.protected_data = fs::canonical(folders.app_data_dir);
    out.scope = new file_policy::FsScope(folders);  // lives for the process
    out.scope->admit_folder(home / "Projects", true);
    out.scope->admit_file(home / "elsewhere/picked[1].txt");
    return out;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logging();
  const Tree& t = tree();
  // A flags byte (1: a base folder is given, 2: the path starts in the
  // tree), the base folder number, a glob pattern up to a newline, the path.
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  std::optional<int> base_dir;
  if (flags & 1) base_dir = static_cast<int>(data[1]) - 1;
  const bool under_root = flags & 2;
  std::string_view rest = fuzz::bytes(data + 2, size - 2);
  const size_t newline = rest.find('\n');
  const std::string pattern(rest.substr(0, newline));
  std::string path(newline == std::string_view::npos ? std::string_view()
                                                     : rest.substr(newline + 1));
  // Half of the paths start inside the tree, where the scope has something
  // to say.
  if (under_root) path = (t.root / "home").native() + "/" + path;

  auto checked = t.scope->check(path, base_dir);
  if (checked) {
    // What callers act on is absolute, normal and never the data folder.
    if (!checked->is_absolute() || checked->lexically_normal() != *checked) __builtin_trap();
    const std::string& c = checked->native();
    const std::string& p = t.protected_data.native();
    if (c == p || (c.size() > p.size() && c.compare(0, p.size(), p) == 0 && c[p.size()] == '/'))
      __builtin_trap();
  }

  (void)file_policy::path_glob_match(pattern, path);
  // An escaped text matches itself, whatever characters it holds.
  if (path.find('\0') == std::string::npos) {
    auto self = file_policy::path_glob_match(file_policy::escape_glob(path), path);
    if (self && !*self) __builtin_trap();
  }
  (void)file_policy::base_folder_from_variable(pattern);
  return 0;
}
