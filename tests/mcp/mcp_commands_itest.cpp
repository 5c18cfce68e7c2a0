// The tool-server commands through the real dispatcher, against the
// reference server from npm and a real database file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "accounts/auth_state.hpp"
#include "db/database.hpp"
#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "logging/logger.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/package_install.hpp"
#include "mcp/registry.hpp"
#include "mcp/server_records.hpp"

namespace tandemix::commands {
namespace {

// Desk id seeded in SetUp; almost every server in these tests is added to it, while "desk-other"
// serves only as a second, empty desk.
constexpr const char* kDesk = "desk-tools";
// Text the commands show in place of each env or header value; sent back unchanged in an update,
// it keeps the stored vault record instead of replacing it.
constexpr const char* kMask = "••••••••";

// Drives the tool-server commands by name through the app's dispatcher, with helpers that check
// the answer, read the event log and read the database directly; gtest builds a new fixture, and
// so new m_env and m_app members, for each test.
class McpCommandsTest : public ::testing::Test {
 protected:
  // mcp_servers rows need an existing desk (an add to an unknown desk fails on a foreign key), so
  // both desks are inserted before any command runs.
  void SetUp() override {
    auto conn = db::get_connection(m_app.app());
    // The first desk is named "Tools" and the second "Other"; both use an empty integrations list.
    for (const char* desk : {kDesk, "desk-other"})
      ASSERT_TRUE(conn->execute(
          "INSERT INTO desks (id, name, category, integrations) VALUES (?1, ?2, 'Work', '[]')",
          {desk, std::string(desk) == kDesk ? "Tools" : "Other"}));
    // The current user is set to 1 before any command runs.
    m_app.app().state<accounts::AuthState>().current_user_id.set(1);
  }
  // Disconnects every server the registry still holds, including any that a failed assertion left
  // connected partway through a test.
  void TearDown() override { m_app.app().state<mcp::MCPRegistry>().disconnect_all(); }

  // Returns the raw answer: on success it holds the JSON text the command produced, on failure an
  // error carrying the message text.
  dispatch::Answer call(std::string_view name, const Json& args) {
    return m_app.invoke(name, args);
  }
  // Records a non-fatal failure with the error text if the command failed and then returns a null
  // Json, so the test goes on and later checks fail on that value.
  Json ok(std::string_view name, const Json& args) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message();
    if (!answer) return Json();
    return *parse_json(*answer);
  }
  // The mirror of ok: expects a failure and returns its message; an unexpected success yields the
  // empty string, so a comparison against the expected text fails too.
  std::string error(std::string_view name, const Json& args) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer) << name << " answered " << *answer;
    return answer ? std::string() : answer.error().message();
  }

  // Builds the wire form the add, update and test-connection commands take: transport as "Stdio"
  // or "HttpStreamable", absent command and url as null, working_dir always null; the answers
  // report the transport in lower case ("stdio") instead.
  static Json config_json(const mcp::MCPServerConfig& config) {
    return {{"name", config.name},
            {"transport_type",
             config.transport_type == mcp::TransportType::kStdio ? "Stdio" : "HttpStreamable"},
            {"command", config.command ? Json(*config.command) : Json(nullptr)},
            {"args", config.args},
            {"env", config.env},
            {"working_dir", nullptr},
            {"url", config.url ? Json(*config.url) : Json(nullptr)},
            {"headers", config.headers}};
  }
  // Collects the status of each mcp_status_changed event in order, then clears the event log, so
  // each call sees only the events since the previous one; some calls exist only to drain the log.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& event : m_app.events().events_named("mcp_status_changed"))
      out.push_back(event.payload["status"].get<std::string>());
    m_app.events().clear();
    return out;
  }
  // A set of the vault ids, so an update can be checked by comparing which ids survived from one
  // set to the next.
  std::set<std::string> vault_ids() {
    auto conn = db::get_connection(m_app.app());
    auto ids = *conn->query_map("SELECT id FROM credentials_vault", {},
                                [](const db::Row& r) { return r.get_text(0); });
    return {ids.begin(), ids.end()};
  }
  // Every text column of the server rows, joined.
  std::string row_text() {
    // The tests search this joined text for secret values to prove the row stores vault ids and
    // never the values themselves.
    auto conn = db::get_connection(m_app.app());
    auto rows = *conn->query_map(
        "SELECT COALESCE(name,'') || command || args || env || credential_vault_ids || "
        "working_dir || url || headers || headers_vault_ids FROM mcp_servers",
        {}, [](const db::Row& r) { return r.get_text(0); });
    std::string out;
    for (auto& row : rows) out += row;
    return out;
  }
  // Collects one key of each element of a JSON array, so listings are checked by membership
  // whatever their order.
  static std::set<std::string> names(const Json& items, const char* key = "name") {
    std::set<std::string> out;
    for (const auto& item : items) out.insert(item[key].get<std::string>());
    return out;
  }

  // Supplies the readiness check and root directory the live-server tests rely on; being declared
  // first, it is constructed before m_app and destroyed after it.
  testkit::McpTestEnvironment m_env;
  testkit::TestApp m_app;
};

