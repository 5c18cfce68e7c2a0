/*
 * Tests run tandemix-invoke offline, either as a one-shot command taken from its arguments or in
 * line mode fed from a file, and check its exit status, output and log. run_tool writes the input
 * file, runs the tool through the shell with its own data folder and all three streams redirected
 * to files in a temporary folder, then reads the output files back into a RunResult. Line-mode
 * tests expect exactly one answer line per input line, in input order, with errors reported as
 * lines rather than ending the process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/test_kit.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"

namespace tandemix {
namespace {

using testkit::read_file;
using testkit::shell_quote;

// exit_code is -1 when the shell did not end by a normal exit.
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

// args is put into the shell line unquoted, so callers quote it themselves, as with
// shell_quote("two\nlines"). The line-mode tests pass an empty string here and send their commands
// as input lines.
RunResult run_tool(const testkit::TempDir& dir, const std::string& args,
                   const std::string& input = "") {
  auto out = dir.path() / "out.txt";
  auto err = dir.path() / "err.txt";
  auto in = dir.path() / "in.txt";
  std::ofstream(in) << input;
  std::string cmd = std::string("env -u TANDEMIX_LOG ") + TANDEMIX_INVOKE_PATH +
                    " --offline --data-dir " + shell_quote((dir.path() / "data").string()) + " " +
                    args + " <" + shell_quote(in.string()) + " >" + shell_quote(out.string()) +
                    " 2>" + shell_quote(err.string());
  int status = std::system(cmd.c_str());
  // std::system returns a wait status; WIFEXITED and WEXITSTATUS decode it into the exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

// The search resumes one past each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t pos = text.find(fragment); pos != std::string::npos;
       pos = text.find(fragment, pos + 1))
    ++n;
  return n;
}

TEST(InvokeTool, GetEnvironmentPrintsKeysInOrder) {
  testkit::TempDir dir;
  auto r = run_tool(dir, "get_environment");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto json = parse_json(r.out);
  ASSERT_TRUE(json) << r.out;
  std::vector<std::string> keys;
  // The keys are collected by iteration, so this checks the order in which they were printed, not
  // just that they are present.
  for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"backend_url", "web_app_url", "environment"}));
  EXPECT_EQ((*json)["environment"], "production");
  // The configuration line must be logged exactly once, not once per step that reads the
  // environment.
  EXPECT_EQ(count_of(r.err, "🔧 [CONFIG] Environment: production"), 1u) << r.err;
}

TEST(InvokeTool, UnknownCommandExitsOne) {
  testkit::TempDir dir;
  auto r = run_tool(dir, "Get_desks");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Command Get_desks not found"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// An unknown command and unparsable arguments each yield an error line without ending the run, so
// the exit status stays 0. An extra argument key is accepted.
TEST(InvokeTool, LineModeRunsInOrderInOneProcess) {
  testkit::TempDir dir;
  auto r = run_tool(dir, "",
                    "get_environment {}\nGet_desks {}\nget_environment "
                    "{\"extra\":1}\nget_environment not-json\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 4u) << r.out;
  EXPECT_EQ(got[0].rfind("ok {\"backend_url\":", 0), 0u);
  EXPECT_EQ(got[1], "error Command Get_desks not found");
  EXPECT_EQ(got[2].rfind("ok ", 0), 0u);
  EXPECT_EQ(got[3].rfind("error invalid JSON arguments", 0), 0u);
}

// An answer quoting outside text stays one line of valid UTF-8: control
// characters escaped, invalid bytes as U+FFFD.
TEST(InvokeTool, EveryAnswerIsOneLineOfValidText) {
  testkit::TempDir dir;
  // The input holds a carriage return and an ESC sequence in the first name, a lone 0xff byte in
  // the second, and a JSON string with 0xfe that never closes.
  auto r =
      run_tool(dir, "", "Bad\rname\x1b[2J {}\nBad\xffname {}\nget_environment {\"a\":\"\xfe\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u) << r.out;
  EXPECT_EQ(got[0], "error Command Bad\\rname\\u{1b}[2J not found");
  EXPECT_EQ(got[1], "error Command Bad\xef\xbf\xbdname not found");
  EXPECT_TRUE(got[2].starts_with("error invalid JSON arguments")) << got[2];
  for (const auto& line : got) EXPECT_TRUE(is_valid_utf8(line)) << line;

  // In one-shot mode the newline in the name is escaped in the stderr message, and the message
  // ends with a real newline.
  auto single = run_tool(dir, shell_quote("two\nlines"));
  EXPECT_EQ(single.exit_code, 1);
  EXPECT_NE(single.err.find("Command two\\nlines not found\n"), std::string::npos) << single.err;
}

}  // namespace
}  // namespace tandemix
