/*
 * Integration tests for the prompt commands, driven through the fixture's ok and err helpers by a
 * signed-in user with one desk made in SetUp. Each test checks the JSON a command answers, and
 * many also read or rewrite the prompts table directly with count, exec and conn. Rewriting stored
 * timestamps or variables text before a call pins ordering, stamping and parsing behaviour to
 * known values.
 */
#include <gtest/gtest.h>

#include <regex>

#include "commands/prompts.hpp"
#include "workspace/workspace_fixture.hpp"

namespace tandemix::testkit {
namespace {

class PromptsTest : public WorkspaceTest {
 protected:
  // Signs in, then makes desk D, whose id every test uses unless it names another desk.
  void SetUp() override {
    sign_in();
    m_desk = create_desk("D");
  }
  // Sends create_prompt with fixed content and the given variables; an empty desk argument falls
  // back to m_desk.
  Json create(const std::string& title, Json variables = Json::array(),
              const std::string& desk = "") {
    return ok("create_prompt", {{"request",
                                 {{"deskId", desk.empty() ? m_desk : desk},
                                  {"title", title},
                                  {"content", "Review {{code}}"},
                                  {"variables", variables}}}});
  }
  std::string m_desk;
};

TEST_F(PromptsTest, EveryCommandNeedsASignedInUser) {
  // The prompt is made before signing out so update and delete get a real id; the final count
  // shows no rejected call removed it.
  int64_t existing = create("keep")["id"];
  sign_out();
  const std::pair<const char*, Json> calls[] = {
      {"create_prompt",
       {{"request",
         {{"deskId", m_desk}, {"title", "t"}, {"content", "c"}, {"variables", Json::array()}}}}},
      {"get_prompts_for_desk", {{"deskId", m_desk}}},
      {"update_prompt",
       {{"request",
         {{"id", existing}, {"title", "t"}, {"content", "c"}, {"variables", Json::array()}}}}},
      {"delete_prompt", {{"promptId", existing}}},
  };
  for (const auto& [name, payload] : calls)
    EXPECT_EQ(err(name, payload), "Not authenticated") << name;
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompts WHERE title = 'keep'"), 1);
}

TEST_F(PromptsTest, CreateStoresCompactVariablesAndAnswersTheRowReadBack) {
  LogCapture logs;
  Json prompt = create("Code Review", Json::array({{{"name", "code"}, {"required", true}},
                                                   {{"name", "language"},
                                                    {"description", "Language"},
                                                    {"defaultValue", "C++"},
                                                    {"required", false}}}));
  // Walks the answered object to check its key names and their order, not just their values.
  std::vector<std::string> keys;
  for (auto it = prompt.begin(); it != prompt.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "deskId", "title", "content", "variables",
                                            "createdAt", "updatedAt"}));
  EXPECT_EQ(prompt["deskId"], m_desk);
  // A variable given only name and required comes back with description and defaultValue as null.
  EXPECT_EQ(prompt["variables"][0], (Json{{"name", "code"},
                                          {"description", nullptr},
                                          {"defaultValue", nullptr},
                                          {"required", true}}));
  EXPECT_EQ(prompt["variables"][1]["defaultValue"], "C++");