// Follows one stored server from add through list, connect, listings, reads, calls, update,
// disconnect and delete, checking masking and the vault at each step.
TEST_F(McpCommandsTest, StoredServerLifecycleAgainstTheReferenceServer) {
  // Every test that needs the live reference server starts with this check on m_env.
  TANDEMIX_REQUIRE_MCP_ENV(m_env);
  // One env secret and one header secret, so the add should create exactly two vault records.
  auto config = testkit::everything_config();
  config.env = {{"SECRET_TOKEN", "alpha-1"}};
  config.headers = {{"X-Api-Key", "header-1"}};

  // Add: the secrets go into the vault; the row holds their ids only.
  Json added = ok("mcp_add_server", {{"deskId", kDesk}, {"config", config_json(config)}});
  // The numeric id feeds the row-changing commands; its decimal text feeds the connection
  // commands, which take the id as a string.
  const int64_t id = added["id"].get<int64_t>();
  const std::string sid = std::to_string(id);
  EXPECT_EQ(added["env"], Json({{"SECRET_TOKEN", kMask}}));
  EXPECT_EQ(added["headers"], Json({{"X-Api-Key", kMask}}));
  // The answer spells the transport in lower case, unlike the "Stdio" the config was sent with.
  EXPECT_EQ(added["transportType"], "stdio");
  const std::string stored = row_text();
  EXPECT_EQ(stored.find("alpha-1"), std::string::npos);
  EXPECT_EQ(stored.find("header-1"), std::string::npos);
  // Two records, one per secret value.
  const auto first_ids = vault_ids();
  ASSERT_EQ(first_ids.size(), 2u);
  for (const auto& vid : first_ids) {
    // Each record carries the provider "everything", the name of the reference server's config.
    Json info = ok("vault_get_credential_metadata", {{"vaultId", vid}});
    EXPECT_EQ(info["provider"], "everything");
  }

  // List: names shown, values masked.
  Json listed = ok("mcp_list_servers", {{"deskId", kDesk}});
  // Only the one server just added is on the desk.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["env"], Json({{"SECRET_TOKEN", kMask}}));
  // Args are returned as given; only env and header values are masked.
  EXPECT_EQ(listed[0]["args"], Json(config.args));

  // Connect: Connecting, then Connected, and the desk's summary.
  Json info = ok("mcp_connect_server", {{"deskId", kDesk}, {"serverId", sid}});
  EXPECT_TRUE(info["connected"].get<bool>());
  EXPECT_GT(info["tools_count"].get<int>(), 5);
  EXPECT_GT(info["resources_count"].get<int>(), 0);
  EXPECT_GT(info["prompts_count"].get<int>(), 0);
  // The extra parentheses keep the braced vector a single macro argument; exactly two events,
  // Connecting then Connected, must have been sent.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting", "Connected"}));
  // get_status must answer the same summary the connect did.
  EXPECT_EQ(ok("mcp_get_status", {{"deskId", kDesk}}), info);
  // The statuses answer is an object keyed by the server id in text form.
  Json states = ok("mcp_get_all_server_statuses", {{"deskId", kDesk}});
  EXPECT_EQ(states[sid]["status"], "Connected");
  EXPECT_FALSE(states[sid]["capabilities"].is_null());

  // Listings.
  Json tools = ok("mcp_list_tools", {{"deskId", kDesk}});
  // echo and get-env are both used further on: one to echo text, the other to dump the server's
  // environment.
  EXPECT_TRUE(names(tools).count("echo"));
  EXPECT_TRUE(names(tools).count("get-env"));
  Json resources = ok("mcp_list_resources", {{"deskId", kDesk}});
  ASSERT_FALSE(resources.empty());
  Json prompts = ok("mcp_list_prompts", {{"deskId", kDesk}});
  EXPECT_TRUE(names(prompts).count("simple-prompt"));
  // The desk view lists one entry per tool; with this desk's single server each entry's
  // namespaced_name equals its original_name and carries the server's text id.
  Json desk = ok("mcp_get_desk_capabilities", {{"deskId", kDesk}});
  EXPECT_EQ(desk["tools"].size(), tools.size());
  EXPECT_EQ(desk["tools"][0]["server_id"], sid);
  EXPECT_EQ(desk["tools"][0]["original_name"], desk["tools"][0]["namespaced_name"]);
  EXPECT_EQ(desk["resources"].size(), resources.size());
  // The capabilities recorded at connect time must name the same tools as the live listing.
  Json recorded = ok("mcp_get_server_capabilities", {{"deskId", kDesk}, {"serverId", sid}});
  EXPECT_EQ(names(recorded["tools"]), names(tools));

  // Resource read, with and without the server named.
  const std::string uri = resources[0]["uri"].get<std::string>();
  // The pair type is spelled out so the braced list deduces to one initializer_list of (command,
  // args) pairs.
  for (const auto& [name, args] :
       {std::pair<const char*, Json>{"mcp_get_server_resource",
                                     {{"deskId", kDesk}, {"serverId", sid}, {"uri", uri}}},
        {"mcp_get_resource", {{"deskId", kDesk}, {"uri", uri}}}}) {
    // Each route must return the contents of the same uri it was asked for.
    Json read = ok(name, args);
    ASSERT_TRUE(read.contains("contents")) << name;
    EXPECT_EQ(read["contents"][0]["uri"], uri) << name;
  }

  // Prompt get: an object sends arguments, anything else none.
  Json prompt =
      ok("mcp_get_prompt", {{"deskId", kDesk}, {"name", "simple-prompt"}, {"arguments", nullptr}});
  // A null arguments value is accepted, and the prompt comes back with its fixed text.
  EXPECT_EQ(prompt["messages"][0]["content"]["text"], "This is a simple prompt without arguments.");
  // An object of arguments reaches the server, whose text then quotes the city.
  Json with_args = ok("mcp_get_server_prompt", {{"deskId", kDesk},
                                                {"serverId", sid},
                                                {"name", "args-prompt"},
                                                {"arguments", {{"city", "Lisbon"}}}});
  EXPECT_NE(with_args["messages"][0]["content"]["text"].get<std::string>().find("Lisbon"),
            std::string::npos);

  // Tool calls by every route; the variable reached the server from the vault.
  Json echoed =
      ok("mcp_call_tool",
         {{"deskId", kDesk}, {"toolName", "echo"}, {"arguments", {{"message", "hi there"}}}});
  // The desk-wide route finds echo by name alone.
  EXPECT_NE(testkit::first_text(echoed).find("hi there"), std::string::npos);
  // The same tool through the route that names the server.
  echoed = ok("mcp_call_server_tool", {{"deskId", kDesk},
                                       {"serverId", sid},
                                       {"toolName", "echo"},
                                       {"arguments", {{"message", "named"}}}});
  EXPECT_NE(testkit::first_text(echoed).find("named"), std::string::npos);
  // execute_mcp_tool takes "parameters" in place of "arguments"; get-env reports the server
  // process's environment, so finding alpha-1 there proves the vault value was handed to the
  // launch.
  Json env_dump = ok("execute_mcp_tool",
                     {{"deskId", kDesk}, {"toolName", "get-env"}, {"parameters", Json::object()}});
  EXPECT_NE(testkit::first_text(env_dump).find("\"SECRET_TOKEN\": \"alpha-1\""), std::string::npos);

  // Update: disconnects; new value in a new record, the masked header keeps
  // its record, the replaced record is gone; the next connect uses it.
  config.env = {{"SECRET_TOKEN", "beta-2"}};
  config.headers = {{"X-Api-Key", kMask}};
  // The update takes the numeric id, not its text.
  Json updated = ok("mcp_update_server", {{"serverId", id}, {"config", config_json(config)}});
  EXPECT_EQ(updated["env"], Json({{"SECRET_TOKEN", kMask}}));
  // The update disconnected the server: exactly one Disconnected event.
  EXPECT_EQ(statuses(), std::vector<std::string>{"Disconnected"});
  EXPECT_EQ(ok("mcp_get_all_server_statuses", {{"deskId", kDesk}})[sid]["status"], "Disconnected");
  // Worked example: first ids {H, E1}, second {H, E2}; H is counted once, so kept is 1, and the
  // size of two shows E1 was removed rather than left behind.
  const auto second_ids = vault_ids();
  ASSERT_EQ(second_ids.size(), 2u);
  size_t kept = 0;
  for (const auto& vid : second_ids) kept += first_ids.count(vid);
  EXPECT_EQ(kept, 1u);
  // The new value, like the old, never reaches the row.
  EXPECT_EQ(row_text().find("beta-2"), std::string::npos);
  // Reconnecting launches the server with the updated value, which get-env then reports.
  ok("mcp_connect_server", {{"deskId", kDesk}, {"serverId", sid}});
  env_dump = ok("mcp_call_tool",
                {{"deskId", kDesk}, {"toolName", "get-env"}, {"arguments", Json::object()}});
  EXPECT_NE(testkit::first_text(env_dump).find("\"SECRET_TOKEN\": \"beta-2\""), std::string::npos);
  // Drains the Connecting and Connected events of that reconnect.
  statuses();

  // Disconnect: the desk keeps an empty entry.
  EXPECT_EQ(ok("mcp_disconnect_server", {{"deskId", kDesk}, {"serverId", sid}}), nullptr);
  EXPECT_EQ(statuses(), std::vector<std::string>{"Disconnected"});
  // The desk keeps an entry, so the listing answers an empty array instead of the no-clients error
  // an unknown desk gets.
  EXPECT_FALSE(ok("mcp_get_status", {{"deskId", kDesk}})["connected"].get<bool>());
  EXPECT_EQ(ok("mcp_list_tools", {{"deskId", kDesk}}), Json::array());

  // Delete with another desk named: the server is disconnected in its own
  // desk, and its row and vault records are gone.
  ok("mcp_connect_server", {{"deskId", kDesk}, {"serverId", sid}});
  // Drains the events of that connect.
  statuses();
  // The deskId given is not the server's own desk, yet the server is still disconnected from its
  // own desk.
  EXPECT_EQ(ok("mcp_delete_server", {{"serverId", id}, {"deskId", "desk-other"}}), nullptr);
  // One Disconnected event, and afterwards neither the server nor any vault record is left.
  EXPECT_EQ(statuses(), std::vector<std::string>{"Disconnected"});
  EXPECT_FALSE(ok("mcp_get_status", {{"deskId", kDesk}})["connected"].get<bool>());
  EXPECT_EQ(ok("mcp_list_servers", {{"deskId", kDesk}}), Json::array());
  EXPECT_TRUE(vault_ids().empty());
}

