// The Help Desk: the command through the real dispatcher, the start-up
// migration through the start-up database step, and the documentation registration, all on
// a temporary database with the shipped documentation file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "accounts/auth_state.hpp"
#include "commands/help_desk.hpp"
#include "db/database.hpp"
#include "kit/test_kit.hpp"
#include "support/crypto.hpp"
#include "support/time.hpp"
#include "workspace/help_desk.hpp"
#include "workspace/startup.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// The documentation file in the source tree; each fixture copies it into the app's resource
// folder.
const fs::path kShippedDoc =
    fs::path(TANDEMIX_SOURCE_DIR) / "resources" / "help-desk" / "docs" / "help-desk-knowledge.md";
// Folder of the shipped configuration files, read as expected contents in the configuration test.
const fs::path kShippedConfig = fs::path(TANDEMIX_SOURCE_DIR) / "help-desk" / "config";

// The five titles of the seeded conversations, in creation order.
const std::vector<std::string> kTitles = {"What are workspaces?", "What are MCP servers?",
                                          "What are prompts?", "What are resources?",
                                          "Getting started guide"};
// enriched_data written when no suggestions file is present: empty contextKeys and the built-in
// starters.
const char* kDefaultEnriched =
    R"({"contextKeys":[],"conversationStarters":["What tools do you have access to?","What can you help me with?","Show me how to use your tools"],"workflowStarters":["How do I add a tool server to a desk?","Help me create my first workspace","What can Quillmar Tandemix help me with?"]})";
// enriched_data after a suggestions file yields no starters: all three lists empty, and
// contextKeys stays empty even when the file sets it.
const char* kEmptyEnriched =
    R"({"contextKeys":[],"conversationStarters":[],"workflowStarters":[]})";

// A fresh application whose working directory is an empty temporary folder
// (no configuration files unless a test writes them) and whose resource
// folder holds the shipped documentation.
class HelpDesk : public ::testing::Test {
 protected:
  // The working directory is switched before the app is built, because the Help Desk reads its
  // configuration files relative to it; the app has to exist before install_doc, which asks it for
  // the resource folder.
  HelpDesk() : m_old_cwd(fs::current_path()) {
    fs::current_path(m_cwd.path());
    m_app = std::make_unique<testkit::TestApp>();
    install_doc();
  }
  // Restores the old working directory; the members are destroyed afterwards, so m_cwd's folder is
  // removed once it is no longer current.
  ~HelpDesk() override { fs::current_path(m_old_cwd); }

  App& app() { return m_app->app(); }
  // Where registration looks for help-desk-knowledge.md, under the app's resource folder.
  fs::path docs_dir() { return app().paths().resource_dir / "help-desk" / "docs"; }
  void install_doc() {
    fs::create_directories(docs_dir());
    // Overwriting allows install_doc to run again after a test has removed or replaced the folder.
    fs::copy_file(kShippedDoc, docs_dir() / "help-desk-knowledge.md",
                  fs::copy_options::overwrite_existing);
  }
  db::Connection conn() { return *db::get_connection(app()); }

  // Inserts a user and returns its row id; in the fresh table the first user gets 1 and the second
  // 2, the numbers the expected log lines contain.
  int64_t add_user(const std::string& email) {
    auto c = conn();
    EXPECT_TRUE(c.execute("INSERT INTO users (email, name) VALUES (?1, 'Someone')", {email}));
    return c.last_insert_rowid();
  }
  // Sets the signed-in user straight into the auth state, without any sign-in command.
  void sign_in(int64_t user_id) { app().state<accounts::AuthState>().current_user_id.set(user_id); }
  dispatch::Answer create() { return m_app->invoke("create_help_desk_for_current_user"); }