  // The raw column shows the stored form: compact JSON with all four fields per variable, nulls
  // written out.
  auto c = conn();
  auto stored =
      c.query_row("SELECT variables FROM prompts WHERE id = ?1", {prompt["id"].get<int64_t>()},
                  [](const db::Row& r) { return r.get_text(0); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(
      *stored,
      R"([{"name":"code","description":null,"defaultValue":null,"required":true},)"
      R"({"name":"language","description":"Language","defaultValue":"C++","required":false}])");
  EXPECT_TRUE(logs.contains("📝 Created prompt 'Code Review' for desk " + m_desk));

  // With no variables the column holds the text '[]', not NULL.
  Json empty = create("No variables");
  EXPECT_EQ(empty["variables"], Json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompts WHERE variables = '[]'"), 1);
}

TEST_F(PromptsTest, CreateAcceptsTheArrayFormOfTheRequest) {
  // The array form gives deskId, title, content and variables by position.
  Json prompt = ok("create_prompt", {{"request", Json::array({m_desk, "T", "C", Json::array()})}});
  EXPECT_EQ(prompt["title"], "T");
}

TEST_F(PromptsTest, CreateForAnUnknownDeskFailsOnTheForeignKey) {
  // The unknown desk id is not checked up front; the error text is the database's foreign key
  // failure.
  EXPECT_EQ(err("create_prompt", {{"request",
                                   {{"deskId", "desk-none"},
                                    {"title", "t"},
                                    {"content", "c"},
                                    {"variables", Json::array()}}}}),
            "FOREIGN KEY constraint failed");
}

TEST_F(PromptsTest, ListIsNewestFirstAndPerDesk) {
  std::string other = create_desk("E");
  // A desk with no prompts lists as an empty array.
  EXPECT_EQ(ok("get_prompts_for_desk", {{"deskId", m_desk}}), Json::array());
  int64_t a = create("a")["id"];
  int64_t b = create("b")["id"];
  int64_t c = create("c")["id"];
  // This prompt is on the other desk, so it must not appear in the list for m_desk.
  create("elsewhere", Json::array(), other);
  // a is the oldest by its stamp, b and c share one second: the later insert first.
  exec("UPDATE prompts SET created_at = '2020-01-01 00:00:00' WHERE id = ?1", {a});
  exec("UPDATE prompts SET created_at = '2024-05-05 10:00:00' WHERE id IN (?1, ?2)", {b, c});
  std::vector<int64_t> ids;
  for (const auto& p : ok("get_prompts_for_desk", {{"deskId", m_desk}})) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<int64_t>{c, b, a}));
}

TEST_F(PromptsTest, UpdateChangesTextAndVariablesAndStampsUpdatedAt) {
  Json created = create("old", Json::array({{{"name", "x"}, {"required", true}}}));
  // Backdates both stamps on every row so the update's fresh updatedAt must compare greater.
  exec("UPDATE prompts SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'");
  LogCapture logs;
  Json updated = ok("update_prompt", {{"request",
                                       {{"id", created["id"]},
                                        {"title", "new"},
                                        {"content", "changed"},
                                        {"variables", Json::array()}}}});
  EXPECT_EQ(updated["title"], "new");
  EXPECT_EQ(updated["content"], "changed");
  EXPECT_EQ(updated["variables"], Json::array());
  EXPECT_EQ(updated["deskId"], m_desk);
  // createdAt keeps the backdated value, so update leaves it alone.
  EXPECT_EQ(updated["createdAt"], "2020-01-01 00:00:00");
  const std::string stamp = updated["updatedAt"];
  EXPECT_TRUE(std::regex_match(stamp, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
      << stamp;
  // Comparing as strings works because the stamp has a fixed-width, most-significant-first layout.
  EXPECT_GT(stamp, std::string("2020-01-01 00:00:00"));
  EXPECT_TRUE(logs.contains("✏️ Updated prompt 'new'"));

  // An unknown id fails with the row-lookup error rather than succeeding silently.
  EXPECT_EQ(
      err("update_prompt",
          {{"request",
            {{"id", 987654}, {"title", "t"}, {"content", "c"}, {"variables", Json::array()}}}}),
      "Query returned no rows");
}

TEST_F(PromptsTest, DeleteLogsTheTitleOrUnknown) {
  int64_t id = create("Doomed")["id"];
  LogCapture logs;
  EXPECT_TRUE(ok("delete_prompt", {{"promptId", id}}).is_null());
  // Deleting the same id again still answers null; with no row to read, the log names the title
  // 'Unknown'.
  EXPECT_TRUE(ok("delete_prompt", {{"promptId", id}}).is_null());
  EXPECT_TRUE(logs.contains("🗑️ Deleted prompt 'Doomed'"));
  EXPECT_TRUE(logs.contains("🗑️ Deleted prompt 'Unknown'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompts"), 0);
}

TEST_F(PromptsTest, AnInvalidStoredVariablesTextReadsAsNoVariables) {
  int64_t broken = create("broken", Json::array({{{"name", "x"}, {"required", true}}}))["id"];
  create("fine", Json::array({{{"name", "y"}, {"required", false}}}));
  // Not JSON, an object instead of an array, a variable missing required, and a duplicated key:
  // each must list as no variables while the other prompt keeps its one.
  const char* bad_texts[] = {"not json", "{\"name\":\"x\"}", "[{\"name\":\"x\"}]",
                             "[{\"name\":\"x\",\"name\":\"y\",\"required\":true}]"};
  for (const char* text : bad_texts) {
    exec("UPDATE prompts SET variables = ?1 WHERE id = ?2", {text, broken});
    for (const auto& p : ok("get_prompts_for_desk", {{"deskId", m_desk}})) {
      if (p["id"] == broken) {
        EXPECT_EQ(p["variables"], Json::array()) << text;
      } else {
        EXPECT_EQ(p["variables"].size(), 1u);
      }
    }
  }
  // A NULL column is an error for the whole list, unlike invalid text.
  exec("UPDATE prompts SET variables = NULL WHERE id = ?1", {broken});
  EXPECT_EQ(err("get_prompts_for_desk", {{"deskId", m_desk}}),
            "Invalid column type Null at index: 4, name: variables");
}

TEST_F(PromptsTest, VariablesAreReadStrictly) {
  // Strict reading on create: a variable without required is refused and nothing is stored.
  std::string e = err("create_prompt", {{"request",
                                         {{"deskId", m_desk},
                                          {"title", "t"},
                                          {"content", "c"},
                                          {"variables", Json::array({{{"name", "x"}}})}}}});
  EXPECT_NE(e.find("missing field `required`"), std::string::npos) << e;
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompts"), 0);
}

}  // namespace
}  // namespace tandemix::testkit
