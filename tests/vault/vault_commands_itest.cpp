// The vault commands through the real dispatcher on a real database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "accounts/auth_state.hpp"
#include "db/database.hpp"
#include "kit/test_kit.hpp"

namespace tandemix::commands {
namespace {

// Fixture that runs vault commands by name with JSON arguments through the test app's dispatcher,
// and seeds or inspects the database directly; each test gets a fresh TestApp in m_app.
class VaultCommandsTest : public ::testing::Test {
 protected:
  // Marks user 1 as signed in through the auth state; a test that never calls this sees every
  // secret-bearing command refused.
  void sign_in() { m_app.app().state<accounts::AuthState>().current_user_id.set(1); }

  // Returns the answer unchanged so a caller can inspect either success or the error itself.
  dispatch::Answer call(std::string_view name, const Json& args = Json::object()) {
    return m_app.invoke(name, args);
  }
  // Expects success and parses the answer text as JSON; on failure it records the command name and
  // error message and returns a null Json so the test can continue.
  Json ok(std::string_view name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message();
    if (!answer) return Json();
    return *parse_json(*answer);
  }
  // Expects failure and returns the error message; the answer text is streamed only when the call
  // wrongly succeeded, and an empty string then makes later comparisons fail.
  std::string error(std::string_view name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer) << name << " answered " << *answer;
    return answer ? std::string() : answer.error().message();
  }

  // Stores one credential and returns the id the command answers with; metadata is sent only when
  // it is not null, so the default argument covers the absent-key case.
  std::string store(const std::string& value, const std::string& provider,
                    const std::string& display, const Json& metadata = nullptr) {
    Json args = {{"value", value}, {"provider", provider}, {"displayName", display}};
    if (!metadata.is_null()) args["metadata"] = metadata;
    return ok("vault_store_credential", args).get<std::string>();
  }

  // Takes a new connection out of the app's result on every call, so each helper statement runs on
  // its own connection.
  db::Connection conn() { return std::move(*db::get_connection(m_app.app())); }
  // ASSERT here returns only from this helper, so a failed statement marks the test failed but the
  // calling test body keeps running.
  void sql(const std::string& statement) { ASSERT_TRUE(conn().execute(statement)) << statement; }
  // Category and integrations are fixed; only the id and the display name vary between desks.
  void add_desk(const std::string& id, const std::string& name) {
    ASSERT_TRUE(conn().execute(
        "INSERT INTO desks (id, name, category, integrations) VALUES (?1, ?2, 'Work', '[]')",
        {id, name}));
  }
  // The env and header credential maps are passed as raw text, so tests can give valid maps, empty
  // objects or malformed JSON; the header map defaults to an empty object.
  void add_server(const std::string& desk, const std::string& name, const std::string& env_ids,
                  const std::string& header_ids = "{}") {
    ASSERT_TRUE(conn().execute(
        "INSERT INTO mcp_servers (desk_id, name, transport_type, command, args, env, "
        "credential_vault_ids, working_dir, url, headers, headers_vault_ids) "
        "VALUES (?1, ?2, 'stdio', 'node', '[]', '', ?3, '', '', '', ?4)",
        {desk, name, env_ids, header_ids}));
  }
  // Counts rows straight from credentials_vault, bypassing the commands under test.
  int64_t vault_rows() {
    return *conn().query_row("SELECT COUNT(*) FROM credentials_vault", {},
                             [](const db::Row& r) { return r.get_i64(0); });
  }
  // A set, so the order rows come back in does not matter.
  std::set<std::string> vault_ids() {
    auto ids = *conn().query_map("SELECT id FROM credentials_vault", {},
                                 [](const db::Row& r) { return r.get_text(0); });
    return {ids.begin(), ids.end()};
  }
  // Duplicate names collapse in the set, so tests that must see repeated desk names compare the
  // JSON array directly instead.
  static std::set<std::string> names_of(const Json& list) {
    std::set<std::string> out;
    for (const auto& item : list) out.insert(item.get<std::string>());
    return out;
  }
  // Collects the "id" field of each credential so search results can be compared regardless of
  // order.
  static std::set<std::string> ids_of(const Json& credentials) {
    std::set<std::string> out;
    for (const auto& c : credentials) out.insert(c["id"].get<std::string>());
    return out;
  }