  // Reads column 0 of the query's single row as an integer.
  int64_t count(const std::string& sql, db::Params params = {}) {
    auto c = conn();
    return c.query_row(sql, params, [](const db::Row& r) { return r.get_i64(0); }).value();
  }
  // Collects column 0 of every row as text, in the query's order.
  std::vector<std::string> texts(const std::string& sql, db::Params params = {}) {
    auto c = conn();
    return c.query_map(sql, params, [](const db::Row& r) { return r.get_text(0); }).value();
  }
  // Every row of the tables the Help Desk writes, as text.
  std::vector<std::string> snapshot() {
    // quote() renders NULL, numbers and text differently, so a change from NULL to empty text or
    // from a number to text shows up; ordering by id keeps the comparison stable.
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT "
          "quote(id)||quote(name)||quote(description)||quote(category)||quote(system_prompt)||"
          "quote(integrations)||quote(enriched_data)||quote(theme)||quote(position)||quote(created_"
          "at) "
          "FROM desks ORDER BY id",
          "SELECT quote(id)||quote(user_id)||quote(desk_id)||quote(title)||quote(created_at)||"
          "quote(updated_at)||quote(message_count) FROM conversations ORDER BY id",
          "SELECT quote(item_id)||quote(conversation_id)||quote(item_type)||quote(sequence)||"
          "quote(content)||quote(created_at) FROM chat_message_items ORDER BY id",
          "SELECT "
          "quote(id)||quote(path)||quote(checksum)||quote(last_verified)||quote(access_count) "
          "FROM resources ORDER BY id"}) {
      auto rows = texts(sql);
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  }
  int64_t conversations_of(int64_t user_id) {
    return count("SELECT COUNT(*) FROM conversations WHERE user_id = ?1", {user_id});
  }

  // Declared first, so it is destroyed last, after the app built inside it.
  testkit::TempDir m_cwd;
  fs::path m_old_cwd;
  std::unique_ptr<testkit::TestApp> m_app;
  // Log records searched by the tests; tests that need only later lines clear it.
  testkit::LogCapture m_logs;
};

