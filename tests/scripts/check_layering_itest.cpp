// The source checks on small source trees. scripts/check-layering: every
// spelling of an include that climbs a floor is named, not only the quoted
// one from src. scripts/check-fs-paths: outside src/support nothing changes
// the file system by path, in any spelling, save the exceptions its list
// names; the tree itself keeps to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "kit/test_kit.hpp"

namespace tandemix {
namespace {

struct ScriptRun {
  int status = -1;
  std::string output;
};

// The exit status and output of scripts/`script` over the tree at `root`.
ScriptRun run_check(const std::string& script, const std::filesystem::path& root) {
  const std::string command =
      "python3 " + testkit::shell_quote(std::string(TANDEMIX_SOURCE_DIR) + "/scripts/" + script) +
      " " + testkit::shell_quote(root.native()) + " 2>&1";
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ScriptRun check_layering(const std::filesystem::path& root) {
  return run_check("check-layering", root);
}

TEST(CheckLayering, NamesEverySpellingOfAClimbingInclude) {
  struct Case {
    const char* include;
    const char* named;
  };
  const Case cases[] = {
      {"#include \"mcp/types.hpp\"", "may not include src/mcp"},
      {"#include <mcp/types.hpp>", "project headers are included with quotes"},
      {"#include \"../mcp/types.hpp\"", "'..' in an include"},
      {"#include \"logging/../mcp/types.hpp\"", "'..' in an include"},
  };
  for (const auto& c : cases) {
    testkit::TempDir tree;
    testkit::write_file(tree.path() / "mcp/types.hpp", "#pragma once\n");
    testkit::write_file(tree.path() / "logging/logger.cpp",
                        std::string("#include <string>\n") + c.include + "\n");
    const ScriptRun run = check_layering(tree.path());
    EXPECT_EQ(run.status, 1) << c.include << "\n" << run.output;
    EXPECT_NE(run.output.find(std::string("src/logging/logger.cpp:2: ") + c.include),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(c.named), std::string::npos) << c.include << "\n" << run.output;
  }
}

TEST(CheckLayering, PassesQuotedIncludesFromSrcAndSystemHeaders) {
  testkit::TempDir tree;
  testkit::write_file(tree.path() / "support/json.hpp", "#pragma once\n");
  testkit::write_file(tree.path() / "mcp/types.hpp",
                      "#include <string>\n#include <nlohmann/json.hpp>\n"
                      "#include \"support/json.hpp\"\n");
  const ScriptRun run = check_layering(tree.path());
  EXPECT_EQ(run.status, 0) << run.output;
}

namespace fs = std::filesystem;

const fs::path kSourceDir = fs::path(TANDEMIX_SOURCE_DIR) / "src";

ScriptRun check_fs_paths(const fs::path& root) { return run_check("check-fs-paths", root); }

size_t line_count(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The tree as it is passes; the same tree with one removal by path planted
// where the npm folders are installed fails, naming the file, the line and
// the call.
TEST(CheckFsPaths, FailsOnACallPlantedInTheTreeAndPassesOnTheTree) {
  const ScriptRun clean = check_fs_paths(kSourceDir);
  EXPECT_EQ(clean.status, 0) << clean.output;

  testkit::TempDir copy;
  fs::copy(kSourceDir, copy.path() / "src", fs::copy_options::recursive);
  const fs::path planted = copy.path() / "src" / "mcp" / "package_install.cpp";
  std::string text = testkit::read_file(planted);
  const size_t line = line_count(text) + 2;
  text += "\nvoid clear(const fs::path& npm_base) { std::filesystem::remove_all(npm_base); }\n";
  testkit::write_file(planted, text);
  const ScriptRun run = check_fs_paths(copy.path() / "src");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("src/mcp/package_install.cpp:" + std::to_string(line) +
                            ": std::filesystem::remove_all\n"),
            std::string::npos)
      << run.output;
}

// Every spelling of a change by path is named; what only looks like one
// (the remove algorithm, a member function, a comment or a text, a call
// from a folder's descriptor, the folder module itself) is not.
TEST(CheckFsPaths, NamesEverySpellingOfAChangeByPath) {
  struct Case {
    const char* code;
    const char* named;  // nullptr: passes
  };
  const Case cases[] = {
      {"fs::remove(p);", "fs::remove"},
      {"fs::remove(p, ec);", "fs::remove"},
      {"std::filesystem::create_directories(p);", "std::filesystem::create_directories"},
      {"fs::create_directory(p, ec);", "fs::create_directory"},
      {"fs::permissions(p, fs::perms::owner_all);", "fs::permissions"},
      {"std::filesystem::rename(a, b);", "std::filesystem::rename"},
      {"remove_all(p);", "remove_all"},
      {"::mkdir(p.c_str(), 0700);", "::mkdir"},
      {"chmod(p.c_str(), 0700);", "chmod"},
      {"::unlink(p.c_str());", "::unlink"},
      {"::rmdir(p.c_str());", "::rmdir"},
      {"::rename(a.c_str(), b.c_str());", "::rename"},
      {"std::remove(p.c_str());", "std::remove"},
      {"::renameat2(AT_FDCWD, a, AT_FDCWD, b, 0);", "::renameat2"},
      {"unlinkat(AT_FDCWD, p.c_str(), 0);", "unlinkat"},
      {"v.erase(std::remove(v.begin(), v.end(), 'x'), v.end());", nullptr},
      {"// fs::remove_all(p) would follow a link", nullptr},
      {"log(\"mkdir(p) failed\");", nullptr},
      {"list.remove(x); store->rename(a, b);", nullptr},
      {"files::remove_inside(p, name);", nullptr},
      {"::unlinkat(folder_fd, name, 0);", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    testkit::TempDir tree;
    testkit::write_file(tree.path() / "mcp" / "folders.cpp",
                        std::string("void f() {\n  ") + c.code + "\n}\n");
    // The folder module may: it is where these calls belong.
    testkit::write_file(tree.path() / "support" / "private_folder.cpp",
                        std::string("void g() {\n  ") + c.code + "\n}\n");
    const ScriptRun run = check_fs_paths(tree.path());
    if (!c.named) {
      EXPECT_EQ(run.status, 0) << run.output;
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(std::string("src/mcp/folders.cpp:2: ") + c.named + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("src/support/"), std::string::npos) << run.output;
  }
}

// An exception holds for the file and the call it names, nowhere else.
TEST(CheckFsPaths, AnExceptionHoldsOnlyForItsFileAndCall) {
  testkit::TempDir tree;
  testkit::write_file(tree.path() / "updater" / "updater_install.cpp",
                      "void f() {\n  fs::rename(a, b);\n  fs::remove(b);\n}\n");
  testkit::write_file(tree.path() / "updater" / "updater.cpp",
                      "void f() {\n  fs::rename(a, b);\n}\n");
  const ScriptRun run = check_fs_paths(tree.path());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(run.output.find("src/updater/updater_install.cpp:2:"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("src/updater/updater_install.cpp:3: fs::remove\n"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("src/updater/updater.cpp:2: fs::rename\n"), std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace tandemix