  testkit::TestApp m_app;
};

// Without sign_in, every secret-bearing command must refuse even with well-formed arguments, and
// nothing may be written; listing and searching still answer.
TEST_F(VaultCommandsTest, SecretCommandsRequireSignIn) {
  const std::pair<const char*, Json> gated[] = {
      {"vault_store_credential", {{"value", "v"}, {"provider", "p"}, {"displayName", "d"}}},
      {"vault_get_credential", {{"vaultId", "x"}}},
      {"vault_update_credential", {{"vaultId", "x"}, {"value", "v"}}},
      {"vault_delete_credential", {{"vaultId", "x"}}},
      {"vault_resolve_ids", {{"vaultIds", Json::object()}}},
      {"vault_store_mcp_env",
       {{"envVars", {{"TOKEN", "v"}}}, {"deskId", "desk-1"}, {"serverName", "s"}}},
      {"vault_cleanup_orphaned", Json::object()},
  };
  // error() also flags any command in the list that unexpectedly succeeded.
  for (const auto& [name, args] : gated) EXPECT_EQ(error(name, args), "Not authenticated") << name;
  // Confirms that the refused store wrote no row.
  EXPECT_EQ(vault_rows(), 0);

  // Descriptions carry no secret and need no user.
  EXPECT_EQ(ok("vault_list_credentials"), Json::array());
  // An empty provider term is accepted and, with an empty table, yields an empty array.
  EXPECT_EQ(ok("vault_search_by_provider", {{"provider", ""}}), Json::array());
}

// Follows one record through store, describe, two reads, update and delete; after deletion each
// command reports the same not-found text behind its own prefix.
TEST_F(VaultCommandsTest, StoreReadUpdateDeleteWithUseCounts) {
  sign_in();
  const std::string id = store("s3cret-value", "github", "GitHub token", {{"scope", "repo"}});
  // Only the id's length is checked, not its format.
  EXPECT_EQ(id.size(), 36u);

  // Describing a record returns everything but the secret, with no reads counted yet.
  Json info = ok("vault_get_credential_metadata", {{"vaultId", id}});
  EXPECT_EQ(info["provider"], "github");
  EXPECT_EQ(info["displayName"], "GitHub token");
  EXPECT_EQ(info["metadata"], Json({{"scope", "repo"}}));
  EXPECT_TRUE(info["lastUsed"].is_null());
  EXPECT_EQ(info["useCount"], 0);
  EXPECT_EQ(info["createdAt"].get<std::string>().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  // Keys in their declared order; the secret is not among them.
  std::vector<std::string> keys;
  // Collects the keys in the order the answer carries them; the comparison below fails on any
  // reordered, missing or extra key, which is how it proves no secret field is present.
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "displayName", "metadata",
                                            "createdAt", "lastUsed", "useCount", "usedInDesks"}));

  // These two reads are the only calls in this test that raise useCount.
  EXPECT_EQ(ok("vault_get_credential", {{"vaultId", id}}), "s3cret-value");
  EXPECT_EQ(ok("vault_get_credential", {{"vaultId", id}}), "s3cret-value");
  // Resolving, describing and listing are not reads that count.
  EXPECT_EQ(ok("vault_resolve_ids", {{"vaultIds", {{"A", id}}}}), Json({{"A", "s3cret-value"}}));
  ok("vault_list_credentials");
  info = ok("vault_get_credential_metadata", {{"vaultId", id}});
  // After two counted reads, the resolve, list and metadata calls in between have left the count
  // at 2, and lastUsed has become set.
  EXPECT_EQ(info["useCount"], 2);
  EXPECT_FALSE(info["lastUsed"].is_null());

  // A successful update answers JSON null.
  EXPECT_EQ(ok("vault_update_credential", {{"vaultId", id}, {"value", "rotated"}}), nullptr);
  EXPECT_EQ(ok("vault_get_credential", {{"vaultId", id}}), "rotated");

  EXPECT_EQ(ok("vault_delete_credential", {{"vaultId", id}}), nullptr);
  EXPECT_EQ(vault_rows(), 0);
  // After deletion, read, update and delete wrap the not-found error in their own action prefix,
  // while the metadata command returns it bare.
  EXPECT_EQ(error("vault_get_credential", {{"vaultId", id}}),
            "Failed to retrieve credential: Credential not found: " + id);
  EXPECT_EQ(error("vault_update_credential", {{"vaultId", id}, {"value", "x"}}),
            "Failed to update credential: Credential not found: " + id);
  EXPECT_EQ(error("vault_delete_credential", {{"vaultId", id}}),
            "Failed to delete credential: Credential not found: " + id);
  EXPECT_EQ(error("vault_get_credential_metadata", {{"vaultId", id}}),
            "Credential not found: " + id);
}