// One call by a signed-in user creates the Help Desk row, five tutorial conversations of four
// messages each, and one resource row for the documentation, answering null.
TEST_F(HelpDesk, FirstCallCreatesTheDeskTheTutorialsAndTheDocument) {
  int64_t user = add_user("first@example.com");
  sign_in(user);
  // The dispatcher's answer is the JSON text null.
  ASSERT_EQ(create().value(), "null");

  auto c = conn();
  struct DeskRow {
    std::string id, name, description, category, system_prompt, integrations, enriched, created_at;
    std::optional<std::string> theme;
    int64_t position;
  };
  auto desk =
      c.query_row(
           "SELECT id, name, description, category, system_prompt, integrations, enriched_data, "
           "created_at, theme, position FROM desks",
           {},
           [](const db::Row& r) -> Result<DeskRow> {
             return DeskRow{TRY(r.get_text(0)), TRY(r.get_text(1)), TRY(r.get_text(2)),
                            TRY(r.get_text(3)), TRY(r.get_text(4)), TRY(r.get_text(5)),
                            TRY(r.get_text(6)), TRY(r.get_text(7)), TRY(r.get_opt_text(8)),
                            TRY(r.get_i64(9))};
           })
          .value();
  // The id has the desk- prefix of ordinary desks, followed by at least thirteen digits.
  EXPECT_TRUE(std::regex_match(desk.id, std::regex("desk-[0-9]{13,}"))) << desk.id;
  EXPECT_EQ(desk.name, "Help Desk");
  EXPECT_EQ(desk.description, "Your onboarding and help center");
  EXPECT_EQ(desk.category, "APP HQ");
  EXPECT_EQ(desk.system_prompt, workspace::kHelpDeskDefaultSystemPrompt);
  // The built-in system prompt, 108 bytes, is used because this working directory has no prompt
  // file.
  EXPECT_EQ(desk.system_prompt.size(), 108u);
  EXPECT_EQ(desk.integrations, "[]");
  EXPECT_EQ(desk.enriched, kDefaultEnriched);
  // theme is NULL here, unlike the default value create_desk gives its desks.
  EXPECT_FALSE(desk.theme);
  EXPECT_EQ(desk.position, 0);
  // created_at is RFC 3339 in UTC ending in +00:00, not the space form create_desk writes.
  EXPECT_TRUE(parse_rfc3339(desk.created_at));
  EXPECT_TRUE(desk.created_at.ends_with("+00:00")) << desk.created_at;

  // Five conversations in order, four items each, numbered 0..3.
  EXPECT_EQ(texts("SELECT title FROM conversations WHERE user_id = ?1 AND desk_id = ?2 ORDER BY id",
                  {user, desk.id}),
            kTitles);
  // All five conversations hold four messages, and each was stamped once, with updated_at equal to
  // created_at.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM conversations WHERE message_count = 4 AND created_at = updated_at "
          "AND created_at LIKE '%+00:00'"),
      5);
  // The expected messages come from the embedded seed document itself, so a change to its wording
  // does not break this test.
  auto seed = read_json<workspace::SeedConversationsConfig>(
      *parse_json(workspace::help_desk_seed_document()));
  ASSERT_TRUE(seed);
  struct Item {
    std::string item_id, type, content, title;
    int64_t sequence;
  };
  auto items = c.query_map(
                    "SELECT i.item_id, i.item_type, i.content, c.title, i.sequence FROM "
                    "chat_message_items i "
                    "JOIN conversations c ON c.id = i.conversation_id ORDER BY c.id, i.sequence",
                    {},
                    [](const db::Row& r) -> Result<Item> {
                      return Item{TRY(r.get_text(0)), TRY(r.get_text(1)), TRY(r.get_text(2)),
                                  TRY(r.get_text(3)), TRY(r.get_i64(4))};
                    })
                   .value();
  // 5 conversations of 4 messages each make 20 items.
  ASSERT_EQ(items.size(), 20u);
  std::set<std::string> ids;
  // Item i belongs to conversation i/4 with sequence i%4, and roles alternate user then assistant;
  // for i = 6 that is conversation 1, sequence 2, role user.
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& expected = seed->conversations[i / 4].messages[i % 4];
    EXPECT_EQ(items[i].title, kTitles[i / 4]);
    EXPECT_EQ(items[i].sequence, static_cast<int64_t>(i % 4));
    EXPECT_EQ(items[i].type, i % 2 == 0 ? "user" : "assistant");
    EXPECT_EQ(items[i].type, expected.role);
    EXPECT_EQ(items[i].content, expected.content);
    // Ids are item-, digits, then the sequence; since sequences repeat across conversations, the
    // distinctness check below also needs the digits to differ between conversations.
    EXPECT_TRUE(
        std::regex_match(items[i].item_id, std::regex("item-[0-9]{13,}-" + std::to_string(i % 4))))
        << items[i].item_id;
    ids.insert(items[i].item_id);
  }
  EXPECT_EQ(ids.size(), 20u);

  // The documentation, registered once.
  const std::string doc_path = fs::canonical(docs_dir() / "help-desk-knowledge.md").string();
  const std::string doc = read_file(doc_path);
  auto resource = texts(
      "SELECT "
      "id||'|'||path||'|'||name||'|'||resource_type||'|'||file_type||'|'||mime_type||'|'||size_"
      "bytes||'|'||"
      "checksum||'|'||access_count||'|'||is_available||'|'||description||'|'||tags FROM resources");
  ASSERT_EQ(resource.size(), 1u);
  // Expected columns: type file, file_type md, MIME text/markdown, the file's byte size and
  // content digest, access count 0, available 1, and the fixed description and tags.
  EXPECT_EQ(resource[0], sha256_hex(doc_path) + "|" + doc_path +
                             "|help-desk-knowledge.md|file|md|text/markdown|" +
                             std::to_string(doc.size()) + "|" + sha256_hex(doc) +
                             "|0|1|Help Desk documentation|help-desk,documentation");
  // All four stamps of the resource are one identical UTC instant.
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources WHERE last_verified = created_at AND "
                  "last_accessed = created_at "
                  "AND updated_at = created_at AND created_at LIKE '%+00:00'"),
            1);

  // The two warnings come from the empty working directory, which has no configuration files.
  for (const char* line :
       {"🏢 Creating Help Desk for user 1",
        "⚠️ Could not read Help Desk system prompt from file, using default",
        "⚠️ Could not read Help Desk prompt suggestions from file, using defaults",
        "✅ Created Help Desk with id: desk-", "📚 Loaded 5 seed conversations",
        "  📝 Created conversation: 'Getting started guide'",
        "📚 Added help conversations to Help Desk for user 1",
        "✅ Registered Help Desk resource: help-desk-knowledge.md"})
    EXPECT_TRUE(m_logs.contains(line)) << line;
}

