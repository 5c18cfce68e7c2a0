// The user prompts built from a JSON context alone: exact texts, defaults,
// lookups that treat a member of the wrong type as missing, and errors.
#include "magic/prompts.hpp"

#include <gtest/gtest.h>

namespace tandemix::magic {
namespace {

using nlohmann::json;

// The database path does not exist. Cases built with this helper pass only if their operation
// builds its text from the context alone. On failure it records the error and returns an empty
// string, so the text comparison fails too.
std::string prompt(std::string_view operation, const json& context) {
  auto built = build_prompt(operation, context, "/nonexistent/unused.db");
  EXPECT_TRUE(built) << built.error().message();
  return built ? *built : std::string();
}

// max_length is taken as text so a case can expect the full unsigned 64-bit maximum exactly as
// printed.
std::string title(std::string_view max_length, std::string_view conversation) {
  return "Generate a title for this conversation. Maximum length: " + std::string(max_length) +
         " characters.\n\nConversation:\n" + std::string(conversation) +
         "\n\nGenerate a concise, descriptive title that captures the main topic or purpose of "
         "this conversation.";
}

TEST(MagicPrompts, TitlePrompt) {
  // Twelve messages, of which only m1 to m10 appear: entries past the tenth are dropped.
  json twelve = json::array();
  for (int i = 1; i <= 12; ++i)
    twelve.push_back({{"role", "user"}, {"content", "m" + std::to_string(i)}});
  // Without content, the first entry is skipped instead of shown. The cap still counts it, so m2
  // to m10 give nine lines, not ten.
  json first_broken = twelve;
  first_broken[0].erase("content");

  // A missing or non-array "messages" gives the no-context line, while an empty array gives an
  // empty conversation. "maxLength" is used only when it is an unsigned integer; the text "30", -3
  // and 2.5 all fall back to 50. A context that is not an object is treated as having no members.
  const std::pair<json, std::string> cases[] = {
      {json::object(), title("50", "No conversation context available")},
      {{{"messages", json::array()}}, title("50", "")},
      {{{"messages", "not a list"}, {"maxLength", 80}},
       title("80", "No conversation context available")},
      {{{"messages", twelve}},
       title("50",
             "user: m1\nuser: m2\nuser: m3\nuser: m4\nuser: m5\nuser: m6\nuser: m7\nuser: "
             "m8\nuser: m9\nuser: m10")},
      {{{"messages", first_broken}},
       title("50",
             "user: m2\nuser: m3\nuser: m4\nuser: m5\nuser: m6\nuser: m7\nuser: m8\nuser: "
             "m9\nuser: m10")},
      {{{"maxLength", "30"}}, title("50", "No conversation context available")},
      {{{"maxLength", -3}}, title("50", "No conversation context available")},
      {{{"maxLength", 2.5}}, title("50", "No conversation context available")},
      {{{"maxLength", 18446744073709551615ull}},
       title("18446744073709551615", "No conversation context available")},
      {json::array({1, 2}), title("50", "No conversation context available")},
  };
  for (const auto& [context, expected] : cases) {
    SCOPED_TRACE(context.dump());
    EXPECT_EQ(prompt("ConversationTitle", context), expected);
  }
}

// Expected conversion text. The options are always printed, as an indented dump or "{}" when
// absent.
std::string conversion(std::string_view name, std::string_view instruction, std::string_view data,
                       std::string_view options) {
  return "Convert the following data to " + std::string(name) + " format.\n\n" +
         std::string(instruction) + "\n\nData to convert:\n" + std::string(data) +
         "\n\nAdditional options:\n" + std::string(options) +
         "\n\nReturn ONLY the converted data in the exact format requested, with no additional "
         "explanation or markdown code blocks.";
}

TEST(MagicPrompts, ConversionPrompt) {
  // The data is dumped with a two-space indent and sorted keys, so "a" is printed before "b" even
  // though it was parsed second.
  const json data = json::parse(R"({"b": 1, "a": [true, null]})");
  const std::string data_text = "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}";
  // Only the lower-case names csv, xml, table and yaml get their own instruction. Any other string
  // gets the generic one, with the name upper-cased ("straße" becomes "STRASSE", "" stays empty).
  // A non-string format counts as missing and gives JSON. A null "data" is still present and
  // prints "null".
  const std::pair<json, std::string> cases[] = {
      {{{"data", data}},
       conversion("JSON", "Output clean, properly formatted JSON.", data_text, "{}")},
      {{{"data", nullptr}, {"format", "csv"}, {"options", {{"delimiter", ";"}}}},
       conversion("CSV",
                  "Convert to CSV format with headers. Use comma as delimiter, quote fields "
                  "containing commas or newlines.",
                  "null", "{\n  \"delimiter\": \";\"\n}")},
      {{{"data", 1}, {"format", "xml"}},
       conversion("XML", "Create well-formed XML with a root element and proper nesting.", "1",
                  "{}")},
      {{{"data", 1}, {"format", "table"}},
       conversion("TABLE", "Create a markdown table with aligned columns and proper headers.", "1",
                  "{}")},
      {{{"data", 1}, {"format", "yaml"}},
       conversion("YAML",
                  "Convert to clean YAML format with proper indentation and no redundant quotes.",
                  "1", "{}")},
      {{{"data", 1}, {"format", "CSV"}},
       conversion("CSV", "Output in the requested format.", "1", "{}")},
      {{{"data", 1}, {"format", ""}}, conversion("", "Output in the requested format.", "1", "{}")},
      {{{"data", 1}, {"format", "straße"}},
       conversion("STRASSE", "Output in the requested format.", "1", "{}")},
      {{{"data", 1}, {"format", 7}},
       conversion("JSON", "Output clean, properly formatted JSON.", "1", "{}")},
  };
  for (const auto& [context, expected] : cases) {
    SCOPED_TRACE(context.dump());
    EXPECT_EQ(prompt("DataExport", context), expected);
  }
}

TEST(MagicPrompts, BugAnalysisPrompt) {
  // A server without "packageName" shows "unknown". Status is printed as given, but only the exact
  // "SUCCESS" shows the size: the lower-case "success" with an error still shows the error. A
  // missing name becomes "unknown_tool". The time in ms appears only when "executionTimeMs" is
  // given, and parameters are printed sorted or as "{}".
  const json context = {
      {"userFeedback", "Search never finishes"},
      {"userName", "Ann"},
      {"userEmail", "ann@example.com"},
      {"mcpServers", {{{"name", "search"}, {"packageName", "@acme/search"}}, {{"name", "notes"}}}},
      {"toolExecutions",
       {{{"name", "search_query"},
         {"status", "SUCCESS"},
         {"error", "ignored"},
         {"resultSizeChars", 1200},
         {"executionTimeMs", 85},
         {"parameters", {{"q", "milk"}, {"limit", 5}}}},
        {{"name", "fetch"},
         {"status", "success"},
         {"error", "rate limited"},
         {"executionTimeMs", 30000},
         {"parameters", json::object()}},
        {{"status", "FAILED"}}}}};
  EXPECT_EQ(prompt("AnalyzeBugReport", context),
            "Analyze this bug report and generate a structured analysis:\n\nUSER FEEDBACK:\n"
            "Search never finishes\n\nUSER INFORMATION:\nName: Ann\nEmail: ann@example.com\n\n"
            "MCP SERVERS CONNECTED:\n- search: @acme/search\n- notes: unknown\n\nTOOL EXECUTION "
            "HISTORY:\nTool: search_query [SUCCESS] → 1200 chars (85ms)\nParameters: {\n  "
            "\"limit\": 5,\n  \"q\": \"milk\"\n}\n\nTool: fetch [success] → Error: rate limited "
            "(30000ms)\nParameters: {}\n\nTool: unknown_tool [FAILED]\nParameters: {}\n\n"
            "Generate a comprehensive bug analysis that identifies the root cause and provides "
            "actionable solutions.");

  // With no name or email the defaults appear. An empty server list prints a fixed line, and an
  // empty history leaves just the blank lines around it.
  const json bare = {
      {"userFeedback", "x"}, {"toolExecutions", json::array()}, {"mcpServers", json::array()}};
  EXPECT_EQ(prompt("AnalyzeBugReport", bare),
            "Analyze this bug report and generate a structured analysis:\n\nUSER FEEDBACK:\nx\n\n"
            "USER INFORMATION:\nName: Unknown User\nEmail: " +
                std::string(kPlaceholderEmail) +
                "\n\nMCP SERVERS CONNECTED:\nNo MCP servers connected\n\nTOOL EXECUTION "
                "HISTORY:\n\n\nGenerate a comprehensive bug analysis that identifies the root "
                "cause and provides actionable solutions.");
}

TEST(MagicPrompts, DeskConfigurationPrompt) {
  // A tool without a description is left out of the list. "resources" is reported by array size,
  // here 3. The empty "prompts" array adds no line.
  const json context = {
      {"server", {{"name", "Notes"}, {"packageName", "@acme/notes"}, {"description", "Notes API"}}},
      {"capabilities",
       {{"tools",
         {{{"name", "list_notes"}, {"description", "Lists notes"}},
          {{"name", "no_description"}},
          {{"name", "add_note"}, {"description", "Adds a note"}}}},
        {"resources", {1, 2, 3}},
        {"prompts", json::array()}}}};
  EXPECT_EQ(prompt("WorkspaceEnrich", context),
            "Generate a complete desk configuration for an MCP server with the following "
            "details:\n\nServer Name: Notes\nPackage: @acme/notes\nDescription: Notes API\n\n"
            "Available Tools:\n- list_notes: Lists notes\n- add_note: Adds a note\n\n"
            "Resources Available: 3 resources\n\nBased on these capabilities, generate an "
            "appropriate desk configuration.");

  // A server that is not an object gives "Unknown Server" and empty package and description lines.
  // Missing resources add no line, and a one-element prompts array gives "1 prompts".
  EXPECT_EQ(
      prompt("WorkspaceEnrich", {{"server", "just text"},
                                 {"capabilities", {{"tools", json::array()}, {"prompts", {1}}}}}),
      "Generate a complete desk configuration for an MCP server with the following "
      "details:\n\nServer Name: Unknown Server\nPackage: \nDescription: \n\nAvailable "
      "Tools:\n\nPrompts Available: 1 prompts\n\nBased on these capabilities, generate an "
      "appropriate desk configuration.");
}

TEST(MagicPrompts, Errors) {
  // Operation names match exactly, so case, a trailing space or an empty name are unknown. Within
  // an operation, feedback is checked before tool executions and server before capabilities. A
  // "toolExecutions" string counts as missing. "conversationId" must be an integer: "12" and 12.0
  // are both refused. None of these messages mention the missing database.
  const std::tuple<std::string, json, std::string> cases[] = {
      {"conversationtitle", json::object(), "Unknown magic operation type: conversationtitle"},
      {"DataExport ", json::object(), "Unknown magic operation type: DataExport "},
      {"", json::object(), "Unknown magic operation type: "},
      {"DataExport", {{"format", "csv"}}, "Missing data in context"},
      {"AnalyzeBugReport", {{"toolExecutions", json::array()}}, "Missing user feedback"},
      {"AnalyzeBugReport", json::object(), "Missing user feedback"},
      {"AnalyzeBugReport", {{"userFeedback", "x"}}, "Missing tool executions"},
      {"AnalyzeBugReport",
       {{"userFeedback", "x"}, {"toolExecutions", "[]"}},
       "Missing tool executions"},
      {"WorkspaceEnrich", {{"capabilities", json::object()}}, "Missing server information"},
      {"WorkspaceEnrich", json::object(), "Missing server information"},
      {"WorkspaceEnrich", {{"server", json::object()}}, "Missing capabilities information"},
      {"PreviewAsDash", {{"conversationId", "12"}}, "Missing conversationId in context"},
      {"ConversationToPrompt", {{"conversationId", 12.0}}, "Missing conversationId in context"},
      {"ConversationToComponents", json::object(), "Missing conversationId in context"},
  };
  for (const auto& [operation, context, error] : cases) {
    SCOPED_TRACE(operation + " " + context.dump());
    auto built = build_prompt(operation, context, "/nonexistent/unused.db");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), error);
  }
}

}  // namespace
}  // namespace tandemix::magic