// Edge inputs for single records: null or absent metadata, corrupted metadata text, empty and
// partial id maps, and a ciphertext that does not decrypt.
TEST_F(VaultCommandsTest, EdgeValuesOfSingleCredentials) {
  sign_in();
  // Null metadata and absent metadata both store none.
  const std::string bare = store("v", "p", "bare");
  // Sends an explicit JSON null for metadata, which store() cannot do because it drops null
  // metadata.
  auto with_null =
      call("vault_store_credential",
           {{"value", "v"}, {"provider", "p"}, {"displayName", "n"}, {"metadata", nullptr}});
  ASSERT_TRUE(with_null) << with_null.error().message();
  // Both the record stored without metadata and the one stored with explicit null must report
  // null.
  for (const auto& id : {bare, parse_json(*with_null)->get<std::string>()})
    EXPECT_TRUE(ok("vault_get_credential_metadata", {{"vaultId", id}})["metadata"].is_null());

  // Metadata text that is not JSON reads as null.
  ASSERT_TRUE(
      conn().execute("UPDATE credentials_vault SET metadata = '{broken' WHERE id = ?1", {bare}));
  EXPECT_TRUE(ok("vault_get_credential_metadata", {{"vaultId", bare}})["metadata"].is_null());

  // An empty id map resolves to an empty object.
  EXPECT_EQ(ok("vault_resolve_ids", {{"vaultIds", Json::object()}}), Json::object());
  // One unknown id fails the whole call and names that id, even though the other id exists.
  EXPECT_EQ(error("vault_resolve_ids", {{"vaultIds", {{"A", bare}, {"B", "missing-id"}}}}),
            "Failed to resolve vault IDs: Credential not found: missing-id");

  // A record that does not decrypt still has its read counted.
  ASSERT_TRUE(conn().execute(
      "UPDATE credentials_vault SET encrypted_value = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' "
      "WHERE id = ?1",
      {bare}));
  // rfind with position 0 is a prefix test, leaving any detail after "Decryption failed"
  // unchecked.
  EXPECT_EQ(error("vault_get_credential", {{"vaultId", bare}})
                .rfind("Failed to retrieve credential: Decryption failed", 0),
            0u);
  // The count is 1: the failed read was counted, and the metadata reads before it were not.
  EXPECT_EQ(ok("vault_get_credential_metadata", {{"vaultId", bare}})["useCount"], 1);
}