// A repeat call and a start-up migration both leave every row of the four tables unchanged,
// compared column by column.
TEST_F(HelpDesk, SecondCallAndRestartChangeNothing) {
  sign_in(add_user("a@example.com"));
  ASSERT_TRUE(create());
  auto before = snapshot();
  ASSERT_EQ(create().value(), "null");
  EXPECT_TRUE(m_logs.contains("✅ Help Desk already exists with conversations for user 1"));
  EXPECT_EQ(snapshot(), before);
  // init_workspace_db runs the start-up migration, which finds this user already seeded.
  ASSERT_TRUE(workspace::init_workspace_db(app()));  // the start-up migration
  EXPECT_EQ(snapshot(), before);
}

// Without a signed-in user the command fails and writes no desk.
TEST_F(HelpDesk, RequiresASignedInUser) {
  add_user("a@example.com");
  EXPECT_EQ(create().error().message(), "Not authenticated");
  EXPECT_EQ(count("SELECT COUNT(*) FROM desks"), 0);
}

// A second user reuses the existing desk and document rows unchanged and gets five conversations
// of their own, 40 items in all.
TEST_F(HelpDesk, SecondUserJoinsTheExistingDesk) {
  int64_t first = add_user("a@example.com");
  int64_t second = add_user("b@example.com");
  sign_in(first);
  ASSERT_TRUE(create());
  auto desk_before = texts(
      "SELECT quote(id)||quote(system_prompt)||quote(enriched_data)||quote(created_at) FROM desks");
  auto doc_before = texts("SELECT quote(id)||quote(last_verified) FROM resources");

  sign_in(second);
  ASSERT_EQ(create().value(), "null");
  EXPECT_TRUE(m_logs.contains("📝 Help Desk exists, adding conversations for user 2"));
  EXPECT_EQ(texts("SELECT quote(id)||quote(system_prompt)||quote(enriched_data)||quote(created_at) "
                  "FROM desks"),
            desk_before);
  EXPECT_EQ(texts("SELECT title FROM conversations WHERE user_id = ?1 ORDER BY id", {second}),
            kTitles);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_items"), 40);
  EXPECT_EQ(texts("SELECT quote(id)||quote(last_verified) FROM resources"), doc_before);
}

