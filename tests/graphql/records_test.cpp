// The GraphQL wire records: documents, request bodies, the answer readers and
// the catalogue's free-JSON normalisation.
#include "graphql/records.hpp"

#include <gtest/gtest.h>

#include "graphql/auth_client.hpp"
#include "graphql/documents.hpp"
#include "graphql/global_servers.hpp"
#include "graphql/text.hpp"

namespace tandemix::graphql {
namespace {

// Each document is pinned by exact length, a leading newline with twelve spaces, a trailing
// newline with eight, and no tabs or carriage returns, so any edit to its whitespace fails here.
TEST(GraphQLDocuments, HaveTheirExactLayout) {
  EXPECT_EQ(kDesktopLoginDocument.size(), 615u);
  EXPECT_EQ(kDesktopGoogleLoginDocument.size(), 524u);
  EXPECT_EQ(kGetGlobalServersDocument.size(), 712u);
  for (auto doc : {kDesktopLoginDocument, kDesktopGoogleLoginDocument, kGetGlobalServersDocument}) {
    EXPECT_EQ(doc.substr(0, 13), "\n            ");
    EXPECT_EQ(doc.substr(doc.size() - 9), "\n        ");
    EXPECT_EQ(doc.find('\t'), std::string_view::npos);
    EXPECT_EQ(doc.find('\r'), std::string_view::npos);
  }
}

// The body is compared byte for byte: "query" comes before "variables", nothing is spaced, and the
// document is embedded as a dumped JSON string, so its newlines are escaped.
TEST(GraphQLRequestBody, IsCompactWithQueryThenVariables) {
  Json variables = Json::object();
  variables["email"] = "a@b.c";
  variables["password"] = "p\"w";
  std::string body = request_body(kDesktopLoginDocument, variables);
  std::string query = Json(std::string(kDesktopLoginDocument)).dump();
  EXPECT_EQ(body, "{\"query\":" + query +
                      ",\"variables\":{\"email\":\"a@b.c\",\"password\":\"p\\\"w\"}}");
  // Even with no variables the body still ends with an empty "variables" object.
  std::string catalogue = request_body(kGetGlobalServersDocument, Json::object());
  EXPECT_TRUE(catalogue.ends_with(",\"variables\":{}}")) << catalogue;
}

// Errors are joined with ", " inside brackets, each as GraphQLError { message: "..." }; an empty
// list yields "[]".
TEST(GraphQLErrors, DebugListEscapesLikeTheBackendLogs) {
  EXPECT_EQ(debug_error_list({}), "[]");
  EXPECT_EQ(debug_error_list({{"Bad"}, {"x"}}),
            "[GraphQLError { message: \"Bad\" }, GraphQLError { message: \"x\" }]");
  // The explicit length of 13 keeps the embedded NUL, which is written as \0. Quote, backslash,
  // newline, carriage return and tab get short escapes.
  EXPECT_EQ(debug_error_list({{std::string("q\"b\\n\nr\rt\tz\0e", 13)}}),
            "[GraphQLError { message: \"q\\\"b\\\\n\\nr\\rt\\tz\\0e\" }]");
  // A control character, a format character (ZWJ) and a combining mark.
  EXPECT_EQ(debug_quote("a\x01"
                        "b\xE2\x80\x8D"
                        "c\xCC\x81"),
            "\"a\\u{1}b\\u{200d}c\\u{301}\"");
  EXPECT_EQ(debug_quote("h\xC3\xA9 \xE2\x9C\x93"), "\"h\xC3\xA9 \xE2\x9C\x93\"");
}

TEST(AuthPayloadReader, AcceptsOptionalsAndRejectsWrongTypes) {
  // parse_json(...).value() assumes every text given here is valid JSON, so a failure below comes
  // from the reader.
  auto read = [](const char* text) { return read_json<AuthPayload>(parse_json(text).value()); };
  auto ok =
      read(R"({"jwt":"t","user":{"id":"1","email":"e","role":"r","organization":null,"extra":1}})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->user.first_name);
  EXPECT_FALSE(ok->user.organization);
  // A positional array form is accepted too. Here the user's third slot holds the first name, its
  // fifth the role and its sixth the organization, whose second entry is the name.
  auto array_form = read(R"(["t", ["1", "e", "F", null, "r", ["o", "Org"]]])");
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_EQ(array_form->user.first_name, "F");
  EXPECT_EQ(array_form->user.organization->name, "Org");

  // These are rejected in turn: a numeric id, a missing role, a repeated "jwt" key, and a user
  // array with only five entries.
  EXPECT_FALSE(read(R"({"jwt":"t","user":{"id":1,"email":"e","role":"r"}})"));
  EXPECT_FALSE(read(R"({"jwt":"t","user":{"id":"1","email":"e"}})"));
  EXPECT_FALSE(read(R"({"jwt":"t","jwt":"u","user":{"id":"1","email":"e","role":"r"}})"));
  EXPECT_FALSE(read(R"(["t", ["1", "e", null, null, "r"]])"));
}

// Builds a complete, valid server and applies each top-level override. The string "<absent>"
// deletes the key instead, so tests can tell a missing field from a null one.
Json server_json(const char* overrides_json) {
  Json server = parse_json(R"({
    "id":"s1","name":"Files","description":"d","category":"c","status":"active","projectId":"p",
    "organizationId":"o","createdBy":"u","createdAt":"2024-01-01","updatedAt":"2024-01-02",
    "npmPackageName":"@x/files","npmVersion":"1.0.0","templateId":"t",
    "toolsInfo":{"count":2,"summary":"s","list":["a","b"]},"config":{"b":1,"a":2}})")
                    .value();
  Json overrides = parse_json(overrides_json).value();
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (it.value().is_string() && it.value() == "<absent>")
      server.erase(it.key());
    else
      server[it.key()] = it.value();
  }
  return server;
}

// The expected key order is not alphabetical, so written objects keep the reader's field order.
// Optional fields that are absent are still written, as null.
TEST(GlobalServerReader, WritesEveryKeyInOrderWithNullsAndSortedConfig) {
  auto server = read_json<GlobalServer>(server_json("{}"));
  ASSERT_TRUE(server) << server.error().message();
  Json written = write_json(*server);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id",         "name",           "description",    "category",
                      "status",     "projectId",      "organizationId", "createdBy",
                      "createdAt",  "updatedAt",      "npmPackageName", "npmVersion",
                      "templateId", "toolsInfo",      "config",         "useCases",
                      "tags",       "serverCategory", "brandFetch",     "tandemixMetadata"}));
  // Config was given as {"b":1,"a":2} and comes back with its keys sorted.
  EXPECT_EQ(dump_json(written["config"]).value(), R"({"a":2,"b":1})");
  EXPECT_TRUE(written["useCases"].is_null());
  EXPECT_TRUE(written["tandemixMetadata"].is_null());
}