// usedInDesks is derived from the server rows' env and header credential maps, joined to desk
// names.
TEST_F(VaultCommandsTest, MetadataNamesTheDesksThatUseARecord) {
  sign_in();
  const std::string env_id = store("v", "srv", "env");
  const std::string header_id = store("h", "srv", "header");
  add_desk("desk-a", "Sales");
  add_desk("desk-b", "Research");
  add_desk("desk-c", "Sales");  // same name as desk-a: listed once
  add_desk("desk-d", "Idle");
  const std::string env_map = R"({"TOKEN":")" + env_id + R"("})";
  add_server("desk-a", "one", env_map);
  add_server("desk-a", "two", env_map);
  add_server("desk-b", "three", env_map);
  add_server("desk-c", "four", env_map);
  add_server("desk-d", "five", "{}", R"({"Authorization":")" + header_id + R"("})");

  Json info = ok("vault_get_credential_metadata", {{"vaultId", env_id}});
  // Three desks reference env_id through four servers, but names Sales, Research and Sales
  // collapse to two entries, so duplicates are removed by desk name, not desk id; desk-d's empty
  // env map does not count.
  EXPECT_EQ(info["usedInDesks"].size(), 2u);
  EXPECT_EQ(names_of(info["usedInDesks"]), (std::set<std::string>{"Sales", "Research"}));
  // A header secret is used as much as an environment one.
  EXPECT_EQ(ok("vault_get_credential_metadata", {{"vaultId", header_id}})["usedInDesks"],
            Json({"Idle"}));

  // The listing and the search use the same lookup.
  for (const auto& c : ok("vault_list_credentials")) {
    // The listing must report the same two-name result as the metadata command.
    if (c["id"] == env_id) {
      EXPECT_EQ(c["usedInDesks"].size(), 2u);
    }
    if (c["id"] == header_id) {
      EXPECT_EQ(c["usedInDesks"], Json({"Idle"}));
    }
  }
  // Only the header record is checked in the search, since it has a single referencing server.
  for (const auto& c : ok("vault_search_by_provider", {{"provider", "srv"}}))
    if (c["id"] == header_id) {
      EXPECT_EQ(c["usedInDesks"], Json({"Idle"}));
    }
}

// The listing orders read records ahead of unread ones, then falls back to creation time.
TEST_F(VaultCommandsTest, ListingPutsReadRecordsFirst) {
  sign_in();
  const std::string first = store("1", "p", "first");
  const std::string second = store("2", "p", "second");
  const std::string third = store("3", "p", "third");
  // Distinct creation times, oldest first.
  sql("UPDATE credentials_vault SET created_at = '2025-01-01 00:00:00' WHERE id = '" + first + "'");
  sql("UPDATE credentials_vault SET created_at = '2025-01-02 00:00:00' WHERE id = '" + second +
      "'");
  sql("UPDATE credentials_vault SET created_at = '2025-01-03 00:00:00' WHERE id = '" + third + "'");
  // Reading first sets its lastUsed, so it comes first; the unread records follow newest-created
  // first, which puts third ahead of second.
  ok("vault_get_credential", {{"vaultId", first}});

  // Three records stored, three listed.
  Json list = ok("vault_list_credentials");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], first);
  EXPECT_EQ(list[1]["id"], third);
  EXPECT_EQ(list[2]["id"], second);
}

// Term validation is checked without sign_in, so acceptance here does not depend on a user.
TEST_F(VaultCommandsTest, SearchRefusesOnlyWhatCannotBeAName) {
  const std::string invalid =
      "Provider parameter contains invalid characters. Only alphanumeric characters, spaces, "
      "dashes, and underscores are allowed.";
  struct Case {
    std::string term;
    const std::string* refusal;  // nullptr: accepted
  };
  // Builds a string by repeating a piece, used below to make multi-byte terms.
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Every statement binds the term: ordinary names are never refused, only
  // what cannot be a name.
  const Case cases[] = {
      {"a\nb", &invalid},
      {"tab\there", &invalid},
      {"del\x7f", &invalid},
      {"c1\xc2\x85", &invalid},
      {std::string(101, 'x'), &invalid},
      {std::string(100, 'x'), nullptr},
      // A hundred characters, not bytes.
      {std::string(50, 'x') + repeat("é", 50), nullptr},
      {"gpt.4", nullptr},
      {"a;b", nullptr},
      {"it's", nullptr},
      {"x\"y", nullptr},
      {"100%", nullptr},
      {"dropbox", nullptr},
      {"updates", nullptr},
      {"a--b", nullptr},
      {"re-Execute", nullptr},
      {"UNION all", nullptr},
      {"Größe", nullptr},
      {"open ai", nullptr},
      {"", nullptr},
      {"٣ digits", nullptr},
      {"under_score", nullptr},
  };
  // Refused terms must carry the exact message; accepted terms only need to succeed, and their
  // results are not checked.
  for (const auto& c : cases) {
    auto answer = call("vault_search_by_provider", {{"provider", c.term}});
    if (c.refusal) {
      // ASSERT stops the loop at the first term that was wrongly accepted, so no error is read
      // from a successful answer.
      ASSERT_FALSE(answer) << c.term;
      EXPECT_EQ(answer.error().message(), *c.refusal) << c.term;
    } else {
      EXPECT_TRUE(answer) << c.term << ": " << answer.error().message();
    }
  }
}