// Files are read from help-desk/config under the working directory. A prompt file is used
// verbatim, even empty or padded with whitespace, unless it is not UTF-8. A suggestions file that
// is not an object or has no starters gives empty lists, and starter members present are copied
// whatever their JSON type.
TEST_F(HelpDesk, ConfigurationFilesFromTheWorkingDirectory) {
  struct Case {
    const char* label;
    std::optional<std::string> system_prompt_file;
    std::optional<std::string> suggestions_file;
    std::string system_prompt;
    std::string enriched;
  };
  const std::string shipped_prompt = read_file(kShippedConfig / "system-prompt.txt");
  // In the last case only the two starter members are kept: other is dropped, contextKeys is
  // written empty, and conversationStarters stays a plain string.
  const Case cases[] = {
      {"no files", std::nullopt, std::nullopt, std::string(workspace::kHelpDeskDefaultSystemPrompt),
       kDefaultEnriched},
      {"shipped files", shipped_prompt, read_file(kShippedConfig / "prompt-suggestions.json"),
       shipped_prompt, kDefaultEnriched},
      {"empty prompt is used", "", std::nullopt, "", kDefaultEnriched},
      {"prompt used unchanged", "  Be kind.\n\n", std::nullopt, "  Be kind.\n\n", kDefaultEnriched},
      {"prompt not UTF-8", "caf\xe9", std::nullopt,
       std::string(workspace::kHelpDeskDefaultSystemPrompt), kDefaultEnriched},
      {"invalid JSON", std::nullopt, "{not json",
       std::string(workspace::kHelpDeskDefaultSystemPrompt), kEmptyEnriched},
      {"only context keys", std::nullopt, R"({"contextKeys":["k"]})",
       std::string(workspace::kHelpDeskDefaultSystemPrompt), kEmptyEnriched},
      {"not an object", std::nullopt, R"([1,2])",
       std::string(workspace::kHelpDeskDefaultSystemPrompt), kEmptyEnriched},
      {"members copied whatever their type", std::nullopt,
       R"({"workflowStarters":[{"title":"T","prompt":"P"}],"conversationStarters":"just text","other":1})",
       std::string(workspace::kHelpDeskDefaultSystemPrompt),
       R"({"contextKeys":[],"conversationStarters":"just text","workflowStarters":[{"title":"T","prompt":"P"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own folder and app, so one case's files and desk cannot leak into the
    // next.
    testkit::TempDir cwd;
    fs::current_path(cwd.path());
    if (c.system_prompt_file)
      write_file(cwd.path() / "help-desk/config/system-prompt.txt", *c.system_prompt_file);
    if (c.suggestions_file)
      write_file(cwd.path() / "help-desk/config/prompt-suggestions.json", *c.suggestions_file);
    // The app is built only after the case's files are written into its working directory.
    testkit::TestApp fresh;
    auto conn = *db::get_connection(fresh.app());
    ASSERT_TRUE(conn.execute("INSERT INTO users (email, name) VALUES ('c@example.com', 'C')"));
    fresh.app().state<accounts::AuthState>().current_user_id.set(conn.last_insert_rowid());
    ASSERT_TRUE(fresh.invoke("create_help_desk_for_current_user"));
    auto row =
        conn.query_row("SELECT system_prompt, enriched_data FROM desks", {}, [](const db::Row& r) {
          return Result<std::pair<std::string, std::string>>(
              {r.get_text(0).value(), r.get_text(1).value()});
        });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first, c.system_prompt);
    EXPECT_EQ(row->second, c.enriched);
    // Moves back to the fixture's folder before this iteration's temporary folder is removed.
    fs::current_path(m_cwd.path());
  }
  // The invalid JSON case logs a warning starting with this text.
  EXPECT_TRUE(m_logs.contains("⚠️ Invalid JSON in prompt-suggestions.json: "));
}

// At start-up the migration seeds tutorials for each user with none of the five titles on the Help
// Desk; one matching title is enough to count as seeded, and the document row is not duplicated.
TEST_F(HelpDesk, MigrationSeedsEveryUserWithoutTutorials) {
  int64_t first = add_user("a@example.com");
  sign_in(first);
  ASSERT_TRUE(create());
  int64_t second = add_user("b@example.com");
  int64_t third = add_user("c@example.com");
  int64_t partial = add_user("d@example.com");
  {
    // One tutorial title is enough to count as seeded.
    auto c = conn();
    // Gives the last user one tutorial title on the Help Desk, so the migration covers 2 users
    // rather than 3.
    ASSERT_TRUE(
        c.execute("INSERT INTO conversations (user_id, desk_id, title) SELECT ?1, id, 'What are "
                  "prompts?' FROM desks",
                  {partial}));
  }
  // Clears earlier lines so the checks below see only this run's log.
  m_logs.clear();
  ASSERT_TRUE(workspace::init_workspace_db(app()));
  EXPECT_TRUE(m_logs.contains("🔄 Migrating 2 user(s) - adding seed conversations to Help Desk"));
  EXPECT_TRUE(m_logs.contains("  ✅ Migrated Help Desk for user 2"));
  EXPECT_TRUE(m_logs.contains("  ✅ Migrated Help Desk for user 3"));
  // The migration's header line is logged under the migrations target.
  for (const auto& record : m_logs.records()) {
    if (record.message.starts_with("🔄 Migrating")) {
      EXPECT_EQ(record.target, "quillmar_tandemix::db::migrations");
    }
  }
  EXPECT_EQ(texts("SELECT title FROM conversations WHERE user_id = ?1 ORDER BY id", {second}),
            kTitles);
  EXPECT_EQ(texts("SELECT title FROM conversations WHERE user_id = ?1 ORDER BY id", {third}),
            kTitles);
  EXPECT_EQ(conversations_of(partial), 1);
  EXPECT_EQ(conversations_of(first), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 1);

  m_logs.clear();
  // A second start finds every user seeded and logs no migration.
  ASSERT_TRUE(workspace::init_workspace_db(app()));
  EXPECT_FALSE(m_logs.contains("Migrating"));
}

