#include "file_policy/fs_scope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "file_policy/user_files.hpp"
#include "kit/test_kit.hpp"

namespace tandemix::file_policy {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

struct ScopeFixture {
  testkit::TempDir root;
  fs::path home;
  fs::path outside;
  BaseFolders folders;

  ScopeFixture() {
    home = fs::canonical(root.path()) / "home";
    outside = fs::canonical(root.path()) / "outside";
    fs::create_directories(home / "Documents" / "Projects");
    fs::create_directories(home / "Desktop");
    fs::create_directories(outside);
    touch(home / "notes.txt");
    touch(home / ".zshrc");
    touch(home / "Projects" / "a.txt");
    touch(home / "Documents" / "Report.PDF");
    touch(home / "Documents" / "Projects" / "deep.txt");
    touch(outside / "secret.txt");
    fs::create_symlink(outside / "secret.txt", home / "Desktop" / "link.txt");
    fs::create_symlink(home / "notes.txt", home / "Desktop" / "inside-link.txt");
    touch(home / ".local/share/com.quillmar.tandemix/quillmar-tandemix.db");
    touch(home / ".config/com.quillmar.tandemix/settings");
    touch(home / "weird[1]*" / "file.txt");
    fs::create_directories(root.path() / "tmp");
    touch(root.path() / "tmp" / "t.txt");
    folders.home = home;
    folders.data_home = home / ".local/share";
    folders.config_home = home / ".config";
    folders.cache_home = home / ".cache";
    folders.temp_dir = fs::canonical(root.path() / "tmp");
    folders.app_data_dir = folders.data_home / "com.quillmar.tandemix";
  }
};

TEST(FsScope, EntriesTableHasFortyRows) {
  const auto& entries = fs_scope_entries();
  ASSERT_EQ(entries.size(), 40u);
  EXPECT_EQ(entries.front(), "$APPCONFIG");
  EXPECT_EQ(entries[27], "$HOME/*");
  EXPECT_EQ(entries.back(), "$VIDEO/*");
}

TEST(FsScope, CheckTable) {
  ScopeFixture f;
  FsScope scope(f.folders);
  struct Case {
    std::string path;
    bool admitted;
  };
  const fs::path& h = f.home;
  const Case cases[] = {
      {h.string(), true},                            // "$HOME" itself
      {(h / "notes.txt").string(), true},            // directly inside
      {(h / ".zshrc").string(), false},              // dot-file
      {(h / "Projects" / "a.txt").string(), false},  // two levels
      {(h / "Documents" / "Report.PDF").string(), true},
      {(h / "documents" / "Report.PDF").string(), false},  // case-sensitive here
      {(h / "Documents" / "Projects" / "deep.txt").string(), false},
      {(h / "Desktop" / "link.txt").string(), false},        // link out of scope
      {(h / "Desktop" / "inside-link.txt").string(), true},  // link to an admitted file
      {(f.outside / "secret.txt").string(), false},
      {(h / ".local/share/com.quillmar.tandemix/quillmar-tandemix.db").string(), false},
      {(h / ".config/com.quillmar.tandemix/settings").string(), false},
      {(h / "weird[1]*" / "file.txt").string(), false},  // two levels, escaped
      {(f.folders.temp_dir / "t.txt").string(), true},
      {"file://" + (h / "notes.txt").string(), true},
      {"file://localhost" + (h / "notes.txt").string(), true},
      {"file:" + (h / "n%6Ftes.txt?x=1#top").string(), true},  // decoded, query and fragment cut
      {"file://" + (h / "Projects%2Fa.txt").string(), false},  // "%2F" is a slash once decoded
      {"notes.txt", false},                                    // relative
      {(h / "Documents" / "new-folder").string(), true},       // not there yet
      {(h / "Documents" / "a" / "b").string(), false},
  };
  for (const auto& c : cases) {
    auto checked = scope.check(c.path);
    EXPECT_EQ(checked.has_value(), c.admitted) << c.path;
    if (!checked && !c.admitted && c.path.rfind("file:", 0) != 0) {
      EXPECT_EQ(checked.error().message(), forbidden_path_text(c.path)) << c.path;
    }
  }
}

TEST(FsScope, RefusalsWithTheirTexts) {
  ScopeFixture f;
  FsScope scope(f.folders);
  auto traversal = scope.check((f.home / "Documents" / ".." / "notes.txt").string());
  ASSERT_FALSE(traversal);
  EXPECT_NE(traversal.error().message().find(
                "cannot traverse directory, rewrite the path without the use of `../`"),
            std::string::npos);
  auto host = scope.check("file://example.com" + (f.home / "notes.txt").string());
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message(), "URL is not a valid path");
  auto no_path = scope.check("https://localhost");
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message(), "URL is not a valid path");
  auto nul = scope.check(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "Invalid path: contains a NUL character");
  auto base = scope.check("x", 99);
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().message(), "unknown path");
  // baseDir joins a relative path to the folder (21 is the home folder).
  EXPECT_TRUE(scope.check("notes.txt", static_cast<int>(BaseFolder::kHome)));
}