// Failure texts passed through unchanged, plus commands that succeed with empty answers when
// nothing is there.
TEST_F(McpCommandsTest, FailuresAnswerWithTheirTexts) {
  // Nothing connected and no live server needed.
  EXPECT_EQ(error("mcp_connect_server", {{"deskId", kDesk}, {"serverId", "999"}}),
            "Query returned no rows");
  EXPECT_EQ(error("mcp_update_server",
                  {{"serverId", 999}, {"config", config_json(testkit::everything_config())}}),
            "Query returned no rows");
  // Every desk-wide listing and read on a desk with no clients fails with this same text.
  const std::string none = "No clients found for desk: desk-x";
  EXPECT_EQ(error("mcp_list_tools", {{"deskId", "desk-x"}}), none);
  EXPECT_EQ(error("mcp_list_resources", {{"deskId", "desk-x"}}), none);
  EXPECT_EQ(error("mcp_list_prompts", {{"deskId", "desk-x"}}), none);
  EXPECT_EQ(error("mcp_get_desk_capabilities", {{"deskId", "desk-x"}}), none);
  EXPECT_EQ(
      error("mcp_get_server_resource", {{"deskId", "desk-x"}, {"serverId", "1"}, {"uri", "a://b"}}),
      none);
  EXPECT_EQ(error("mcp_get_resource", {{"deskId", "desk-x"}, {"uri", "a://b"}}), none);
  EXPECT_EQ(error("mcp_get_prompt", {{"deskId", "desk-x"}, {"name", "p"}, {"arguments", nullptr}}),
            none);
  EXPECT_EQ(
      error("mcp_call_tool", {{"deskId", "desk-x"}, {"toolName", "echo"}, {"arguments", nullptr}}),
      none);
  // A dotted tool name on that same desk gets a not-found text instead of the no-clients one.
  EXPECT_EQ(
      error("mcp_call_tool", {{"deskId", "desk-x"}, {"toolName", "a.b"}, {"arguments", nullptr}}),
      "Tool 'a.b' not found in desk desk-x");
  // execute_mcp_tool prefixes the error with "Tool execution failed: ", and a non-object
  // parameters value does not stop it first.
  EXPECT_EQ(error("execute_mcp_tool", {{"deskId", "desk-x"}, {"toolName", "x"}, {"parameters", 1}}),
            "Tool execution failed: Tool 'x' not found in desk desk-x");
  // The capabilities command fails with a short text of its own.
  EXPECT_EQ(error("mcp_get_server_capabilities", {{"deskId", "desk-x"}, {"serverId", "1"}}),
            "Server not found");
  // Here arguments is left out: it may be null but must be present, and its absence fails while
  // the arguments are decoded.
  EXPECT_NE(error("mcp_get_server_prompt", {{"deskId", "d"}, {"serverId", "1"}, {"name", "p"}})
                .find("missing required key arguments"),
            std::string::npos);
  // Status queries on an unknown desk succeed: zero counts, an empty object, and a null answer for
  // the disconnect.
  EXPECT_EQ(ok("mcp_get_status", {{"deskId", "desk-x"}}), Json({{"connected", false},
                                                                {"tools_count", 0},
                                                                {"resources_count", 0},
                                                                {"prompts_count", 0}}));
  EXPECT_EQ(ok("mcp_get_all_server_statuses", {{"deskId", "desk-x"}}), Json::object());
  EXPECT_EQ(ok("mcp_disconnect_server", {{"deskId", "desk-x"}, {"serverId", "1"}}), nullptr);
  // None of the calls above sent any event.
  EXPECT_TRUE(m_app.events().events().empty());

  // A failed add leaves no vault record behind.
  auto config = testkit::everything_config();
  config.env = {{"TOKEN", "t"}};
  EXPECT_EQ(error("mcp_add_server", {{"deskId", "no-such-desk"}, {"config", config_json(config)}}),
            "FOREIGN KEY constraint failed");
  EXPECT_TRUE(vault_ids().empty());
  // An env holding LD_PRELOAD is refused, and no row is stored.
  config.env = {{"LD_PRELOAD", "/tmp/x.so"}};
  EXPECT_FALSE(call("mcp_add_server", {{"deskId", kDesk}, {"config", config_json(config)}}));
  EXPECT_EQ(ok("mcp_list_servers", {{"deskId", kDesk}}), Json::array());

  // A deleted row's id is no failure.
  testkit::LogCapture logs;
  // Deleting an id with no row still succeeds, and its log line names the server "server-999".
  EXPECT_EQ(ok("mcp_delete_server", {{"serverId", 999}, {"deskId", kDesk}}), nullptr);
  EXPECT_TRUE(logs.contains("🗑️ [Server] Deleted: server-999 (ID: 999)"));

  // The error history: no server id is NULL, no stack trace the empty text.
  EXPECT_EQ(ok("mcp_log_error", {{"deskId", kDesk},
                                 {"serverId", nullptr},
                                 {"errorType", "connect"},
                                 {"errorMessage", "boom"}}),
            nullptr);
  // An id with no server row breaks the foreign key, so this row is never written.
  EXPECT_EQ(error("mcp_log_error", {{"deskId", kDesk},
                                    {"serverId", 12345},
                                    {"errorType", "x"},
                                    {"errorMessage", "y"},
                                    {"stackTrace", "z"}}),
            "FOREIGN KEY constraint failed");
  // Only the first error was stored, so query_row reads that row.
  auto conn = db::get_connection(m_app.app());
  auto row = conn->query_row("SELECT server_id IS NULL, stack_trace FROM mcp_errors", {},
                             [](const db::Row& r) -> Result<std::pair<bool, std::string>> {
                               return std::pair{TRY(r.get_bool(0)), TRY(r.get_text(1))};
                             });
  ASSERT_TRUE(row) << row.error().message();
  // The null serverId was stored as NULL and the missing stack trace as the empty text.
  EXPECT_TRUE(row->first);
  EXPECT_EQ(row->second, "");
}