// With users present but no Help Desk, the migration adds no conversations and no resource.
TEST_F(HelpDesk, MigrationWithoutAHelpDeskDoesNothing) {
  add_user("a@example.com");
  ASSERT_TRUE(workspace::init_workspace_db(app()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 0);
}

// A failure at the desk, at a conversation or at a message leaves no rows behind, and the next
// call, once the cause is gone, builds everything from the start.
TEST_F(HelpDesk, AFailedSeedLeavesNothingAndIsRetriedWhole) {
  int64_t user = add_user("a@example.com");
  sign_in(user);
  {
    auto c = conn();
    // Aborts the third message of the fourth conversation, after the desk, three full
    // conversations and part of the fourth have been written, 14 items in all.
    ASSERT_TRUE(c.execute_batch(
        "CREATE TRIGGER fail_item BEFORE INSERT ON chat_message_items "
        "WHEN NEW.sequence = 2 AND (SELECT title FROM conversations WHERE id = "
        "NEW.conversation_id) = "
        "'What are resources?' BEGIN SELECT RAISE(ABORT, 'disk I/O error (simulated)'); END;"));
  }
  // The error names the failing step and carries the database's message.
  EXPECT_EQ(create().error().message(), "Failed to insert message: disk I/O error (simulated)");
  // None of the rows written before the failure remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM desks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 0);

  {
    auto c = conn();
    // Fails on the insert of the third conversation, whose title appears in the error.
    ASSERT_TRUE(c.execute_batch(
        "DROP TRIGGER fail_item; CREATE TRIGGER fail_conversation BEFORE INSERT ON conversations "
        "WHEN NEW.title = 'What are prompts?' BEGIN SELECT RAISE(ABORT, 'constraint (simulated)'); "
        "END;"));
  }
  EXPECT_EQ(create().error().message(),
            "Failed to create conversation 'What are prompts?': constraint (simulated)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_items"), 0);

  {
    auto c = conn();
    // Fails on the insert of the desk itself.
    ASSERT_TRUE(c.execute_batch(
        "DROP TRIGGER fail_conversation; CREATE TRIGGER fail_desk BEFORE INSERT ON desks "
        "BEGIN SELECT RAISE(ABORT, 'read-only (simulated)'); END;"));
  }
  EXPECT_EQ(create().error().message(), "Failed to create Help Desk: read-only (simulated)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM desks"), 0);

  {
    auto c = conn();
    ASSERT_TRUE(c.execute_batch("DROP TRIGGER fail_desk"));
  }
  // With every trigger dropped the call succeeds as a first call would.
  ASSERT_EQ(create().value(), "null");
  EXPECT_EQ(texts("SELECT title FROM conversations ORDER BY id"), kTitles);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_items"), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM desks"), 1);
}