TEST(FsScope, CheckedPathIsTheResolvedOne) {
  ScopeFixture f;
  FsScope scope(f.folders);
  auto checked = scope.check((f.home / "Desktop" / "inside-link.txt").string());
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, f.home / "notes.txt");
}

TEST(FsScope, PicksAndDropsWidenTheScopeUntilRestart) {
  ScopeFixture f;
  fs::path deep = f.home / "Documents" / "Projects" / "deep.txt";
  {
    FsScope scope(f.folders);
    EXPECT_FALSE(scope.check(deep.string()));
    scope.admit_file(deep);
    EXPECT_TRUE(scope.check(deep.string()));
    // A dropped folder admits everything below it but dot-names.
    touch(f.outside / "sub" / "x.txt");
    touch(f.outside / ".hidden" / "y.txt");
    scope.admit_folder(f.outside, true);
    EXPECT_TRUE(scope.check((f.outside / "sub" / "x.txt").string()));
    EXPECT_FALSE(scope.check((f.outside / ".hidden" / "y.txt").string()));
    // The application's own folders stay closed even when dropped.
    scope.admit_folder(f.home / ".local/share/com.quillmar.tandemix", true);
    EXPECT_FALSE(
        scope.check((f.home / ".local/share/com.quillmar.tandemix/quillmar-tandemix.db").string()));
  }
  FsScope restarted(f.folders);
  EXPECT_FALSE(restarted.check(deep.string()));
}

std::string read_all(const UniqueFd& file) {
  std::string out;
  char buffer[256];
  for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(got));
  return out;
}

// What a caller admits besides the scope (the signed-in user's resources)
// widens it by regular files only, asked with the resolved path, and never
// past the application's own data or a refusal of a name that cannot be
// resolved.
TEST(FsScope, ACallersRuleAdmitsSingleRegularFiles) {
  ScopeFixture f;
  FsScope scope(f.folders);
  const fs::path deep = f.home / "Documents" / "Projects" / "deep.txt";
  const fs::path folder = f.home / "Documents" / "Projects" / "Sub";
  touch(folder / "inside.txt");
  const fs::path own = f.home / ".local/share/com.quillmar.tandemix/quillmar-tandemix.db";
  fs::create_symlink(deep, f.outside / "to-deep.txt");
  std::vector<fs::path> asked;
  const std::set<fs::path> users = {deep, folder, own, f.outside / "to-deep.txt"};
  UserFileRule rule = [&](const fs::path& resolved) {
    asked.push_back(resolved);
    return users.count(resolved) > 0;
  };
  struct Case {
    fs::path path;
    bool admitted;
  } cases[] = {
      {deep, true},
      {f.outside / "to-deep.txt", true},  // resolves to a file the rule names
      {folder, false},                    // a folder the rule names
      {folder / "inside.txt", false},     // nor what lies inside it
      {own, false},                       // the application's own data, whatever the rule says
      {f.outside / "secret.txt", false},  // a file the rule does not name
  };
  for (const auto& c : cases) {
    auto checked = scope.check(c.path.string(), std::nullopt, kOpenForReading, rule);
    EXPECT_EQ(checked.has_value(), c.admitted) << c.path;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), forbidden_path_text(c.path.string())) << c.path;
    }
    auto opened = scope.open_checked(c.path.string(), std::nullopt, kOpenForReading, rule);
    EXPECT_EQ(opened.has_value(), c.admitted) << c.path;
    if (opened) {
      EXPECT_EQ(read_all(opened->file), "x");
    }
    // Without the rule the scope alone refuses every one of them.
    EXPECT_FALSE(scope.check(c.path.string())) << c.path;
  }
  // The rule is asked with resolved names only, and never about a folder or
  // the application's own data.
  for (const auto& path : asked) {
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(fs::canonical(path), path);
    EXPECT_NE(path, own);
  }

  // A file the rule admitted, swapped for a link between the check and the
  // open, is not read.
  scope.set_open_hook_for_tests([&](const fs::path& checked) {
    fs::remove(checked);
    fs::create_symlink(f.outside / "secret.txt", checked);
  });
  auto raced = scope.open_checked(deep.string(), std::nullopt, kOpenForReading, rule);
  ASSERT_FALSE(raced) << read_all(raced->file);
}

