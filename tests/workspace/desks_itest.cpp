/*
 * Integration tests for the desk commands, driven through the WorkspaceTest fixture's ok and err
 * helpers, which invoke a named command with JSON arguments and give back its answer or its error
 * message. Each test checks the command's answer against what is stored, read back through
 * get_desks, raw SQL via exec and count, captured log records and the fixture's event recorder.
 * Update and delete are run with and without sign_in. Position updates are also run with a trigger
 * that breaks the call halfway. Delete is also run with dependent conversations, items and
 * prompts.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "commands/chat.hpp"
#include "workspace/desks.hpp"
#include "workspace/workspace_fixture.hpp"

namespace tandemix::testkit {
namespace {

// Adds nothing to WorkspaceTest; it only gives these tests their own suite name.
class DesksTest : public WorkspaceTest {};

// Collects the member names of a JSON object in the order the Json type iterates them, so a test
// can compare the exact set and order of an answer's fields.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Maps a get_desks answer to its name fields in list order, so ordering tests can compare names
// alone.
std::vector<std::string> desk_names(const Json& desks) {
  std::vector<std::string> names;
  for (const auto& d : desks) names.push_back(d["name"].get<std::string>());
  return names;
}

// Create answers with the desk as it built it, while the list reads the stored row, so the two
// show missing optional texts differently.
TEST_F(DesksTest, CreateAnswersTheDeskBuiltInMemoryAndListShowsStoredRow) {
  LogCapture logs;
  // The table starts empty here, which fixes the new desk's position at 0 and the later list size
  // at one.
  EXPECT_EQ(ok("get_desks"), Json::array());

  Json desk = ok("create_desk", {{"name", "Research"}, {"category", "Work"}});
  // The answer has exactly these ten fields in this order; an added, dropped or reordered field
  // fails the test.
  EXPECT_EQ(keys_of(desk), (std::vector<std::string>{"id", "name", "description", "category",
                                                     "integrations", "theme", "enrichedData",
                                                     "systemPrompt", "position", "createdAt"}));
  const std::string id = desk["id"];
  // rfind at offset 0 checks the desk- prefix, and the regex then requires exactly thirteen digits
  // after it and nothing else.
  EXPECT_EQ(id.rfind("desk-", 0), 0u);
  EXPECT_TRUE(std::regex_match(id, std::regex("desk-[0-9]{13}")));
  EXPECT_EQ(desk["name"], "Research");
  EXPECT_EQ(desk["category"], "Work");
  EXPECT_TRUE(desk["description"].is_null());
  EXPECT_TRUE(desk["systemPrompt"].is_null());
  EXPECT_TRUE(desk["enrichedData"].is_null());
  // integrations is the text of an empty JSON array stored as a string, not a JSON array value.
  EXPECT_EQ(desk["integrations"], "[]");
  EXPECT_EQ(desk["theme"], "default");
  // With no other desk the position is 0; NewPositionIsOneAboveTheLargest covers non-empty tables.
  EXPECT_EQ(desk["position"], 0);
  // This created_at is a date and a time separated by a space, with no zone and no fraction.
  EXPECT_TRUE(std::regex_match(desk["createdAt"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));

  // The row stores empty texts where the answer had null.
  Json listed = ok("get_desks");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["description"], "");
  EXPECT_EQ(listed[0]["systemPrompt"], "");
  EXPECT_EQ(listed[0]["enrichedData"], "");
  EXPECT_EQ(listed[0]["integrations"], "[]");

  // Scans the raw records so that the exact message, the log target and the level must all match
  // on one record, not just a substring somewhere.
  bool added_line = false;
  for (const auto& r : logs.records())
    if (r.message == "➕ [Server] Added: Research to desk: " + id &&
        r.target == "quillmar_tandemix::logging::logging" && r.level == logging::Level::kInfo)
      added_line = true;
  EXPECT_TRUE(added_line);
  // Listing logs a line before the read and a line with the row count after it.
  EXPECT_TRUE(logs.contains("📚 Getting desks from database"));
  EXPECT_TRUE(logs.contains("📚 Found 1 desks"));
}

// Given optional texts are kept verbatim in both the answer and the stored row; enrichedData is
// kept as the given string and is not parsed.
TEST_F(DesksTest, CreateKeepsGivenOptionalTexts) {
  Json desk = ok("create_desk", {{"name", "D"},
                                 {"description", "about"},
                                 {"category", "C"},
                                 {"systemPrompt", "be brief"},
                                 {"enrichedData", "{\"k\":1}"}});
  EXPECT_EQ(desk["description"], "about");
  EXPECT_EQ(desk["systemPrompt"], "be brief");
  EXPECT_EQ(desk["enrichedData"], "{\"k\":1}");
  Json stored = ok("get_desks")[0];
  EXPECT_EQ(stored["systemPrompt"], "be brief");
  EXPECT_EQ(stored["enrichedData"], "{\"k\":1}");
}

// Thirty creates back to back must still yield thirty distinct ids and thirty stored rows.
TEST_F(DesksTest, IdsMadeInOneBurstAreDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.insert(create_desk("D" + std::to_string(i)));
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM desks"), 30);
}

// A new desk gets the largest stored position plus one, or 0 when the table is empty; negative
// positions follow the same rule.
TEST_F(DesksTest, NewPositionIsOneAboveTheLargest) {
  struct Case {
    std::vector<int> existing;
    int expected;
  };
  // Traced: {2, 7, 3} has largest 7, so the new desk gets 8; {-5, -3} gives -2; {} takes the
  // empty-table case and gives 0.
  const Case cases[] = {{{}, 0}, {{0, 1}, 2}, {{2, 7, 3}, 8}, {{-5, -3}, -2}};
  for (const auto& c : cases) {
    // Each case clears the table first, so positions left by an earlier case cannot raise the
    // maximum.
    exec("DELETE FROM desks");
    Json positions = Json::array();
    for (size_t i = 0; i < c.existing.size(); ++i) {
      std::string id = create_desk("old" + std::to_string(i));
      positions.push_back({{"id", id}, {"position", c.existing[i]}});
    }
    // Positions are overwritten through the command after creation, because creation assigns
    // positions of its own.
    ok("update_desk_positions", {{"positions", positions}});
    EXPECT_EQ(ok("create_desk", {{"name", "new"}, {"category", "C"}})["position"], c.expected);
  }
}

// The list sorts by position, then by the instant created_at denotes, whether the stamp is the
// space form or RFC 3339 with an offset or a fraction.
TEST_F(DesksTest, ListOrdersByPositionThenCreationInstantAcrossBothStampForms) {
  // Traced: desk-c's 10:30:00.5+03:00 is 07:30:00.5 UTC, so it comes before desk-b at 08:00 UTC,
  // and desk-a at 09:00 comes last; desk-d leads on position 0 although its stamp is the latest.
  exec(
      "INSERT INTO desks (id, name, category, integrations, position, created_at) VALUES "
      "('desk-a', 'blank form 09:00', 'C', '[]', 1, '2025-01-01 09:00:00'), "
      "('desk-b', 'rfc 08:00', 'C', '[]', 1, '2025-01-01T08:00:00+00:00'), "
      "('desk-c', 'rfc 07:30 at +03:00', 'C', '[]', 1, '2025-01-01T10:30:00.5+03:00'), "
      "('desk-d', 'first by position', 'C', '[]', 0, '2030-01-01 00:00:00')");
  EXPECT_EQ(desk_names(ok("get_desks")),
            (std::vector<std::string>{"first by position", "rfc 07:30 at +03:00", "rfc 08:00",
                                      "blank form 09:00"}));
}

// A single row with a NULL position fails the whole list rather than being skipped; the message
// gives the column's index 8 and its name.
TEST_F(DesksTest, ListFailsOnARowWithANullRequiredColumn) {
  create_desk("fine");
  exec(
      "INSERT INTO desks (id, name, category, integrations, position) VALUES ('desk-x', 'bad', "
      "'C', '[]', NULL)");
  EXPECT_EQ(err("get_desks"), "Invalid column type Null at index: 8, name: position");
}

// The signed-in check comes before the desk lookup, so an unknown id still reports Not
// authenticated, and neither update nor delete emits anything.
TEST_F(DesksTest, UpdateNeedsASignedInUserEvenForAnUnknownDesk) {
  EXPECT_EQ(err("update_desk", {{"deskId", "desk-none"}, {"name", "n"}, {"category", "c"}}),
            "Not authenticated");
  EXPECT_EQ(err("delete_desk", {{"deskId", "desk-none"}}), "Not authenticated");
  EXPECT_TRUE(events().events().empty());
}

// update_desk rewrites name, description, category and system prompt, keeps the other columns, and
// emits desk-updated with the row read back after the write.
TEST_F(DesksTest, UpdateChangesFourColumnsAndEmitsTheDeskReadBack) {
  sign_in();
  Json created = ok("create_desk", {{"name", "Old"},
                                    {"description", "d"},
                                    {"category", "C"},
                                    {"systemPrompt", "p"},
                                    {"enrichedData", "e"}});
  std::string id = created["id"];
  // A position of 5 is set first, so a reset to a default by update would show up below.
  ok("update_desk_positions", {{"positions", Json::array({{{"id", id}, {"position", 5}}})}});
  Json before = ok("get_desks")[0];

  Json updated = ok("update_desk",
                    {{"deskId", id}, {"name", "New"}, {"category", "Home"}, {"systemPrompt", "q"}});
  EXPECT_EQ(updated["name"], "New");
  EXPECT_EQ(updated["category"], "Home");
  EXPECT_TRUE(updated["description"].is_null());  // absent -> NULL, unlike create
  EXPECT_EQ(updated["systemPrompt"], "q");
  // Every column outside the four must equal its value from before; the streamed name shows which
  // column differed.
  for (const char* unchanged : {"position", "theme", "integrations", "enrichedData", "createdAt"})
    EXPECT_EQ(updated[unchanged], before[unchanged]) << unchanged;

  auto emitted = events().events_named("desk-updated");
  ASSERT_EQ(emitted.size(), 1u);
  // The emitted payload equals the answer, and both equal the stored row as listed afterwards.
  EXPECT_EQ(emitted[0].payload, updated);
  EXPECT_EQ(ok("get_desks")[0], updated);
}

// With a user signed in, an unknown id fails with Desk not found and no event is emitted.
TEST_F(DesksTest, UpdateOfAnUnknownDeskFailsWithoutEvent) {
  sign_in();
  EXPECT_EQ(err("update_desk", {{"deskId", "desk-none"}, {"name", "n"}, {"category", "c"}}),
            "Desk not found");
  EXPECT_TRUE(events().events().empty());
}

// A failed emit becomes the command's error, naming the event and the sink's message, yet the new
// name is already stored and stays.
TEST_F(DesksTest, UpdateEmitFailureIsTheErrorButTheRowStaysUpdated) {
  sign_in();
  std::string id = create_desk("Old");
  // Makes the fixture's event recorder fail its emits from here on.
  events().set_fail(true);
  EXPECT_EQ(err("update_desk", {{"deskId", id}, {"name", "New"}, {"category", "c"}}),
            "Failed to emit desk-updated event: emit failed: no window");
  EXPECT_EQ(ok("get_desks")[0]["name"], "New");
}

// Each element sets its desk's position exactly as given, negatives included; an id with no row
// changes nothing and raises no error.
TEST_F(DesksTest, PositionsAreStoredAsGivenUnknownIdsIgnored) {
  LogCapture logs;
  std::string a = create_desk("a"), b = create_desk("b"), c = create_desk("c");
  // Object and array element forms both read.
  Json positions = Json::array({{{"id", c}, {"position", -4}},
                                {{"id", "desk-unknown"}, {"position", 1}},
                                Json::array({a, 10})});
  // The command answers null on success.
  EXPECT_TRUE(ok("update_desk_positions", {{"positions", positions}}).is_null());
  // c sits at -4, b keeps its creation position and a is at 10, which gives the order c, b, a.
  EXPECT_EQ(desk_names(ok("get_desks")), (std::vector<std::string>{"c", "b", "a"}));
  // The count is the number of elements given, 3 including the unknown id, not the 2 rows actually
  // changed.
  EXPECT_TRUE(logs.contains("✅ Updated positions for 3 desks"));

  // An empty list is accepted and logs a count of 0.
  EXPECT_TRUE(ok("update_desk_positions", {{"positions", Json::array()}}).is_null());
  EXPECT_TRUE(logs.contains("✅ Updated positions for 0 desks"));
}

// All position writes of one call are undone together: a failure on the second desk also undoes
// the first desk's write.
TEST_F(DesksTest, PositionsOfOneCallAreRolledBackTogether) {
  std::string a = create_desk("a"), b = create_desk("b");
  // Make the second statement of the call fail.
  exec("CREATE TRIGGER block_b BEFORE UPDATE OF position ON desks WHEN NEW.id = '" + b +
       "' BEGIN SELECT RAISE(ABORT, 'position locked'); END");
  // a is written first and succeeds; b then hits the trigger.
  Json positions = Json::array({{{"id", a}, {"position", 9}}, {{"id", b}, {"position", 8}}});
  // The error names the desk whose write failed and carries the trigger's message.
  EXPECT_EQ(err("update_desk_positions", {{"positions", positions}}),
            "Failed to update position for desk " + b + ": position locked");
  // a reads 0, its creation position, so its write of 9 in the failed call was rolled back.
  EXPECT_EQ(count("SELECT position FROM desks WHERE id = ?1", {a}), 0);
  // The connection was left usable: a later call works.
  EXPECT_TRUE(
      ok("update_desk_positions", {{"positions", Json::array({{{"id", a}, {"position", 3}}})}})
          .is_null());
  // The later call stores 3, so the failed call did not leave the connection unable to write.
  EXPECT_EQ(count("SELECT position FROM desks WHERE id = ?1", {a}), 3);
}

// An element without position, or with the non-integer 1.5, is refused; the message starts with
// the invalid args prefix naming the argument and the command, and its detail mentions position.
TEST_F(DesksTest, PositionsRefuseMalformedElements) {
  std::string e = err("update_desk_positions", {{"positions", Json::array({{{"id", "x"}}})}});
  EXPECT_EQ(e.rfind("invalid args `positions` for command `update_desk_positions`: ", 0), 0u) << e;
  EXPECT_NE(e.find("position"), std::string::npos);
  e = err("update_desk_positions",
          {{"positions", Json::array({{{"id", "x"}, {"position", 1.5}}})}});
  EXPECT_EQ(e.rfind("invalid args `positions`", 0), 0u) << e;
}

// Delete refuses only a desk whose current name is exactly Help Desk; the category and how the
// desk was created play no part.
TEST_F(DesksTest, DeleteRefusesTheHelpDeskByNameOnly) {
  sign_in();
  // Created with the Help Desk's category APP HQ, which does not keep it protected once it is
  // renamed.
  std::string help = create_desk("Help Desk", "APP HQ");
  EXPECT_EQ(err("delete_desk", {{"deskId", help}}), "Cannot delete the Help Desk");
  // The refused delete leaves the row in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM desks WHERE id = ?1", {help}), 1);

  // Renamed, it is an ordinary desk; another desk renamed to it is protected.
  ok("update_desk", {{"deskId", help}, {"name", "Help Desk (old)"}, {"category", "APP HQ"}});
  std::string other = create_desk("Other");
  ok("update_desk", {{"deskId", other}, {"name", "Help Desk"}, {"category", "C"}});
  EXPECT_EQ(err("delete_desk", {{"deskId", other}}), "Cannot delete the Help Desk");
  EXPECT_TRUE(ok("delete_desk", {{"deskId", help}}).is_null());
  // Exact bytes: a different case is not the Help Desk.
  std::string lower = create_desk("help desk");
  EXPECT_TRUE(ok("delete_desk", {{"deskId", lower}}).is_null());
}

// An unknown id is refused with Desk not found; a real delete answers null, logs the desk's name
// and id, and leaves the list empty.
TEST_F(DesksTest, DeleteUnknownDeskAndLogLine) {
  sign_in();
  EXPECT_EQ(err("delete_desk", {{"deskId", "desk-none"}}), "Desk not found");
  LogCapture logs;
  std::string id = create_desk("Gone");
  EXPECT_TRUE(ok("delete_desk", {{"deskId", id}}).is_null());
  EXPECT_TRUE(logs.contains("🗑️ Deleted desk: Gone (" + id + ")"));
  EXPECT_EQ(ok("get_desks"), Json::array());
}

// Deleting a desk removes its conversations, their items and its prompts, while the other desk's
// conversation and item remain.
TEST_F(DesksTest, DeleteCascadesToConversationsItemsAndPrompts) {
  sign_in();
  std::string id = create_desk("Full");
  std::string keep = create_desk("Keep");
  int64_t conv = create_conversation(id);
  int64_t kept_conv = create_conversation(keep);
  ok("save_chat_message_item", {{"item", item(conv, "i1", 1)}});
  ok("save_chat_message_item", {{"item", item(kept_conv, "k1", 1)}});
  ok("create_prompt",
     {{"request",
       {{"deskId", id}, {"title", "t"}, {"content", "c"}, {"variables", Json::array()}}}});

  // The answer of this delete is not checked here; the reads below check what it removed.
  ok("delete_desk", {{"deskId", id}});
  EXPECT_EQ(ok("get_conversations_for_desk", {{"deskId", id}}), Json::array());
  EXPECT_EQ(ok("load_chat_message_items", {{"conversationId", conv}}), Json::array());
  EXPECT_EQ(ok("get_prompts_for_desk", {{"deskId", id}}), Json::array());
  // The one item left is k1, on the kept desk's conversation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_items"), 1);
  EXPECT_EQ(ok("get_conversations_for_desk", {{"deskId", keep}}).size(), 1u);
}

// get_desk_by_id reports an unknown id as success holding an empty optional, not as an error; the
// outer check is the call's result, the inner one the desk.
TEST_F(DesksTest, GetDeskByIdAnswersEmptyForAnUnknownId) {
  auto none = workspace::get_desk_by_id(app(), "desk-none");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  std::string id = create_desk("Here");
  auto found = workspace::get_desk_by_id(app(), id);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->name, "Here");
}

}  // namespace
}  // namespace tandemix::testkit