// During migration one user's failure is logged and undone for that user alone; other users are
// still seeded, and the next start retries the failed one.
TEST_F(HelpDesk, AFailedMigrationSeedSkipsOnlyThatUser) {
  sign_in(add_user("a@example.com"));
  ASSERT_TRUE(create());
  int64_t failing = add_user("b@example.com");
  int64_t fine = add_user("c@example.com");
  {
    auto c = conn();
    // Aborts only user 2's message with sequence 3 in Getting started guide, the last insert of
    // that user's seed.
    ASSERT_TRUE(
        c.execute_batch("CREATE TRIGGER fail_user BEFORE INSERT ON chat_message_items "
                        "WHEN NEW.sequence = 3 AND (SELECT user_id FROM conversations WHERE id = "
                        "NEW.conversation_id) = 2 "
                        "AND (SELECT title FROM conversations WHERE id = NEW.conversation_id) = "
                        "'Getting started guide' "
                        "BEGIN SELECT RAISE(ABORT, 'simulated failure'); END;"));
  }
  ASSERT_TRUE(workspace::init_workspace_db(app()));
  EXPECT_TRUE(
      m_logs.contains("⚠️ Failed to seed conversations for user 2: Failed to insert message: "
                      "simulated failure"));
  // Nothing of user 2's partial seed remains, neither conversations nor items.
  EXPECT_EQ(conversations_of(failing), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_items i JOIN conversations c ON c.id = "
                  "i.conversation_id "
                  "WHERE c.user_id = ?1",
                  {failing}),
            0);
  // The user after the failing one is seeded in full.
  EXPECT_EQ(conversations_of(fine), 5);

  {
    auto c = conn();
    ASSERT_TRUE(c.execute_batch("DROP TRIGGER fail_user"));
  }
  ASSERT_TRUE(workspace::init_workspace_db(app()));  // the next start completes the set
  EXPECT_EQ(texts("SELECT title FROM conversations WHERE user_id = ?1 ORDER BY id", {failing}),
            kTitles);
}