// The server id keeps its two wire forms: text for the connection commands
// (only the digits of a row id, as the server list gives it), a number for
// the commands that change a row.
TEST_F(McpCommandsTest, ServerIdsAreReadInTheirWireForm) {
  // One connection command and the arguments it needs besides the two ids.
  struct Command {
    std::string name;
    Json args;  // besides deskId and serverId
  };
  // Each of these takes the server id as text.
  const std::vector<Command> text_id_commands = {
      {"mcp_connect_server", Json::object()},
      {"mcp_disconnect_server", Json::object()},
      {"mcp_get_server_capabilities", Json::object()},
      {"mcp_get_server_resource", {{"uri", "a://b"}}},
      {"mcp_get_server_prompt", {{"name", "p"}, {"arguments", nullptr}}},
      {"mcp_call_server_tool", {{"toolName", "t"}, {"arguments", nullptr}}},
  };
  for (const auto& command : text_id_commands) {
    Json args = command.args;
    args["deskId"] = kDesk;
    // Each form is refused by the id parser, and the message repeats it: letters, a sign, a
    // leading zero, a leading space, a decimal point.
    for (const char* id : {"abc", "+1", "01", " 1", "1.0"}) {
      args["serverId"] = id;
      EXPECT_EQ(error(command.name, args), "Invalid server id: " + std::string(id)) << command.name;
    }
    // A JSON number is refused earlier, while the arguments are decoded, with a type error naming
    // the command.
    args["serverId"] = 1;
    EXPECT_EQ(error(command.name, args), "invalid args `serverId` for command `" + command.name +
                                             "`: invalid type: integer `1`, expected a string");
  }
  // The row-changing commands want a 64-bit integer and refuse the text form.
  EXPECT_EQ(error("mcp_delete_server", {{"serverId", "1"}, {"deskId", kDesk}}),
            "invalid args `serverId` for command `mcp_delete_server`: invalid type: string "
            "\"1\", expected i64");
  // No command above got as far as sending an event.
  EXPECT_TRUE(m_app.events().events().empty());
}

