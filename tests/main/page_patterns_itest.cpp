// The page still words some failures by matching the native text: a magic
// operation whose model answered without the structured form it was asked
// for (logic/workflow.ts, magicFailure), a data file another program
// holds (api/errors.ts, DATA_FILE_BUSY), a preview's file outside the
// folders the viewer may read (logic/preview.ts, OUTSIDE_SCOPE), the model
// a vendor's refusal names (api/errors.ts, MODEL_NAMED) and a draft's
// attachment whose record is gone (logic/resourceCache.ts, GONE); and it
// words the answer of clearing the tool servers' sign-ins from the count
// that answer names (logic/tokens.ts, RESTARTED). Each
// pattern is read from the page's source and held to the text the native
// code really writes, so a change on either side fails here.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "commands/oauth_tokens.hpp"
#include "db/database.hpp"
#include "file_policy/user_files.hpp"
#include "kit/test_kit.hpp"
#include "llm/common.hpp"
#include "magic/magic_fixture.hpp"
#include "workspace/resources.hpp"

namespace tandemix {
namespace {

// The first regular-expression literal (/…/flags) after `anchor` in the
// page's source file `relative` (under ui/src), as a std::regex; nothing
// when there is none.
std::optional<std::regex> page_pattern(const std::string& relative, const std::string& anchor) {
  const std::string source =
      testkit::read_file(std::string(TANDEMIX_SOURCE_DIR) + "/ui/src/" + relative);
  const auto at = source.find(anchor);
  if (at == std::string::npos) return std::nullopt;
  // A "/" inside a character class does not end the literal.
  static const std::regex kLiteral(
      R"([=(,]\s*/((?:\\.|\[(?:\\.|[^\]\\\n])*\]|[^/\\\n\[])+)/([a-z]*))");
  std::smatch match;
  if (!std::regex_search(source.begin() + static_cast<std::ptrdiff_t>(at), source.end(), match,
                         kLiteral))
    return std::nullopt;
  auto flags = std::regex::ECMAScript;
  if (match[2].str().find('i') != std::string::npos) flags |= std::regex::icase;
  return std::regex(match[1].str(), flags);
}

class PagePatterns : public testkit::MagicTest {};

TEST_F(PagePatterns, NoToolResponseMatchesWhatTheMagicOperationWrites) {
  auto pattern = page_pattern("logic/workflow.ts", "export function magicFailure(");
  ASSERT_TRUE(pattern) << "no pattern in magicFailure";
  set_key(llm_types::Vendor::Gemini, "k-gemini");
  m_model.enqueue(testkit::llm_fakes::gemini_reply({{{"text", "Sure!"}}}));
  auto result = magic::execute_magic_operation(
      m_env, "WorkspaceEnrich", {{"server", "x"}, {"capabilities", nlohmann::json::array()}},
      "desk-9");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "WorkspaceEnrich did not return expected tool response (tool: enrich_workspace)");
  EXPECT_TRUE(std::regex_search(result.error().message(), *pattern));
  // Any other failure of the operation keeps its own text.
  EXPECT_FALSE(
      std::regex_search(std::string("Magic operation request failed: Overloaded"), *pattern));
}

TEST(PagePatternsDatabase, DataFileBusyMatchesWhatTheStoreWrites) {
  auto pattern = page_pattern("api/errors.ts", "const DATA_FILE_BUSY");
  ASSERT_TRUE(pattern) << "no DATA_FILE_BUSY pattern";
  testkit::TestApp app;
  auto holder = db::get_connection(app.app());
  auto waiting = db::get_connection(app.app());
  ASSERT_TRUE(holder && waiting);
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  // The store waits 5 s for the file; here a moment is enough.
  sqlite3_busy_timeout(waiting->raw(), 50);
  auto write = waiting->execute("INSERT INTO app_settings (key, value) VALUES ('k', 'v')");
  ASSERT_FALSE(write);
  EXPECT_TRUE(std::regex_search(write.error().message(), *pattern)) << write.error().message();
  // As a command's rejection carries it.
  EXPECT_TRUE(
      std::regex_search(write.error().wrap("Failed to connect to database").message(), *pattern));
  EXPECT_FALSE(std::regex_search(std::string("Desk not found"), *pattern));
}

TEST(PagePatternsFileScope, OutsideTheScopeMatchesWhatTheFileScopeWrites) {
  auto pattern = page_pattern("logic/preview.ts", "const OUTSIDE_SCOPE");
  ASSERT_TRUE(pattern) << "no OUTSIDE_SCOPE pattern";
  testkit::TestApp app;
  const auto home = app.app().paths().home_dir;
  testkit::write_file(home / "Pictures" / "Trip" / "beach.png", "png");
  std::filesystem::create_symlink(home / "loop", home / "loop");
  auto& scope = app.app().state<file_policy::UserFiles>().fs_scope();
  auto outside = scope.open_checked((home / "Pictures" / "Trip" / "beach.png").string());
  ASSERT_FALSE(outside);
  EXPECT_TRUE(std::regex_search(outside.error().message(), *pattern)) << outside.error().message();
  // Reads that fail for another reason keep their own wording: a missing
  // file, a name that cannot be resolved.
  for (const auto& path : {home / "missing.png", home / "loop" / "beach.png"}) {
    auto other = scope.open_checked(path.string());
    ASSERT_FALSE(other) << path;
    EXPECT_FALSE(std::regex_search(other.error().message(), *pattern)) << other.error().message();
  }
}

TEST(PagePatternsModel, TheModelNamedIsWhatTheProvidersWrite) {
  auto pattern = page_pattern("api/errors.ts", "const MODEL_NAMED");
  ASSERT_TRUE(pattern) << "no MODEL_NAMED pattern";
  for (const std::string id : {"claude-sonnet-4-5-20250929", "gpt-4.1-mini", "gemini-2.5-pro",
                               "models/gemini-2.5-flash"}) {
    // As a turn's or a model operation's rejection carries it.
    const std::string text =
        llm::model_unavailable(id).wrap("Magic operation request failed").message();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, *pattern)) << text;
    EXPECT_EQ(match[1].str(), id);
  }
}

TEST(PagePatternsResources, GoneIsWhatTheStoreWritesForAMissingRecord) {
  auto pattern = page_pattern("logic/resourceCache.ts", "const GONE");
  ASSERT_TRUE(pattern) << "no GONE pattern";
  testkit::TestApp app;
  auto missing = workspace::get_resource(app.app(), "no-such-resource");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::regex_search(missing.error().message(), *pattern)) << missing.error().message();
}

TEST(PagePatternsTokens, TheCountIsReadFromWhatClearingTheTokensAnswers) {
  auto pattern = page_pattern("logic/tokens.ts", "const RESTARTED");
  ASSERT_TRUE(pattern) << "no RESTARTED pattern";
  testkit::TestApp app;
  auto conn = db::get_connection(app.app());
  ASSERT_TRUE(conn->execute(
      "INSERT INTO desks (id, name, category, integrations) VALUES ('desk-1', 'D', 'Work', '[]')"));
  auto answer = commands::clear_mcp_oauth_tokens_with(app.app(), [](const std::string&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"only"});
  });
  ASSERT_TRUE(answer) << answer.error().message();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*answer, match, *pattern)) << *answer;
  EXPECT_EQ(match[1].str(), "1");
}

}  // namespace
}  // namespace tandemix