// Registration succeeds with a warning when the folder or the file is missing, leaves an existing
// row for the same path untouched, and creates a single row that add_or_get_resource then returns.
TEST_F(HelpDesk, DocumentRegistration) {
  auto c = conn();
  // Without the documentation folder: a warning naming the folder, no rows.
  fs::remove_all(app().paths().resource_dir / "help-desk");
  ASSERT_TRUE(workspace::register_help_desk_docs_as_resources(c, app()));
  EXPECT_TRUE(m_logs.contains("⚠️ Help Desk docs directory not found at \"" +
                              docs_dir().string() + "\""));
  // An empty docs folder: the expected file is not there.
  fs::create_directories(docs_dir());
  ASSERT_TRUE(workspace::register_help_desk_docs_as_resources(c, app()));
  EXPECT_TRUE(m_logs.contains("⚠️ Help Desk doc not found: help-desk-knowledge.md"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 0);

  // A row for the same path is left as it is.
  install_doc();
  const std::string doc_path = fs::canonical(docs_dir() / "help-desk-knowledge.md").string();
  // An existing row for the same path, with another id and an old checksum, must come through
  // registration unchanged.
  ASSERT_TRUE(
      c.execute("INSERT INTO resources (id, path, name, resource_type, checksum) VALUES ('mine', "
                "?1, 'x', 'file_path', 'old')",
                {doc_path}));
  ASSERT_TRUE(workspace::register_help_desk_docs_as_resources(c, app()));
  EXPECT_EQ(texts("SELECT id||checksum FROM resources"), std::vector<std::string>{"mineold"});

  // Registered by the Help Desk, then added by the user: the same row.
  ASSERT_TRUE(c.execute("DELETE FROM resources"));
  ASSERT_TRUE(workspace::register_help_desk_docs_as_resources(c, app()));
  // Registering twice still leaves one row.
  ASSERT_TRUE(workspace::register_help_desk_docs_as_resources(c, app()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 1);
  // add_or_get_resource with the docs path returns the registered row, whose id is the hash of the
  // canonical path, with one access counted.
  auto added = m_app->invoke("add_or_get_resource",
                             Json{{"filePath", (docs_dir() / "help-desk-knowledge.md").string()}});
  ASSERT_TRUE(added) << added.error().message();
  Json record = *parse_json(*added);
  EXPECT_EQ(record["id"], sha256_hex(doc_path));
  EXPECT_EQ(record["access_count"], 1);
  EXPECT_EQ(record["resource_type"], "file");
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 1);
}

// The Help Desk's documents are in every user's Resources list, whoever
// added files of their own; a removal takes the row away for everyone until
// the next start registers it again, as before per-user lists.
TEST_F(HelpDesk, TheDocumentsAreInEveryUsersList) {
  auto c = conn();
  ASSERT_TRUE(workspace::register_help_desk_docs_as_resources(c, app()));
  const std::string doc_id =
      sha256_hex(fs::canonical(docs_dir() / "help-desk-knowledge.md").string());
  // Invokes list_resources with the given JSON arguments and returns the ids in answer order, or
  // none if the call failed.
  auto listed = [&](const char* filter) {
    std::vector<std::string> ids;
    auto answer = m_app->invoke("list_resources", Json::parse(filter));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
    if (!answer) return ids;
    const Json rows = *parse_json(*answer);
    for (const auto& r : rows) ids.push_back(r["id"].get<std::string>());
    return ids;
  };
  for (const char* email : {"a@example.com", "b@example.com"}) {
    SCOPED_TRACE(email);
    sign_in(add_user(email));
    // An empty filter, Recent with limit 5 and Type file each list exactly the one document.
    for (const char* filter : {"{}", R"({"filter":{"Recent":{"limit":5}}})",
                               R"({"filter":{"Type":{"resource_type":"file"}}})"})
      EXPECT_EQ(listed(filter), std::vector<std::string>{doc_id}) << filter;
  }
  // Removing the row hides it from everyone, until registration below adds it back with the same
  // id.
  ASSERT_TRUE(m_app->invoke("remove_resource", Json{{"resourceId", doc_id}}));
  EXPECT_TRUE(listed("{}").empty());
  ASSERT_TRUE(workspace::register_help_desk_docs_as_resources(c, app()));
  EXPECT_EQ(listed("{}"), std::vector<std::string>{doc_id});
}

// The embedded seed document holds five conversations of four messages, user questions alternating
// with assistant answers that begin with a fixed heading line and are 700 to 1400 bytes long.
TEST(HelpDeskSeed, TheEmbeddedDocument) {
  auto parsed = parse_json(workspace::help_desk_seed_document());
  ASSERT_TRUE(parsed);
  auto seed = read_json<workspace::SeedConversationsConfig>(*parsed);
  ASSERT_TRUE(seed) << seed.error().message();
  ASSERT_EQ(seed->conversations.size(), 5u);
  // The two user questions of each conversation, in order; the last conversation's questions
  // differ from its title.
  const std::vector<std::vector<std::string>> questions = {
      {"What are workspaces?", "Can I customize each workspace differently?"},
      {"What are MCP servers?", "How do I connect one?"},
      {"What are prompts?", "How do I use and create them?"},
      {"What are resources?", "What can you do with my resources?"},
      {"How do I get started with this app?", "What should I try first?"}};
  const std::vector<std::vector<std::string>> headings = {
      {"## Understanding Workspaces", "## Workspace Customization"},
      {"## MCP Servers Explained", "## Connecting MCP Servers"},
      {"## Understanding Prompts", "## Using & Creating Prompts"},
      {"## Understanding Resources", "## Working with Resources"},
      {"## Welcome to Quillmar Tandemix! 🚀", "## Recommended First Activities"}};
  for (size_t i = 0; i < 5; ++i) {
    const auto& conversation = seed->conversations[i];
    EXPECT_EQ(conversation.title, kTitles[i]);
    ASSERT_EQ(conversation.messages.size(), 4u);
    for (size_t m = 0; m < 4; ++m) {
      const auto& message = conversation.messages[m];
      // Even indexes are user messages, each answered by the next odd one; m/2 picks the question
      // or heading, so m = 3 gives index 1, the second heading.
      if (m % 2 == 0) {
        EXPECT_EQ(message.role, "user");
        EXPECT_EQ(message.content, questions[i][m / 2]);
      } else {
        EXPECT_EQ(message.role, "assistant");
        EXPECT_TRUE(message.content.starts_with(headings[i][m / 2] + "\n"))
            << message.content.substr(0, 40);
        EXPECT_GE(message.content.size(), 700u);
        EXPECT_LE(message.content.size(), 1400u);
      }
    }
  }
}

}  // namespace
}  // namespace tandemix