// A connect whose env refers to a vault record that no longer exists fails before the registry
// starts connecting.
TEST_F(McpCommandsTest, ConnectStopsAtAVaultRecordThatIsGone) {
  TANDEMIX_REQUIRE_MCP_ENV(m_env);
  auto config = testkit::everything_config();
  config.env = {{"SECRET_TOKEN", "gamma"}};
  const std::string sid = std::to_string(
      ok("mcp_add_server", {{"deskId", kDesk}, {"config", config_json(config)}})["id"]
          .get<int64_t>());
  // The config has one env secret, so the set holds exactly one id.
  const std::string vid = *vault_ids().begin();
  // Deletes the vault rows directly, leaving the server row pointing at an id that is gone.
  ASSERT_TRUE(db::get_connection(m_app.app())->execute("DELETE FROM credentials_vault"));
  // The error names the missing record's id.
  EXPECT_EQ(error("mcp_connect_server", {{"deskId", kDesk}, {"serverId", sid}}),
            "Failed to resolve env vars from vault: Credential not found: " + vid);
  // No Connecting event: the vault lookup failed before any status change.
  EXPECT_TRUE(statuses().empty());
  // Of another desk: no such row there.
  EXPECT_EQ(error("mcp_connect_server", {{"deskId", "desk-other"}, {"serverId", sid}}),
            "Query returned no rows");
  // An auto-connect logs a failure before the registry's connect once too.
  testkit::LogCapture logs;
  // The auto-connect itself succeeds with an empty list of connected names, and the failure
  // appears in the log once, not twice.
  EXPECT_EQ(ok("mcp_auto_connect_desk_servers", {{"deskId", kDesk}}), Json::array());
  EXPECT_EQ(logs.count("❌ [MCP] Connection failed: everything - Failed to resolve env vars"), 1u);
}

// One good and one broken server on a desk, auto-connected together; the token-clearing command
// then restarts what is connected.
TEST_F(McpCommandsTest, AutoConnectAndTokenClearingReconnectTheDesks) {
  TANDEMIX_REQUIRE_MCP_ENV(m_env);
  // The broken copy launches a script that does not exist under the environment's root, so its
  // connect fails.
  auto broken = testkit::everything_config();
  broken.name = "broken";
  broken.args = {(m_env.root() / "missing.js").string()};
  ok("mcp_add_server", {{"deskId", kDesk}, {"config", config_json(testkit::everything_config())}});
  ok("mcp_add_server", {{"deskId", kDesk}, {"config", config_json(broken)}});

  testkit::LogCapture logs;
  // The answer lists the names of the servers that connected.
  EXPECT_EQ(ok("mcp_auto_connect_desk_servers", {{"deskId", kDesk}}), Json({"everything"}));
  EXPECT_TRUE(logs.contains("⚡ [MCP] Auto-connecting 2 servers for desk: desk-tools"));
  // The log gives connected out of attempted, here 1/2.
  EXPECT_TRUE(logs.contains("⚠️ [MCP] Auto-connection partial: 1/2 servers connected"));
  // A failed server gives one failure line.
  EXPECT_EQ(logs.count("❌ [MCP] Connection failed: broken"), 1u) << "one line per failure";
  // A desk with no servers yields an empty list.
  EXPECT_EQ(ok("mcp_auto_connect_desk_servers", {{"deskId", "desk-other"}}), Json::array());

  // The count of 1 matches the one server the auto-connect left connected.
  EXPECT_EQ(ok("clear_mcp_oauth_tokens", Json::object()),
            "MCP OAuth tokens cleared and 1 servers restarted. Servers will need to "
            "re-authenticate on next tool use.");
}

