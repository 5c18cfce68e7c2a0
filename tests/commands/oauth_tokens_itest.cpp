// Clearing the tool servers' OAuth token files under ~/.mcp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "commands/oauth_tokens.hpp"
#include "db/database.hpp"
#include "kit/test_kit.hpp"

namespace tandemix::commands {
namespace {

namespace fs = std::filesystem;

// answer_for replaces the "{}" placeholder with the total, so answer_for(2) gives "...cleared and
// 2 servers restarted...".
constexpr const char* kAnswer =
    "MCP OAuth tokens cleared and {} servers restarted. Servers will need to re-authenticate on "
    "next tool use.";

std::string answer_for(int total) {
  std::string text = kAnswer;
  return text.replace(text.find("{}"), 2, std::to_string(total));
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // touch creates any missing parent folders and writes "{}", so every test file has content.
  std::ofstream(path) << "{}";
}

class OAuthTokensTest : public ::testing::Test {
 protected:
  fs::path home() const { return m_app.app().paths().home_dir; }
  fs::path token_dir() const { return home() / ".mcp"; }
  // add_desk inserts a desk row whose id is also its name, with no integrations.
  void add_desk(const std::string& id) {
    auto conn = db::get_connection(m_app.app());
    ASSERT_TRUE(conn->execute(
        "INSERT INTO desks (id, name, category, integrations) VALUES (?1, ?1, 'Work', '[]')",
        {id}));
  }
  // Records the desks asked to reconnect; answers `names` for each.
  DeskReconnect recorder(std::vector<std::string>& asked,
                         std::map<std::string, Result<std::vector<std::string>>> answers = {}) {
    // The lambda captures asked by reference, so the test sees each desk that was asked, but
    // copies answers. A desk with no entry reconnects zero servers.
    return [&asked, answers](const std::string& desk) -> Result<std::vector<std::string>> {
      asked.push_back(desk);
      auto it = answers.find(desk);
      if (it == answers.end()) return std::vector<std::string>{};
      return it->second;
    };
  }

