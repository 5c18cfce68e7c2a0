/*
 * Exercises the MCP layer's JSON record reading and writing, transport-type text parsing, frame
 * parsing, server-sent event stream reading and secret masking with GoogleTest. Most tests build
 * input with the local parse helper, pass it to read_json or a *_from_protocol converter, and
 * compare either the exact error message or the compact dump of write_json. The event stream tests
 * replay each stream at every chunk size to show the reader's output does not depend on how input
 * is split. The masking tests cover SecretMask over a server's own values and mask_argument over
 * command-line arguments.
 */
#include "mcp/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/frames.hpp"
#include "mcp/transport.hpp"

namespace tandemix::mcp {
namespace {

// Records a non-fatal failure naming the bad text and returns a default Json, so a typo in test
// input shows up as its own failure instead of crashing the test.
Json parse(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Each case either must be accepted (empty error) or rejected with exactly the given message, so
// any change to the reader's wording breaks these cases.
TEST(ServerConfigReading, Table) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // The four members besides transport_type that most object cases share, letting each case vary
  // only the transport and any extras.
  const std::string base = R"("name":"s","args":[],"env":{},"headers":{})";
  // The cases show that transport_type may be a bare string or a one-key map, that variant names
  // are case-sensitive, that unknown keys such as description are ignored, that env and headers
  // must be present maps, and that an array form is read positionally and needs all 8 elements.
  const std::vector<Case> cases = {
      {"{" + base + R"(,"transport_type":"Stdio"})", ""},
      {"{" + base + R"(,"transport_type":{"HttpStreamable":null}})", ""},
      {"{" + base + R"(,"transport_type":"Stdio","command":null,"description":"extra"})", ""},
      {"{" + base + R"(,"transport_type":"stdio"})",
       "unknown variant `stdio`, expected one of `Stdio`, `HttpStreamable`"},
      {"{" + base + R"(,"transport_type":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"name":"s","transport_type":"HttpStreamable","args":[],"headers":{}})",
       "missing field `env`"},
      {R"({"name":"s","transport_type":"Stdio","args":[],"env":null,"headers":{}})",
       "invalid type: null, expected a map"},
      {R"({"name":"s","transport_type":"Stdio","args":[],"env":{},"headers":null})",
       "invalid type: null, expected a map"},
      {R"({"transport_type":"Stdio","args":[],"env":{},"headers":{}})", "missing field `name`"},
      // Members are met in ascending key order: "args" before "name".
      {R"({"name":5,"transport_type":"Stdio","args":"x","env":{},"headers":{}})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"name":"s","transport_type":"Stdio","args":[1],"env":{},"headers":{}})",
       "invalid type: integer `1`, expected a string"},
      {R"(["s","Stdio",null,[],{},null,null,{}])", ""},
      {R"(["s","Stdio",null,[],{},null,null])",
       "invalid length 7, expected struct MCPServerConfig with 8 elements"},
  };
  // ASSERT_FALSE returns from the whole test, so the first case that is unexpectedly accepted ends
  // the table before error() is read on a success.
  for (const auto& c : cases) {
    auto config = read_json<MCPServerConfig>(parse(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(config) << c.json << ": " << config.error().message();
    } else {
      ASSERT_FALSE(config) << c.json;
      EXPECT_EQ(config.error().message(), c.error) << c.json;
    }
  }
}

// Both names are kept in the text, and the reader is expected to keep the later one. An explicit
// null (url) and a missing member (command, working_dir) both read as nullopt.
TEST(ServerConfigReading, LastOfARepeatedKeyCountsAndOptionalsMayBeAbsent) {
  auto config = read_json<MCPServerConfig>(
      parse(R"({"name":"first","name":"second","transport_type":"Stdio","args":["a","b"],)"
            R"("env":{"K":"V"},"headers":{},"url":null})"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->name, "second");
  EXPECT_EQ(config->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config->env.at("K"), "V");
  EXPECT_EQ(config->command, std::nullopt);
  EXPECT_EQ(config->url, std::nullopt);
  EXPECT_EQ(config->working_dir, std::nullopt);
}

// Only the exact lowercase database texts map to a type; the record spelling, a leading space and
// the empty string all fail, with the text appended to the message.
TEST(TransportTypeText, ExactDatabaseTextsOnly) {
  EXPECT_EQ(transport_type_from_db("stdio"), TransportType::kStdio);
  EXPECT_EQ(transport_type_from_db("http-streamable"), TransportType::kHttpStreamable);
  for (std::string text : {"Stdio", " stdio", "http", ""}) {
    auto type = transport_type_from_db(text);
    ASSERT_FALSE(type) << text;
    EXPECT_EQ(type.error().message(), "Invalid transport type: " + text);
  }
}

// write_json emits keys in the record's declared order, not sorted, and writes absent optionals as
// null. The stored server uses camelCase keys and a numeric id, while the event and state records
// use snake_case keys and the id as text.
TEST(RecordWriting, EveryKeyInOrderWithNullsForAbsentValues) {
  MCPServer server;
  server.id = ServerId(7);
  server.desk_id = "desk-1";
  server.name = "files";
  server.transport_type = "stdio";
  server.created_at = server.updated_at = "2026-01-01 00:00:00";
  // An empty command is written as "" rather than null, so empty and absent stay distinct.
  server.command = "";
  EXPECT_EQ(write_json(server).dump(),
            R"({"id":7,"deskId":"desk-1","name":"files","transportType":"stdio","isActive":true,)"
            R"("createdAt":"2026-01-01 00:00:00","updatedAt":"2026-01-01 00:00:00","command":"",)"
            R"("args":[],"env":{},"workingDir":null,"url":null,"headers":{}})");

  MCPStatusEvent event;
  event.desk_id = "desk-1";
  event.server_id = ServerId(3);
  event.server_name = "files";
  event.status = ConnectionStatus::kConnecting;
  EXPECT_EQ(write_json(event).dump(),
            R"({"desk_id":"desk-1","server_id":"3","server_name":"files","status":"Connecting",)"
            R"("tools":null,"resources":null,"prompts":null,"error":null,"failure":null})");

  ServerConnectionState failed;
  failed.server_id = ServerId(3);
  failed.status = ConnectionStatus::kError;
  failed.error = "boom";
  EXPECT_EQ(
      write_json(failed).dump(),
      R"({"server_id":"3","status":"Error","error":"boom","capabilities":null,"failure":null})");
  // Capabilities that are set but default write three empty arrays, unlike the null written when
  // they are absent.
  ServerConnectionState connected;
  connected.server_id = ServerId(4);
  connected.status = ConnectionStatus::kConnected;
  connected.capabilities = MCPCapabilities{};
  EXPECT_EQ(write_json(connected).dump(),
            R"({"server_id":"4","status":"Connected","error":null,)"
            R"("capabilities":{"tools":[],"resources":[],"prompts":[]},"failure":null})");

  // Aggregate order is connected, then the tool, resource and prompt counts.
  EXPECT_EQ(write_json(ConnectionInfo{true, 3, 1, 0}).dump(),
            R"({"connected":true,"tools_count":3,"resources_count":1,"prompts_count":0})");
}

// The converters keep only the fields their records declare. Title and annotations on the tool and
// size on the resource vanish, and missing descriptions and mimeType come back as null.
TEST(ProtocolConversion, KeepsWhatTheRecordsCarryAndDropsTheRest) {
  auto tool = tool_from_protocol(parse(
      R"({"name":"t","title":"T","inputSchema":{"type":"object","properties":{"b":{},"a":{}}},)"
      R"("annotations":{"readOnlyHint":true}})"));
  NamespacedTool entry{tool.name, tool.name, ServerId(1), tool};
  // The nested inputSchema comes out with its keys sorted ("a" before "b", "properties" before
  // "type"), while the record's own keys keep declared order.
  EXPECT_EQ(write_json(entry).dump(),
            R"({"original_name":"t","namespaced_name":"t","server_id":"1","tool":{"name":"t",)"
            R"("description":null,"inputSchema":{"properties":{"a":{},"b":{}},"type":"object"}}})");

  auto resource =
      resource_from_protocol(parse(R"({"name":"r","uri":"file:///x","size":5,"description":"d"})"));
  EXPECT_EQ(write_json(resource).dump(),
            R"({"name":"r","description":"d","uri":"file:///x","mimeType":null})");

  // A prompt without arguments gets an empty list, and an argument without required is written as
  // false.
  auto prompt = prompt_from_protocol(parse(R"({"name":"p"})"));
  EXPECT_EQ(write_json(prompt).dump(), R"({"name":"p","description":null,"arguments":[]})");
  auto with_args = prompt_from_protocol(
      parse(R"({"name":"p","arguments":[{"name":"a"},{"name":"b","required":true}]})"));
  EXPECT_EQ(write_json(with_args.arguments).dump(),
            R"([{"name":"a","description":null,"required":false},)"
            R"({"name":"b","description":null,"required":true}])");
}

// Both wire forms of the id in records: text in the registry records, a
// number in the stored server; a record field reads the form it writes.
TEST(ServerId, RecordFieldsKeepTheirWireForm) {
  NamespacedTool entry{"t", "t", ServerId(12), MCPTool{"t", std::nullopt, Json::object()}};
  const Json written = write_json(entry);
  EXPECT_EQ(written["server_id"], "12");
  auto back = read_json<NamespacedTool>(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->server_id, ServerId(12));
  Json numeric = written;
  numeric["server_id"] = 12;
  ASSERT_FALSE(read_json<NamespacedTool>(numeric));
  EXPECT_EQ(read_json<NamespacedTool>(numeric).error().message(),
            "invalid type: integer `12`, expected a string");
  // A leading zero is rejected with the id reader's own message, separate from the type error a
  // number gets.
  Json other = written;
  other["server_id"] = "012";
  EXPECT_EQ(read_json<NamespacedTool>(other).error().message(), "Invalid server id: 012");

  // Read on its own, ServerId takes the numeric form and rejects text.
  EXPECT_EQ(read_json<ServerId>(Json(7))->value(), 7);
  EXPECT_EQ(read_json<ServerId>(Json("7")).error().message(),
            "invalid type: string \"7\", expected i64");
}

TEST(Frames, ParsingIsBoundedAndLogTextIsSafe) {
  // 256 levels of nesting is accepted, one more is not. Brackets inside a string do not count, and
  // both a truncated value and a second top-level value fail.
  EXPECT_TRUE(parse_frame(std::string(256, '[') + std::string(256, ']')));
  auto deep = parse_frame(std::string(257, '[') + std::string(257, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "Message nested deeper than 256 levels");
  EXPECT_TRUE(parse_frame(R"({"s":"[[[[ not nesting ]]]"})"));
  EXPECT_FALSE(parse_frame("{\"a\":"));
  EXPECT_FALSE(parse_frame("{} {}"));

  // The control character, newline and invalid byte are each written as escapes. Past max_bytes
  // the text is cut and an ellipsis appended.
  EXPECT_EQ(bounded_text("a\x1b[31mb\n", 100), "a\\u{1b}[31mb\\n");
  EXPECT_EQ(bounded_text("ok\xff", 100), "ok\\xff");
  EXPECT_EQ(bounded_text("abcdef", 3), "abc…");
  // Never cut inside a character.
  EXPECT_EQ(bounded_text("ab\xc3\xa9", 3), "ab\xc3\xa9");
}

TEST(EventStream, EventsDoNotDependOnWhereChunksAreCut) {
  struct Case {
    std::string stream;
    std::vector<std::string> events;
  };
  // The last two cases show that a field without a colon yields an event with empty data, and that
  // blank lines or a retry-only block deliver nothing.
  const Case cases[] = {
      {"data: {\"a\":1}\n\n", {"{\"a\":1}"}},
      // Comments, other event types and CRLF line ends.
      {": keep-alive\r\nevent: ping\r\ndata: no\r\n\r\nevent: message\r\ndata: yes\r\n\r\n",
       {"yes"}},
      // Data lines join with a newline; no space after the colon is fine.
      {"data:a\ndata: b\n\n", {"a\nb"}},
      // A field without a colon, and a last event without its blank line.
      {"data\n\nid: 7\ndata: last", {"", "last"}},
      {"\n\nretry: 10\n\n", {}},
  };
  for (const auto& c : cases) {
    // A fresh reader per chunk size from 1 byte to the whole stream. finish() must be called to
    // deliver a final event that has no blank line after it.
    for (size_t chunk = 1; chunk <= c.stream.size(); ++chunk) {
      std::vector<std::string> seen;
      EventStreamReader reader([&](std::string_view data) { seen.emplace_back(data); }, 1024);
      for (size_t at = 0; at < c.stream.size(); at += chunk)
        ASSERT_TRUE(reader.feed(std::string_view(c.stream).substr(at, chunk)));
      reader.finish();
      EXPECT_EQ(seen, c.events) << c.stream << " in chunks of " << chunk;
    }
  }
}

TEST(EventStream, TheLastIdAndRetryAreKeptForResuming) {
  EventStreamReader reader([](std::string_view) {}, 1024);
  EXPECT_EQ(reader.last_event_id(), "");
  EXPECT_FALSE(reader.retry());
  // "retry: soon" is not a number, so the earlier 250 stays in force, while the id from the second
  // event replaces "a".
  ASSERT_TRUE(reader.feed("id: a\nretry: 250\n\ndata: x\nid: b\nretry: soon\n\n"));
  EXPECT_EQ(reader.last_event_id(), "b");
  EXPECT_EQ(reader.retry(), std::chrono::milliseconds(250));
  // The explicit length keeps the embedded NUL. An id holding NUL is ignored, so "b" remains.
  ASSERT_TRUE(reader.feed(std::string("id: c\0d\n\n", 9)));
  EXPECT_EQ(reader.last_event_id(), "b");
}

TEST(EventStream, ALineOrAnEventPastTheLimitEndsTheStream) {
  std::vector<std::string> seen;
  // A limit of 8 bytes. The first event fits and is delivered, while the 9-byte value that follows
  // makes feed fail.
  EventStreamReader reader([&](std::string_view data) { seen.emplace_back(data); }, 8);
  EXPECT_TRUE(reader.feed("data: 1\n\n"));
  EXPECT_FALSE(reader.feed("data: 123456789\n"));
  EventStreamReader joined([&](std::string_view data) { seen.emplace_back(data); }, 8);
  EXPECT_TRUE(joined.feed("data:123\ndata:123\n"));  // "123\n123": 7 bytes
  // A third line would grow the joined data to "123\n123\n123", 11 bytes, past the limit. No
  // partial event is delivered, so only "1" is ever seen.
  EXPECT_FALSE(joined.feed("data:123\n"));
  EXPECT_EQ(seen, std::vector<std::string>{"1"});
}

// A server's own values are masked in its logged output: long ones
// anywhere, short ones where they stand alone, tiny ones nowhere; a value
// that starts before the cut is masked whole, and the rest is bounded and
// escaped as bounded_text does.
TEST(Masking, TheServersOwnValuesInItsOutput) {
  const std::string token = "ghp_0123456789abcdefghij";
  // The values cover lengths from one byte to the longest, so each masking tier in the cases below
  // has examples.
  const SecretMask mask({token, "4321", "true", "1", "on", "sk-secret-value", "secret"});
  EXPECT_EQ(mask.longest(), token.size());
  struct Case {
    std::string text;
    size_t max_bytes;
    std::string expected;
  };
  // "4321", "true" and "secret" are masked only where they stand alone, not inside 43210, trueish
  // or secrets, while "1" and "on" are never masked. Adjacent long values each become "***". In
  // the cut cases the whole value becomes "***" before bounding, so at most part of the mask,
  // never part of the value, shows before the ellipsis.
  const std::vector<Case> cases = {
      {"token=" + token + "&x", 200, "token=***&x"},
      {token + token, 200, "******"},
      {"pin 4321, port 43210, v4321", 200, "pin ***, port 43210, v4321"},
      {"debug=true trueish 1 on 10", 200, "debug=*** trueish 1 on 10"},
      {"key sk-secret-value.", 200, "key ***."},
      {"secrets secret", 200, "secrets ***"},
      {"abc " + token, 6, "abc **…"},
      {"abcdef " + token, 8, "abcdef *…"},
      {"line\n" + token + "\x1b", 200, "line\\n***\\u{1b}"},
      {"nothing here", 4, "noth…"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.bounded(c.text, c.max_bytes), c.expected) << c.text;
  // With no values, bounded only bounds and escapes.
  EXPECT_EQ(SecretMask().bounded("a " + token, 200), "a " + token);

  MCPServerConfig config;
  config.env = {{"A", "env-value"}};
  config.headers = {{"Authorization", "Bearer header-value"}};
  // Environment values and header values from the config become mask values. The expected output
  // shows the whole header text, including its prefix, replaced.
  EXPECT_EQ(SecretMask(transport::launch_secrets(config))
                .bounded("env-value and Bearer header-value", 200),
            "*** and ***");
}

TEST(Masking, SecretsInArgumentsAreHidden) {
  // Userinfo is replaced whole and every query value is masked, even x=1, while host, port, path
  // and fragment are kept.
  EXPECT_EQ(mask_argument("https://user:pw@example.com:8443/mcp?key=abc&x=1#top"),
            "https://***@example.com:8443/mcp?key=***&x=***#top");
  EXPECT_EQ(mask_argument("http://127.0.0.1:3001/mcp"), "http://127.0.0.1:3001/mcp");
  // Both assignment forms shown have the text after "=" masked. Scoped package names and plain
  // paths pass through unchanged.
  EXPECT_EQ(mask_argument("--api-key=sk-123"), "--api-key=***");
  EXPECT_EQ(mask_argument("TOKEN=abc"), "TOKEN=***");
  EXPECT_EQ(mask_argument("@scope/pkg"), "@scope/pkg");
  EXPECT_EQ(mask_argument("/path/to/server.js"), "/path/to/server.js");
  EXPECT_EQ(mask_argument("https://h/x?token=abc"), "https://h/x?token=***");
}

}  // namespace
}  // namespace tandemix::mcp