// One desk's servers connect concurrently, so a hung server does not hold back another, and a
// second auto-connect of the same desk shares the running one instead of connecting again.
TEST_F(McpCommandsTest, ADesksServersConnectSideBySideAndOneAutoConnectRunsAtATime) {
  TANDEMIX_REQUIRE_MCP_ENV(m_env);
  // "Remote" takes initialize and never answers; listed first (newest).
  testkit::FakeHttpServer remote;
  remote.on("POST", "/mcp", [](const auto&) {
    testkit::CannedResponse held = testkit::CannedResponse::text(200, "");
    held.delay = std::chrono::seconds(600);  // ends when the server stops
    return held;
  });
  // An HTTP server with no command, pointing at the fake server.
  mcp::MCPServerConfig hung;
  hung.name = "Remote";
  hung.transport_type = mcp::TransportType::kHttpStreamable;
  hung.url = remote.url("/mcp");
  ok("mcp_add_server",
     {{"deskId", kDesk}, {"config", config_json(testkit::fixture_config("Local"))}});
  // Stored a second later than Local, so it comes first in the list.
  auto conn = db::get_connection(m_app.app());
  // Only Local's row exists yet, so only it is backdated, leaving Remote, added next, as the newer
  // row.
  ASSERT_TRUE(conn->execute("UPDATE mcp_servers SET created_at = '2000-01-01 00:00:00'", {}));
  const Json remote_row = ok("mcp_add_server", {{"deskId", kDesk}, {"config", config_json(hung)}});
  const std::string remote_id = std::to_string(remote_row["id"].get<int64_t>());

  testkit::LogCapture logs;
  // Runs in another thread, since it blocks on Remote.
  auto first = std::async(std::launch::async, [&] {
    return call("mcp_auto_connect_desk_servers", {{"deskId", kDesk}});
  });
  // Waiting for Remote's first request ensures the first auto-connect is under way before the
  // second starts.
  ASSERT_TRUE(remote.wait_for_requests(1, std::chrono::seconds(30)));
  // Starts while the first is still blocked on Remote.
  auto second = std::async(std::launch::async, [&] {
    return call("mcp_auto_connect_desk_servers", {{"deskId", kDesk}});
  });
  // Local connects while Remote still hangs.
  ASSERT_TRUE(m_app.events().wait_for(
      "mcp_status_changed",
      [](const Json& p) { return p["server_name"] == "Local" && p["status"] == "Connected"; },
      std::chrono::seconds(30)));
  // Read from the registry directly: Remote is still connecting while Local is already connected.
  EXPECT_EQ(m_app.app()
                .state<mcp::MCPRegistry>()
                .get_all_server_statuses(kDesk)
                .at(*mcp::ServerId::parse(remote_id))
                .status,
            mcp::ConnectionStatus::kConnecting);
  // Stopping Remote ends the auto-connect; both calls answer alike.
  ok("mcp_disconnect_server", {{"deskId", kDesk}, {"serverId", remote_id}});
  // Each get blocks until its call finishes; both must report only Local as connected.
  auto answers = {first.get(), second.get()};
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*parse_json(*answer), Json({"Local"}));
  }
  // Two auto-connects ran, yet Local was connected only once.
  EXPECT_EQ(logs.count("🔄 [MCP] Connecting: Local"), 1u) << "each server connected once";
  // Stopped by the disconnect, not failed: said once, as such.
  EXPECT_EQ(logs.count("🔴 [MCP] Connection stopped by a disconnect: Remote"), 1u);
  // The stop is reported as a disconnect and not as a failure.
  EXPECT_EQ(logs.count("❌ [MCP] Connection failed: Remote"), 0u);
  // Only one auto-connect did the work of connecting the desk.
  EXPECT_EQ(logs.count("⚡ [MCP] Auto-connecting 2 servers for desk: desk-tools"), 1u);
}