  // mutable lets the const helpers home() and token_dir() call m_app.app().
  mutable testkit::TestApp m_app;
};

TEST_F(OAuthTokensTest, MissingFolderIsCreatedPrivateAndDesksStillReconnect) {
  add_desk("desk-1");
  std::vector<std::string> asked;
  auto answer = clear_mcp_oauth_tokens_with(
      m_app.app(), recorder(asked, {{"desk-1", std::vector<std::string>{"a", "b"}}}));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, answer_for(2));
  struct stat st;
  // lstat is used so that a link would not pass as a directory. The new folder must be a real
  // directory with mode 0700.
  ASSERT_EQ(::lstat(token_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(asked, std::vector<std::string>{"desk-1"});
}

TEST_F(OAuthTokensTest, DeletesJsonFilesAtAnyDepthAndNothingElse) {
  testkit::TempDir outside;
  touch(outside.path() / "x.json");
  touch(outside.path() / "target.json");

  touch(token_dir() / "a.json");
  touch(token_dir() / "b.txt");
  // A.JSON is kept, so the .json match is case-sensitive.
  touch(token_dir() / "A.JSON");
  touch(token_dir() / "sub" / "c.json");
  fs::create_directory_symlink(outside.path(), token_dir() / "linked-dir");
  fs::create_symlink(outside.path() / "target.json", token_dir() / "link.json");

  testkit::LogCapture logs;
  std::vector<std::string> asked;
  auto answer = clear_mcp_oauth_tokens_with(m_app.app(), recorder(asked));
  ASSERT_TRUE(answer) << answer.error().message();
  // With no desks in the database, nothing reconnects and the total is 0.
  EXPECT_EQ(*answer, answer_for(0));

  EXPECT_FALSE(fs::exists(token_dir() / "a.json"));
  EXPECT_FALSE(fs::exists(token_dir() / "sub" / "c.json"));
  EXPECT_TRUE(fs::exists(token_dir() / "b.txt"));
  EXPECT_TRUE(fs::exists(token_dir() / "A.JSON"));
  EXPECT_TRUE(fs::is_directory(token_dir() / "sub"));
  // Links are left alone, and so is what they point at.
  EXPECT_TRUE(fs::is_symlink(token_dir() / "link.json"));
  EXPECT_TRUE(fs::is_symlink(token_dir() / "linked-dir"));
  EXPECT_TRUE(fs::exists(outside.path() / "x.json"));
  EXPECT_TRUE(fs::exists(outside.path() / "target.json"));

  // Only a.json and sub/c.json count. The link link.json and the files reached through linked-dir
  // are left out.
  EXPECT_TRUE(logs.contains("🗑️  Deleted 2 token files: "));
  EXPECT_TRUE(logs.contains("📄 Deleting token file: c.json"));
  EXPECT_TRUE(
      logs.contains("✅ .mcp directory and subdirectories PRESERVED at " + token_dir().string()));
}

TEST_F(OAuthTokensTest, TotalCountsOnlyDesksThatReconnect) {
  fs::create_directories(token_dir());
  add_desk("desk-1");
  add_desk("desk-2");
  std::vector<std::string> asked;
  testkit::LogCapture logs;
  auto answer = clear_mcp_oauth_tokens_with(
      m_app.app(), recorder(asked, {{"desk-1", fail("listing failed")},
                                    {"desk-2", std::vector<std::string>{"x", "y", "z"}}}));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, answer_for(3));
  EXPECT_EQ(asked.size(), 2u);
  // The folder exists but holds no token files, and that is logged, not treated as a failure.
  EXPECT_TRUE(logs.contains("ℹ️  No token files found to delete"));
}

// ~/.mcp as a link the user made leads to the folder that keeps the
// tokens: its token files go and the link stays. A link to a folder of
// another account is refused with a sentence, and nothing in it is touched.
TEST_F(OAuthTokensTest, ATokenFolderLinkLeadsOnlyToAFolderOfTheUsers) {
  testkit::TempDir outside;
  const fs::path tokens = outside.path() / "tokens";
  touch(tokens / "x.json");
  touch(tokens / "notes.txt");
  // Here ~/.mcp itself is a link to the user's own folder. Its .json file is deleted, and
  // notes.txt and the link stay.
  fs::create_directory_symlink(tokens, token_dir());
  std::vector<std::string> asked;
  auto answer = clear_mcp_oauth_tokens_with(m_app.app(), recorder(asked));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, answer_for(0));
  EXPECT_FALSE(fs::exists(tokens / "x.json"));
  EXPECT_TRUE(fs::exists(tokens / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(token_dir()));

  if (::geteuid() != 0) return;  // only root can hand a folder to another account
  touch(tokens / "x.json");
  ASSERT_EQ(::chown(tokens.c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  asked.clear();
  // Once the target folder belongs to another account, the call is refused and the tokens stay.
  // asked stays empty, so no desk is asked to reconnect.
  auto refused = clear_mcp_oauth_tokens_with(m_app.app(), recorder(asked));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "The token folder " + token_dir().string() +
                " belongs to another account, which could change what it holds, so it is not "
                "used. Move it away or make it yours (chown), then clear the tokens again.");
  EXPECT_TRUE(fs::exists(tokens / "x.json"));
  EXPECT_TRUE(asked.empty());

  // A link another account made in its place, even to the user's own
  // folder, is refused with the same sentence.
  ASSERT_EQ(::chown(tokens.c_str(), ::geteuid(), ::getegid()), 0);
  // lchown changes the owner of the link itself, not of the folder it points to.
  ASSERT_EQ(::lchown(token_dir().c_str(), testkit::kOtherUid, testkit::kOtherUid), 0);
  auto their_link = clear_mcp_oauth_tokens_with(m_app.app(), recorder(asked));
  ASSERT_FALSE(their_link);
  EXPECT_EQ(their_link.error().message(), refused.error().message());
  EXPECT_TRUE(fs::exists(tokens / "x.json"));
  EXPECT_TRUE(asked.empty());
}

TEST_F(OAuthTokensTest, FailuresAnswerWithTheirTexts) {
  std::vector<std::string> asked;
  // No home folder.
  testkit::TempDir data;
  // This separate App leaves the third AppPaths entry empty, and the command fails with the
  // home-directory message.
  App homeless(AppPaths{data.path(), data.path(), {}}, testkit::TestApp::loopback_endpoints(),
               std::make_shared<testkit::RecordingEventSink>());
  auto none = clear_mcp_oauth_tokens_with(homeless, recorder(asked));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Could not find home directory");
}

}  // namespace
}  // namespace tandemix::commands