// In free JSON, keys are sorted at every depth, including inside arrays, and a repeated key keeps
// its last value. Numbers are written as doubles: 1e3 becomes 1000.0, and a 30-digit integer
// becomes 1.2345678901234568e+29. tandemixMetadata is a typed record, so its missing fields appear
// as null in fixed order, while its credentialDocs is sorted free JSON.
TEST(GlobalServerReader, NormalisesFreeJson) {
  auto server = read_json<GlobalServer>(server_json(
      R"({"config":{"z":{"y":1e3,"x":[{"b":1,"a":2}]},"k":1,"k":2,"big":123456789012345678901234567890},
          "tandemixMetadata":{"credentialDocs":{"b":true,"a":null},"version":"2"}})"));
  ASSERT_TRUE(server) << server.error().message();
  Json written = write_json(*server);
  EXPECT_EQ(dump_json(written["config"]).value(),
            R"({"big":1.2345678901234568e+29,"k":2,"z":{"x":[{"a":2,"b":1}],"y":1000.0}})");
  EXPECT_EQ(dump_json(written["tandemixMetadata"]).value(),
            R"({"credentialDocs":{"a":null,"b":true},"lastUpdated":null,"authMethod":null,)"
            R"("transportMethod":null,"version":"2","provider":null})");
}

// A null config is accepted and written back as null, but leaving the key out fails the read.
TEST(GlobalServerReader, ConfigIsRequiredButMayBeNull) {
  auto with_null = read_json<GlobalServer>(server_json(R"({"config":null})"));
  ASSERT_TRUE(with_null) << with_null.error().message();
  EXPECT_TRUE(write_json(*with_null)["config"].is_null());
  EXPECT_FALSE(read_json<GlobalServer>(server_json(R"({"config":"<absent>"})")));
}

// The count must be an integer written without a fraction or exponent and must fit in a 32-bit
// int. 3.0 and 1e2 fail although whole-valued, 2147483648 is one past the maximum, and
// -2147483648, the minimum, passes.
TEST(GlobalServerReader, ToolCountMustBeA32BitInteger) {
  for (const char* count : {"3.5", "\"3\"", "3.0", "2147483648", "1e2"}) {
    std::string overrides =
        std::string(R"({"toolsInfo":{"count":)") + count + R"(,"summary":"s","list":[]}})";
    EXPECT_FALSE(read_json<GlobalServer>(server_json(overrides.c_str()))) << count;
  }
  EXPECT_TRUE(read_json<GlobalServer>(
      server_json(R"({"toolsInfo":{"count":-2147483648,"summary":"s","list":[]}})")));
}

// An ISO-8859-1 byte becomes two UTF-8 bytes. With no charset the body is read as UTF-8, so the
// invalid byte becomes a three-byte replacement sequence. A quoted charset value is honoured.
TEST(BodyText, DecodesByDeclaredCharset) {
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text("ok \xC3\xA9", "application/json; charset=\"utf-8\""), "ok \xC3\xA9");
  // The index is the byte offset where the bad sequence starts. For "ab\xC3" that is 2: the lead
  // byte expects more bytes, but the text ends there.
  EXPECT_EQ(utf8_error("ab\xC3"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(utf8_error("a\xFF"
                       "b"),
            "invalid utf-8 sequence of 1 bytes from index 1");
  // A well-formed three-byte sequence yields no error.
  EXPECT_FALSE(utf8_error("\xE2\x9C\x93"));
}

}  // namespace
}  // namespace tandemix::graphql