// Only a path the scope does not admit reads "forbidden path": a name that
// cannot be resolved (a loop of links, a folder on the way the user may not
// search) fails with the file system's own text.
TEST(FsScope, AnUnresolvableNameIsNotAScopeRefusal) {
  ScopeFixture f;
  FsScope scope(f.folders);
  fs::create_symlink(f.home / "loop", f.home / "loop");
  const fs::path looped = f.home / "loop" / "inside.txt";
  auto checked = scope.check(looped.string());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "failed to open file at path: " + looped.string() +
                                           " with error: Too many levels of symbolic links (os "
                                           "error 40)");
  auto listed = scope.check(looped.string(), std::nullopt, kOpenForListing);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message().rfind("failed to read directory at path: ", 0), 0u);
  // A folder on the way that may not be searched. Root searches every
  // folder, so as root (CI) the check runs in a child that is nobody.
  const fs::path locked = f.home / "Locked";
  touch(locked / "inside.txt");
  fs::permissions(locked, fs::perms::none);
  for (const auto& way : {f.root.path(), f.home})
    fs::permissions(way, fs::perms::others_exec, fs::perm_options::add);
  auto refused = testkit::as_unprivileged([&]() -> std::string {
    auto checked = scope.check((locked / "inside.txt").string());
    return checked ? "admitted: " + checked->string() : checked.error().message();
  });
  fs::permissions(locked, fs::perms::owner_all);
  if (!refused) GTEST_SKIP() << refused.error().message();
  EXPECT_EQ(*refused, "failed to open file at path: " + (locked / "inside.txt").string() +
                          " with error: Permission denied (os error 13)");
}

// What is opened is what was checked: a sub-folder of an admitted folder
// swapped for a link to the application's data between the check and the
// open leads nowhere.
TEST(FsScope, FolderSwappedBetweenCheckAndOpenIsNotRead) {
  ScopeFixture f;
  const fs::path data = f.folders.app_data_dir;
  std::ofstream(data / "machine.id") << "vault-key";
  fs::path drop = f.outside / "drop";
  fs::create_directories(drop / "sub");
  std::ofstream(drop / "sub" / "machine.id") << "decoy";
  FsScope scope(f.folders);
  scope.admit_folder(drop, true);

  auto plain = scope.open_checked((drop / "sub" / "machine.id").string());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(read_all(plain->file), "decoy");

  int swaps = 0;
  scope.set_open_hook_for_tests([&](const fs::path&) {
    fs::rename(drop / "sub", drop / "old");
    fs::create_directory_symlink(data, drop / "sub");
    ++swaps;
  });
  auto raced = scope.open_checked((drop / "sub" / "machine.id").string());
  EXPECT_EQ(swaps, 1);
  ASSERT_FALSE(raced) << read_all(raced->file);
  EXPECT_EQ(raced.error().message().find("vault-key"), std::string::npos);
}

TEST(FsScope, HardLinksToTheApplicationsOwnFilesAreRefused) {
  ScopeFixture f;
  const fs::path data = f.folders.app_data_dir;
  std::ofstream(data / "machine.id") << "vault-key";
  FsScope scope(f.folders);
  scope.admit_folder(f.outside, true);
  struct Case {
    std::string name;
    fs::path target;  // empty: a file of its own
    bool refused;
  };
  const std::vector<Case> cases = {
      {"key-link", data / "machine.id", true},
      {"db-link", data / "quillmar-tandemix.db", true},
      {"own-file", {}, false},
  };
  for (const auto& c : cases) {
    fs::path path = f.outside / c.name;
    if (c.target.empty())
      touch(path);
    else
      fs::create_hard_link(c.target, path);
    auto opened = scope.open_checked(path.string());
    EXPECT_EQ(!opened, c.refused) << c.name;
    if (!opened) {
      EXPECT_EQ(opened.error().message(), forbidden_path_text(path.string())) << c.name;
    }
  }
}

// Even with /proc picked in a dialog, the process's own entries stay out,
// by any name that leads there, and so does the rest of /proc.
TEST(FsScope, TheProcesssOwnProcEntriesAreRefused) {
  ScopeFixture f;
  FsScope scope(f.folders);
  scope.admit_folder("/proc", true);
  fs::create_symlink("/proc/self", f.outside / "self");
  scope.admit_folder(f.outside, true);
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(::gettid());
  for (const std::string& path : std::vector<std::string>{
           "/proc/self/environ", "/proc/thread-self/environ", "/proc/" + pid + "/environ",
           "/proc/" + tid + "/environ", "/proc/" + pid + "/task/" + tid + "/mem", "/proc/self/fd",
           "/proc/self", (f.outside / "self" / "environ").string()}) {
    auto checked = scope.check(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().message(), forbidden_path_text(path)) << path;
  }
  auto version = scope.open_checked("/proc/version");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), forbidden_path_text("/proc/version"));
  // Opened anyway, the process's own entries and any other lie on procfs,
  // which every open of a user file refuses.
  for (const std::string& path : {"/proc/" + pid + "/environ", std::string("/proc/version")}) {
    auto opened = open_without_links(path);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(is_on_procfs(opened->get())) << path;
    EXPECT_FALSE(scope.is_own_data(opened->get())) << path << ": no data folder of ours";
  }
}