// Search runs against provider names, display names and the server name in metadata, ignoring
// case.
TEST_F(VaultCommandsTest, SearchMatchesProviderNamesAndServerMetadata) {
  sign_in();
  const std::string openai = store("k1", "openai", "Work key");
  const std::string hyphen = store("k2", "custom", "My Open-AI key");
  const std::string github = store("k3", "mcp_server", "Token", {{"server_name", "github"}});
  const std::string other = store("k4", "anthropic", "Claude");
  // vault_store_mcp_env answers a map from each variable name to its new id; this takes the id
  // stored for API_KEY.
  const std::string env = ok("vault_store_mcp_env", {{"envVars", {{"API_KEY", "k5"}}},
                                                     {"deskId", "desk-a"},
                                                     {"serverName", "weather"}})["API_KEY"];

  auto found = [&](const char* term) {
    return ids_of(ok("vault_search_by_provider", {{"provider", term}}));
  };
  // Matching ignores case, so this finds the lowercase provider but not the display name that has
  // a dash between the same letters.
  EXPECT_EQ(found("OpenAI"), (std::set<std::string>{openai}));
  // Blanks and dashes match any one character, so "open ai" finds "Open-AI".
  EXPECT_EQ(found("open ai"), (std::set<std::string>{hyphen}));
  // This record's provider and display name do not contain the term; it matches only through the
  // server_name in its metadata.
  EXPECT_EQ(found("github"), (std::set<std::string>{github}));
  // A record stored through vault_store_mcp_env has the server name as its provider, so the server
  // name finds it.
  EXPECT_EQ(found("weather"), (std::set<std::string>{env}));
  // An empty term matches all five records.
  EXPECT_EQ(found(""), (std::set<std::string>{openai, hyphen, github, other, env}));
  // A term that matches nothing gives an empty result, not an error.
  EXPECT_TRUE(found("nothing-like-it").empty());

  // The search lists a desk once per differently named server that uses the record.
  add_desk("desk-a", "Sales");
  // Two servers with different names on the same desk both reference env.
  add_server("desk-a", "weather", R"({"API_KEY":")" + env + R"("})");
  add_server("desk-a", "weather-2", R"({"API_KEY":")" + env + R"("})");
  Json hits = ok("vault_search_by_provider", {{"provider", "weather"}});
  // Only the env record matches the term; servers are not results themselves.
  ASSERT_EQ(hits.size(), 1u);
  // Compared as a raw array so the repeated "Sales" is visible, unlike the set-based metadata
  // checks above.
  EXPECT_EQ(hits[0]["usedInDesks"], Json({"Sales", "Sales"}));
}

// Each environment variable becomes its own vault record, described by server, variable and desk.
TEST_F(VaultCommandsTest, StoreMcpEnvMakesOneRecordPerVariable) {
  sign_in();
  // An empty variable map is accepted and answers an empty id map.
  EXPECT_EQ(ok("vault_store_mcp_env",
               {{"envVars", Json::object()}, {"deskId", "desk-a"}, {"serverName", "s"}}),
            Json::object());
  Json ids =
      ok("vault_store_mcp_env",
         {{"envVars", {{"A", "1"}, {"B", "2"}}}, {"deskId", "desk-a"}, {"serverName", "github"}});
  // Two variables give two ids, keyed by variable name.
  ASSERT_EQ(ids.size(), 2u);
  Json info = ok("vault_get_credential_metadata", {{"vaultId", ids["A"]}});
  EXPECT_EQ(info["provider"], "github");
  // Display name is "<server> - <variable> (<desk>)", for example "github - A (desk-a)".
  EXPECT_EQ(info["displayName"], "github - A (desk-a)");
  EXPECT_EQ(info["metadata"],
            Json({{"desk_id", "desk-a"}, {"env_var_name", "A"}, {"server_name", "github"}}));
  // Each variable's value is kept under its own id.
  EXPECT_EQ(ok("vault_get_credential", {{"vaultId", ids["B"]}}), "2");
}

