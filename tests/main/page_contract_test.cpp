// The page and the native side agree on every command (name, mode, argument
// keys) and on the keys of every record that crosses the bridge. The page's
// side is read from its sources (ui/src/api/commands.ts, ui/src/api/types.ts);
// a failure names the first difference.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "accounts/session.hpp"
#include "commands/health.hpp"
#include "commands/output_styles.hpp"
#include "commands/settings.hpp"
#include "config/app_config.hpp"
#include "graphql/global_servers.hpp"
#include "kit/test_kit.hpp"
#include "main/dispatcher.hpp"
#include "mcp/types.hpp"
#include "models/chat_types.hpp"
#include "models/interaction_events.hpp"
#include "vault/credential_store.hpp"
#include "workspace/conversations.hpp"
#include "workspace/desks.hpp"
#include "workspace/prompts.hpp"
#include "workspace/resources.hpp"

namespace tandemix {
namespace {

struct PageCommand {
  std::string mode;
  std::vector<std::string> args;
};

std::string page_source(std::string_view relative) {
  return testkit::read_file(std::string(TANDEMIX_SOURCE_DIR) + "/ui/src/api/" +
                            std::string(relative));
}

std::vector<std::string> quoted_list(const std::string& text) {
  std::vector<std::string> items;
  static const std::regex kQuoted("\"([^\"]*)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), kQuoted), end; it != end; ++it)
    items.push_back((*it)[1]);
  return items;
}

// The rows of `export const COMMANDS = { ... } as const`, in order.
std::vector<std::pair<std::string, PageCommand>> page_commands(const std::string& source) {
  const auto begin = source.find("export const COMMANDS = {");
  const auto end = source.find("} as const", begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  const std::string block = source.substr(begin, end - begin);
  static const std::regex kRow(R"re((\w+): \{ mode: "(sync|async)", args: \[([^\]]*)\] \})re");
  std::vector<std::pair<std::string, PageCommand>> rows;
  for (std::sregex_iterator it(block.begin(), block.end(), kRow), stop; it != stop; ++it)
    rows.push_back({(*it)[1], PageCommand{(*it)[2], quoted_list((*it)[3])}});
  return rows;
}

// The keys of `export interface Name { ... }` (its own lines only, not those
// of nested object types), or nothing when the page has no such interface.
std::optional<std::set<std::string>> page_record_keys(const std::string& source,
                                                      const std::string& name) {
  const std::string head = "export interface " + name + " {";
  auto at = source.find(head);
  if (at == std::string::npos) return std::nullopt;
  std::set<std::string> keys;
  static const std::regex kKey(R"(^\s+(\w+)\??:)");
  int depth = 1;
  at += head.size();
  while (depth > 0 && at < source.size()) {
    auto line_end = source.find('\n', at);
    if (line_end == std::string::npos) line_end = source.size();
    const std::string line = source.substr(at, line_end - at);
    std::smatch match;
    if (depth == 1 && std::regex_search(line, match, kKey)) keys.insert(match[1]);
    for (char c : line) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    at = line_end + 1;
  }
  return keys;
}

template <class T>
std::set<std::string> native_record_keys() {
  std::set<std::string> keys;
  std::apply([&](const auto&... field) { (keys.emplace(field.name), ...); },
             json_fields(static_cast<const T*>(nullptr)));
  return keys;
}

// The first difference between the native table and the page's, or "".
std::string first_command_difference(std::span<const dispatch::CommandRow> native,
                                     const std::vector<std::pair<std::string, PageCommand>>& page) {
  std::map<std::string, PageCommand> by_name(page.begin(), page.end());
  if (by_name.size() != page.size()) return "the page's table names a command twice";
  for (const auto& row : native) {
    const std::string name(row.name);
    auto found = by_name.find(name);
    if (found == by_name.end()) return "\"" + name + "\" is missing from the page's table";
    const std::string mode = row.mode == dispatch::Mode::kSync ? "sync" : "async";
    if (found->second.mode != mode)
      return "\"" + name + "\" is " + mode + " natively but " + found->second.mode + " on the page";
    std::vector<std::string> keys(row.keys.begin(), row.keys.begin() + row.key_count);
    if (found->second.args != keys) {
      std::string text = "\"" + name + "\" takes [";
      for (const auto& key : keys) text += (&key == &keys.front() ? "" : ", ") + key;
      text += "] natively but [";
      for (const auto& key : found->second.args)
        text += (&key == &found->second.args.front() ? "" : ", ") + key;
      return text + "] on the page";
    }
    by_name.erase(found);
  }
  if (!by_name.empty()) return "\"" + by_name.begin()->first + "\" is not a native command";
  return "";
}

TEST(PageContract, CommandTableMatchesThePage) {
  const auto page = page_commands(page_source("commands.ts"));
  ASSERT_FALSE(page.empty()) << "no COMMANDS table in ui/src/api/commands.ts";
  EXPECT_EQ(first_command_difference(dispatch::command_table(), page), "");
}

// A planted mismatch of each kind is found and named.
TEST(PageContract, DifferencesAreNamed) {
  const auto page = page_commands(page_source("commands.ts"));
  ASSERT_FALSE(page.empty());
  struct Case {
    const char* what;
    std::function<void(std::vector<std::pair<std::string, PageCommand>>&)> plant;
    std::string expected;
  };
  auto find = [](auto& rows, const std::string& name) -> PageCommand& {
    for (auto& row : rows)
      if (row.first == name) return row.second;
    throw std::runtime_error("no row " + name);
  };
  const std::vector<Case> cases = {
      {"missing",
       [&](auto& rows) { std::erase_if(rows, [](auto& r) { return r.first == "login"; }); },
       "\"login\" is missing from the page's table"},
      {"mode", [&](auto& rows) { find(rows, "get_desks").mode = "async"; },
       "\"get_desks\" is sync natively but async on the page"},
      {"key",
       [&](auto& rows) {
         find(rows, "login").args = {"email", "pasword"};
       },
       "\"login\" takes [email, password] natively but [email, pasword] on the page"},
      {"extra",
       [&](auto& rows) {
         rows.push_back({"no_such_command", PageCommand{"sync", {}}});
       },
       "\"no_such_command\" is not a native command"},
  };
  for (const auto& c : cases) {
    auto planted = page;
    c.plant(planted);
    EXPECT_EQ(first_command_difference(dispatch::command_table(), planted), c.expected) << c.what;
  }
}

struct RecordCheck {
  std::string page_name;
  std::set<std::string> native_keys;
};

TEST(PageContract, RecordKeysMatchThePage) {
  const std::string source = page_source("types.ts");
  const std::vector<RecordCheck> records = {
      {"AppConfig", native_record_keys<AppConfig>()},
      {"PrerequisiteStatus", native_record_keys<commands::PrerequisiteStatus>()},
      {"User", native_record_keys<accounts::User>()},
      {"Desk", native_record_keys<workspace::Desk>()},
      {"DeskPosition", native_record_keys<workspace::DeskPosition>()},
      {"Conversation", native_record_keys<workspace::Conversation>()},
      {"ChatMessageItem", native_record_keys<models::ChatMessageItem>()},
      {"Resource", native_record_keys<workspace::Resource>()},
      {"PromptVariable", native_record_keys<workspace::PromptVariable>()},
      {"Prompt", native_record_keys<workspace::Prompt>()},
      {"CreatePromptRequest", native_record_keys<workspace::CreatePromptRequest>()},
      {"UpdatePromptRequest", native_record_keys<workspace::UpdatePromptRequest>()},
      {"OutputStyleMetadata", native_record_keys<commands::OutputStyleMetadata>()},
      {"ModelInfo", native_record_keys<llm_types::ModelInfo>()},
      {"KeyStatus", native_record_keys<commands::settings::ApiKeyStatus>()},
      {"CredentialInfo", native_record_keys<vault::CredentialInfo>()},
      {"MCPServer", native_record_keys<mcp::MCPServer>()},
      {"MCPCapabilities", native_record_keys<mcp::MCPCapabilities>()},
      {"ServerConnectionState", native_record_keys<mcp::ServerConnectionState>()},
      {"ConnectionInfo", native_record_keys<mcp::ConnectionInfo>()},
      {"GlobalServer", native_record_keys<graphql::GlobalServer>()},
      {"LlmContentReceived", native_record_keys<models::LLMContentEvent>()},
      {"LlmThoughtsReceived", native_record_keys<models::LLMThoughtsEvent>()},
      {"ToolExecutionStarted", native_record_keys<models::ToolExecutionStartedEvent>()},
      {"ToolExecutionCompleted", native_record_keys<models::ToolExecutionCompletedEvent>()},
      {"InteractionComplete", native_record_keys<models::InteractionCompleteEvent>()},
      {"InteractionError", native_record_keys<models::InteractionErrorEvent>()},
      {"InteractionCancelled", native_record_keys<models::InteractionCancelledEvent>()},
      {"ConversationUpdated", native_record_keys<models::ConversationUpdatedEvent>()},
      {"MCPStatusEvent", native_record_keys<mcp::MCPStatusEvent>()},
  };
  for (const auto& record : records) {
    const auto page = page_record_keys(source, record.page_name);
    ASSERT_TRUE(page) << "no interface " << record.page_name << " in ui/src/api/types.ts";
    for (const auto& key : record.native_keys)
      ASSERT_TRUE(page->count(key)) << record.page_name << "." << key << " is missing on the page";
    for (const auto& key : *page)
      ASSERT_TRUE(record.native_keys.count(key))
          << record.page_name << "." << key << " is not a native key";
  }
}

}  // namespace
}  // namespace tandemix
