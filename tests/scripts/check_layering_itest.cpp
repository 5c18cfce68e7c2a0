// scripts/check-layering on small source trees: every spelling of an include
// that climbs a floor is named, not only the quoted one from src.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kit/test_kit.hpp"

namespace tandemix {
namespace {

struct ScriptRun {
  int status = -1;
  std::string output;
};

// The script's exit status and output over the tree at `root`.
ScriptRun check_layering(const std::filesystem::path& root) {
  const std::string command =
      "python3 " +
      testkit::shell_quote(std::string(TANDEMIX_SOURCE_DIR) + "/scripts/check-layering") + " " +
      testkit::shell_quote(root.native()) + " 2>&1";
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

}  // namespace
}  // namespace tandemix