// Cleanup keeps ids referenced from server env maps, server header maps and app settings, and
// deletes every other record.
TEST_F(VaultCommandsTest, CleanupKeepsEveryReferencedRecordAndRemovesTheRest) {
  sign_in();
  // With an empty table, nothing is removed and the answer is 0.
  EXPECT_EQ(ok("vault_cleanup_orphaned"), 0);

  const std::string env_id = store("e", "srv", "env");
  const std::string header_id = store("h", "srv", "header");
  const std::string key_id = store("k", "openai", "key");
  const std::string orphan1 = store("o1", "p", "orphan");
  const std::string orphan2 = store("o2", "p", "orphan");
  add_desk("desk-a", "Sales");
  add_server("desk-a", "s", R"({"TOKEN":")" + env_id + R"("})",
             R"({"Authorization":")" + header_id + R"("})");
  // A server whose maps are both SQL NULL counts as referencing nothing, not as unreadable.
  add_server("desk-a", "null-maps", "{}");
  sql("UPDATE mcp_servers SET credential_vault_ids = NULL, headers_vault_ids = NULL "
      "WHERE name = 'null-maps'");
  // A record referenced only from an app setting must also survive.
  ASSERT_TRUE(conn().execute(
      "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('openai_api_key_vault_id', ?1)",
      {key_id}));

  testkit::LogCapture logs;
  // The answer is the number removed: the two orphans, each logged with its id.
  EXPECT_EQ(ok("vault_cleanup_orphaned"), 2);
  EXPECT_EQ(vault_ids(), (std::set<std::string>{env_id, header_id, key_id}));
  EXPECT_TRUE(logs.contains("🧹 [Vault] Cleaned up orphaned entry: " + orphan1));
  EXPECT_TRUE(logs.contains("🧹 [Vault] Cleaned up orphaned entry: " + orphan2));
  // A second run finds nothing left to remove.
  EXPECT_EQ(ok("vault_cleanup_orphaned"), 0);
}

// Cleanup is all or nothing: one unreadable server map makes it fail before deleting anything.
TEST_F(VaultCommandsTest, CleanupRemovesNothingWhenAServerMapIsUnreadable) {
  sign_in();
  const std::string orphan = store("o", "p", "orphan");
  add_desk("desk-a", "Sales");
  // Three unreadable shapes: text that is not JSON, an object with a non-string value, and an
  // array instead of an object.
  const struct {
    const char* env_ids;
    const char* header_ids;
  } broken[] = {{"{not json", "{}"}, {"{}", R"({"X": 5})"}, {"[1,2]", "{}"}};
  for (const auto& b : broken) {
    // Clears the previous iteration's server, so exactly one bad server exists per case.
    sql("DELETE FROM mcp_servers");
    add_server("desk-a", "bad", b.env_ids, b.header_ids);
    // The error must name the server, "(bad)" here, and state that nothing was removed.
    std::string text = error("vault_cleanup_orphaned");
    EXPECT_EQ(text.rfind("Failed to cleanup: the credential ids of tool server ", 0), 0u) << text;
    EXPECT_NE(text.find("(bad)"), std::string::npos) << text;
    EXPECT_NE(text.find("nothing was removed"), std::string::npos) << text;
    // The orphan survives every failed run.
    EXPECT_EQ(vault_ids(), (std::set<std::string>{orphan}));
  }
}

}  // namespace
}  // namespace tandemix::commands