TEST(FsScope, OpenWithoutLinksRefusesALinkAtAnyComponent) {
  ScopeFixture f;
  fs::create_directory_symlink(f.outside, f.home / "via");
  // openat2 where the kernel has it, and the component walk kernels
  // without it fall back to: both refuse the same links.
  for (auto walk : {LinkFreeWalk::kOpenat2OrWalk, LinkFreeWalk::kWalkOnly}) {
    SCOPED_TRACE(walk == LinkFreeWalk::kWalkOnly ? "walk" : "openat2");
    const int flags = kOpenForReading.flags;
    auto direct = open_without_links(f.outside / "secret.txt", flags, walk);
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(read_all(*direct), "x");
    EXPECT_FALSE(open_without_links(f.home / "via" / "secret.txt", flags, walk))
        << "a linked folder";
    EXPECT_FALSE(open_without_links(f.home / "Desktop" / "link.txt", flags, walk))
        << "a linked file";
    EXPECT_FALSE(open_without_links(f.outside / "missing.txt", flags, walk));
    EXPECT_TRUE(open_without_links(f.outside, kOpenForListing.flags, walk)) << "a folder";
  }
}

// Listing a folder and reading metadata act on what was checked too: a
// swap between the check and the open reaches neither the data folder's
// names nor its files' metadata.
TEST(FsScope, ListingAndMetadataOfASwappedFolderAreRefused) {
  ScopeFixture f;
  const fs::path data = f.folders.app_data_dir;
  std::ofstream(data / "machine.id") << "vault-key";
  struct Case {
    const char* name;
    OpenFor open_for;
    fs::path relative;
  };
  const Case cases[] = {
      {"listing", kOpenForListing, "sub"},
      {"metadata", kOpenForMetadata, "sub/machine.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path drop = f.outside / (std::string("drop-") + c.name);
    fs::create_directories(drop / "sub");
    std::ofstream(drop / "sub" / "machine.id") << "decoy";
    FsScope scope(f.folders);
    scope.admit_folder(drop, true);
    ASSERT_TRUE(scope.open_checked((drop / c.relative).string(), std::nullopt, c.open_for));
    scope.set_open_hook_for_tests([&](const fs::path&) {
      fs::rename(drop / "sub", drop / "old");
      fs::create_directory_symlink(data, drop / "sub");
    });
    EXPECT_FALSE(scope.open_checked((drop / c.relative).string(), std::nullopt, c.open_for));
  }
}

TEST(FsScope, GlobCharactersInFolderNamesMatchOnlyThemselves) {
  testkit::TempDir root;
  fs::path home = fs::canonical(root.path()) / "h*[o]me";
  fs::path sibling = fs::canonical(root.path()) / "hXome";
  touch(home / "notes.txt");
  touch(sibling / "notes.txt");
  BaseFolders folders;
  folders.home = home;
  folders.temp_dir = fs::canonical(root.path()) / "none";
  FsScope scope(folders);
  EXPECT_TRUE(scope.check((home / "notes.txt").string()));
  EXPECT_FALSE(scope.check((sibling / "notes.txt").string()));
}

TEST(FsScope, GlobMatchTable) {
  struct {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/a/*", "/a/b", true},      {"/a/*", "/a/b/c", false},     {"/a/*", "/a/.b", false},
      {"/a/**", "/a/b/c/d", true}, {"/a/**", "/a/b/.c/d", false}, {"/a/**", "/a", true},
      {"/a/?", "/a/b", true},      {"/a/[bc]", "/a/c", true},     {"/a/[!bc]", "/a/c", false},
      {"/a/\\*", "/a/*", true},    {"/a/\\*", "/a/b", false},     {"/A/*", "/a/b", false},
  };
  for (const auto& c : cases) {
    auto matched = path_glob_match(c.pattern, c.path);
    ASSERT_TRUE(matched) << c.pattern;
    EXPECT_EQ(*matched, c.match) << c.pattern << " vs " << c.path;
  }
  EXPECT_FALSE(path_glob_match("/a/x**", "/a/xy"));
}

}  // namespace
}  // namespace tandemix::file_policy