// What the registry keeps for a server whose connect failed, and what a desk answers once its only
// live server is disconnected.
TEST_F(McpCommandsTest, RegistryEdgesAroundFailedAndDisconnectedServers) {
  TANDEMIX_REQUIRE_MCP_ENV(m_env);
  auto broken = testkit::everything_config();
  broken.name = "broken";
  broken.args = {(m_env.root() / "missing.js").string()};
  const std::string bad = std::to_string(
      ok("mcp_add_server", {{"deskId", kDesk}, {"config", config_json(broken)}})["id"]
          .get<int64_t>());

  // A failed connect records Error; a disconnect then only rewrites the state.
  EXPECT_FALSE(call("mcp_connect_server", {{"deskId", kDesk}, {"serverId", bad}}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Connecting", "Error"}));
  EXPECT_EQ(ok("mcp_get_all_server_statuses", {{"deskId", kDesk}})[bad]["status"], "Error");
  // An errored server has no capabilities recorded.
  EXPECT_EQ(error("mcp_get_server_capabilities", {{"deskId", kDesk}, {"serverId", bad}}),
            "No capabilities found for server");
  // Disconnecting the errored server sends no event but changes its status to Disconnected.
  EXPECT_EQ(ok("mcp_disconnect_server", {{"deskId", kDesk}, {"serverId", bad}}), nullptr);
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(ok("mcp_get_all_server_statuses", {{"deskId", kDesk}})[bad]["status"], "Disconnected");

  // After the last live server of a desk goes, the desk lists nothing
  // instead of failing, and names that no server offers are told apart.
  const std::string good = std::to_string(
      ok("mcp_add_server",
         {{"deskId", kDesk}, {"config", config_json(testkit::everything_config())}})["id"]
          .get<int64_t>());
  // Connected and then disconnected, so the desk has an entry but no live server.
  ok("mcp_connect_server", {{"deskId", kDesk}, {"serverId", good}});
  ok("mcp_disconnect_server", {{"deskId", kDesk}, {"serverId", good}});
  // The desk answers empty lists instead of the no-clients error an unknown desk gets.
  EXPECT_EQ(ok("mcp_list_resources", {{"deskId", kDesk}}), Json::array());
  EXPECT_EQ(
      ok("mcp_get_desk_capabilities", {{"deskId", kDesk}}),
      Json({{"tools", Json::array()}, {"resources", Json::array()}, {"prompts", Json::array()}}));
  // A named read on a disconnected server fails with its own text naming the server and the desk.
  EXPECT_EQ(
      error("mcp_get_server_resource", {{"deskId", kDesk}, {"serverId", good}, {"uri", "a://b"}}),
      "No client found for server " + good + " in desk desk-tools");
  // A prompt that no connected server offers has its own text.
  EXPECT_EQ(error("mcp_get_prompt", {{"deskId", kDesk}, {"name", "nope"}, {"arguments", nullptr}}),
            "No connected server of desk desk-tools offers prompt 'nope'");
  // A leading dot does not help find the tool.
  EXPECT_EQ(
      error("mcp_call_tool", {{"deskId", kDesk}, {"toolName", ".echo"}, {"arguments", nullptr}}),
      "Tool '.echo' not found in desk desk-tools");
}

// The connection test connects from a config alone, returns the capabilities, and leaves no trace
// in events or the registry.
TEST_F(McpCommandsTest, TestConnectionLeavesTheRegistryAlone) {
  TANDEMIX_REQUIRE_MCP_ENV(m_env);
  Json capabilities =
      ok("mcp_test_connection", {{"config", config_json(testkit::everything_config())}});
  // The answer carries the tools, resources and prompts of the reference server.
  EXPECT_TRUE(names(capabilities["tools"]).count("echo"));
  EXPECT_FALSE(capabilities["resources"].empty());
  EXPECT_TRUE(names(capabilities["prompts"]).count("simple-prompt"));
  // No status events, and the desk lists no servers.
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(ok("mcp_get_all_server_statuses", {{"deskId", kDesk}}), Json::object());

  // The launch checks run first; nothing is started.
  auto refused = testkit::everything_config();
  refused.env = {{"LD_PRELOAD", "/tmp/x.so"}};
  EXPECT_FALSE(error("mcp_test_connection", {{"config", config_json(refused)}}).empty());
}

// A package stays installed while a stored server launches it (in any
// desk, switched on or off); the installs of the others are removed, each
// with its lock, at start. One being installed (its lock held) is left.
TEST_F(McpCommandsTest, InstallsNoStoredServerUsesAreRemoved) {
  // No live server is needed here, only a ready m_env.
  ASSERT_TRUE(m_env.ready());
  // Adds a stdio server with the given command and args and returns its row id.
  auto stored = [&](const char* name, const char* command, std::vector<std::string> args) {
    mcp::MCPServerConfig config;
    config.name = name;
    config.command = command;
    config.args = std::move(args);
    Json added = ok("mcp_add_server", {{"deskId", kDesk}, {"config", config_json(config)}});
    return added["id"].get<int64_t>();
  };
  // npx -y left-pad keeps the "left-pad" install.
  const int64_t left_pad = stored("pad", "npx", {"-y", "left-pad"});
  // The package after "--" keeps its install, whose key has "+" where the package name has "/".
  stored("tools", "npm", {"exec", "-y", "--", "@tools/server@1.2.3", "--port=1"});
  // A plain node launch names no package and keeps nothing.
  stored("local", "node", {"server.js"});
  const auto base = *mcp::transport::npm_base_dir();
  const auto servers = base / "npm-cache" / "_servers";
  const auto locks = base / "npm-cache" / "_server-locks";
  // Five installs, each with a lock: two still used, two unused ones ("gone", "@old+tool") and
  // "busy".
  for (const char* key : {"left-pad", "@tools+server@1.2.3", "gone", "@old+tool", "busy"}) {
    std::filesystem::create_directories(servers / key / "node_modules");
    testkit::write_file(locks / key, "");
  }
  // A lock with no install beside it.
  testkit::write_file(locks / "stray", "");
  // Another start installing "busy" holds its lock.
  const int busy = ::open((locks / "busy").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  // Names of the entries directly inside a directory.
  auto left = [&](const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      names.insert(entry.path().filename().string());
    return names;
  };
  // Two installs are removed ("gone" and "@old+tool"); the stray lock goes as well but is not
  // counted, and busy stays because its lock is held.
  EXPECT_EQ(mcp::records::remove_unused_installs(m_app.app()), 2u);
  EXPECT_EQ(left(servers), (std::set<std::string>{"@tools+server@1.2.3", "busy", "left-pad"}));
  EXPECT_EQ(left(locks), (std::set<std::string>{"@tools+server@1.2.3", "busy", "left-pad"}));

  ::close(busy);
  // With the pad server deleted, left-pad is no longer used by any stored server.
  ok("mcp_delete_server", {{"serverId", left_pad}, {"deskId", kDesk}});
  // This time left-pad and busy are removed, leaving only the install still in use.
  EXPECT_EQ(mcp::records::remove_unused_installs(m_app.app()), 2u);
  EXPECT_EQ(left(servers), std::set<std::string>{"@tools+server@1.2.3"});
  EXPECT_EQ(left(locks), std::set<std::string>{"@tools+server@1.2.3"});
}

// An HTTP tool server that quotes the Authorization header it was sent in
// its JSON-RPC errors: of every tools/call, and of tools/list when the
// request carries "X-Fail: list".
class QuotingHttpServer {
 public:
  // Every POST to /mcp is answered here according to its JSON-RPC method.
  QuotingHttpServer() {
    m_server.on("POST", "/mcp", [](const testkit::RecordedRequest& request) {
      // Parses without throwing; a body that is not JSON gives a discarded value, which is not an
      // object.
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      // Anything without both id and method, such as a notification, gets 202 and an empty body.
      if (!body.is_object() || !body.contains("id") || !body.contains("method"))
        return testkit::CannedResponse::text(202, "");
      const std::string method = body["method"];
      auto answer = [&](const char* key, nlohmann::json value) {
        return testkit::CannedResponse::json(
            200, {{"jsonrpc", "2.0"}, {"id", body["id"]}, {key, std::move(value)}});
      };
      // The server quotes the Authorization header it received, or nothing if none came.
      const std::string quoted =
          "credentials " + request.header("Authorization").value_or("") + " were refused";
      // The quoted text appears both in the message and in data.detail.
      const nlohmann::json error = {
          {"code", -32001}, {"message", quoted}, {"data", {{"detail", quoted}}}};
      // Initialize advertises tools only.
      if (method == "initialize")
        return answer("result", {{"protocolVersion", "2025-03-26"},
                                 {"capabilities", {{"tools", nlohmann::json::object()}}},
                                 {"serverInfo", {{"name", "quoting"}, {"version", "1"}}}});
      // The header lookup returns an optional, so a request without X-Fail differs from "list" and
      // gets the tool list.
      if (method == "tools/list" && request.header("X-Fail") != "list")
        return answer("result",
                      {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}});
      // A failed tools/list and every tools/call answer with the quoting error.
      if (method == "tools/list" || method == "tools/call") return answer("error", error);
      // Any other method gets an empty result.
      return answer("result", nlohmann::json::object());
    });
  }
  std::string url() const { return m_server.url("/mcp"); }

 private:
  testkit::FakeHttpServer m_server;
};

// A server's JSON-RPC error may quote a value it was started with (a token
// of its env, or a header it was sent): neither the log nor the answer the
// page gets shows it, over stdio and over HTTP, for a failed connection test
// and a failed tool call alike.
TEST_F(McpCommandsTest, AServersErrorsShowNoneOfItsOwnValues) {
  TANDEMIX_REQUIRE_MCP_ENV(m_env);
  // The secret every case checks the logs and answers for.
  const std::string token = "tk_live_7c1e9a3b5d2f4e6a";
  QuotingHttpServer http;
  // The fixture server gets a failure flag and a message naming API_TOKEN, whose value is the
  // token.
  auto stdio_server = [&](const char* name, const char* flag) {
    auto config = testkit::fixture_config(name, {flag, "credentials ${API_TOKEN} were refused"});
    config.env = {{"API_TOKEN", token}};
    return config;
  };
  // The token goes in the Authorization header; the expected answers show it arriving as "Bearer "
  // followed by the token.
  auto http_server = [&](const char* name, bool fail_list) {
    mcp::MCPServerConfig config;
    config.name = name;
    config.transport_type = mcp::TransportType::kHttpStreamable;
    config.url = http.url();
    config.headers = {{"Authorization", token}};
    if (fail_list) config.headers["X-Fail"] = "list";
    return config;
  };
  // One route to a failure and the answer and error count it should give.
  struct Case {
    std::string name;
    mcp::MCPServerConfig config;
    bool stored;  // added, connected and its tool called; else a connection test
    std::string answer;
    size_t error_lines;  // one per failure: by the command (the details are at debug)
  };
  // The quoted text after "credentials " is where the token would appear; the expected answers
  // show "***" in its place.
  const std::string failed_test =
      "Connection established but server is not responding properly: "
      "Server health check failed: MCP error -32001: credentials ";
  const std::string failed_call = "Tool execution failed: MCP error -32001: credentials ";
  const std::vector<Case> cases = {
      {"stdio, connection test", stdio_server("stdio-test", "--fail-list"), false,
       failed_test + "*** were refused", 1},
      {"HTTP, connection test", http_server("http-test", true), false,
       failed_test + "Bearer *** were refused", 1},
      {"stdio, tool call", stdio_server("stdio-call", "--fail-calls"), true,
       failed_call + "*** were refused", 1},
      {"HTTP, tool call", http_server("http-call", false), true,
       failed_call + "Bearer *** were refused", 1},
  };
  // Debug level, so the detail lines are captured and checked for the token too.
  logging::set_filter(logging::Filter::parse("debug"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture logs;
    std::string answer;
    // A stored server is added, connected, made to fail on a tool call, then disconnected so it
    // stays out of the next case.
    if (c.stored) {
      Json added = ok("mcp_add_server", {{"deskId", kDesk}, {"config", config_json(c.config)}});
      const std::string sid = std::to_string(added["id"].get<int64_t>());
      ok("mcp_connect_server", {{"deskId", kDesk}, {"serverId", sid}});
      answer = error("execute_mcp_tool",
                     {{"deskId", kDesk}, {"toolName", "echo"}, {"parameters", Json::object()}});
      ok("mcp_disconnect_server", {{"deskId", kDesk}, {"serverId", sid}});
    } else {
      answer = error("mcp_test_connection", {{"config", config_json(c.config)}});
    }
    EXPECT_EQ(answer, c.answer);
    size_t errors = 0;
    // No log record at any level may hold the token; error-level records that quote the refusal
    // are counted, and each must show the masked form.
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
      if (record.level == logging::Level::kError &&
          record.message.find("credentials ") != std::string::npos) {
        ++errors;
        EXPECT_NE(record.message.find("*** were refused"), std::string::npos) << record.message;
      }
    }
    EXPECT_EQ(errors, c.error_lines);
  }
  // Restores the info level after the loop.
  logging::set_filter(logging::Filter::parse("info"));
}

}  // namespace
}  // namespace tandemix::commands
