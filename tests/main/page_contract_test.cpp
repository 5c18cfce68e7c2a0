// The page and the native side agree on every command (name, mode, argument
// keys), on the keys of every record an argument or an answer carries
// (nested records included) and on the records of the events. The page's side
// is read from its sources: the `Commands` table of ui/src/api/commands.ts,
// which the wrappers are typed from, and the interfaces of
// ui/src/api/types.ts. The native side is the command table with the shapes
// of its handlers' parameters and answers, and the records' field tables. A
// failure names each difference.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kit/test_kit.hpp"
#include "llm/provider.hpp"
#include "main/dispatcher.hpp"
#include "mcp/types.hpp"
#include "models/interaction_events.hpp"
#include "support/json.hpp"

namespace tandemix {
namespace {

std::string page_source(std::string_view relative) {
  return testkit::read_file(std::string(TANDEMIX_SOURCE_DIR) + "/ui/src/api/" +
                            std::string(relative));
}

// ----- reading TypeScript declarations -----

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

std::string without_line_comments(const std::string& text) {
  static const std::regex kComment("//[^\n]*");
  return std::regex_replace(text, kComment, "");
}

// The body between the brace that opens at `open` and its match.
std::string braced_body(const std::string& text, size_t open) {
  int depth = 0;
  for (size_t at = open; at < text.size(); ++at) {
    if (text[at] == '{') ++depth;
    if (text[at] == '}' && --depth == 0) return text.substr(open + 1, at - open - 1);
  }
  return "";
}

// Splits at `separator` outside brackets of any kind ("=>" is no bracket).
std::vector<std::string> split_top(const std::string& text, char separator) {
  std::vector<std::string> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '{' || c == '(' || c == '[' || c == '<') ++depth;
    if (c == '}' || c == ')' || c == ']' || (c == '>' && (at == 0 || text[at - 1] != '='))) --depth;
    if (depth == 0 && c == separator) {
      parts.push_back(trim(std::string_view(text).substr(start, at - start)));
      start = at + 1;
    }
  }
  parts.push_back(trim(std::string_view(text).substr(start)));
  std::erase(parts, "");
  return parts;
}

// One member of an object type: `key?: type`.
struct Member {
  std::string key;
  std::string type;
};

std::vector<Member> members(const std::string& body) {
  std::vector<Member> out;
  for (const auto& part : split_top(body, ';')) {
    const auto colon = part.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(std::string_view(part).substr(0, colon));
    if (!key.empty() && key.back() == '?') key.pop_back();
    out.push_back({key, trim(std::string_view(part).substr(colon + 1))});
  }
  return out;
}

const Member* find_member(const std::vector<Member>& list, std::string_view key) {
  for (const auto& member : list)
    if (member.key == key) return &member;
  return nullptr;
}

// ----- the page's side -----

struct PageCommand {
  std::string mode;
  std::vector<Member> args;
  std::string answer;
};

// The rows of `export interface Commands { ... }`, in order.
std::vector<std::pair<std::string, PageCommand>> page_commands(const std::string& source) {
  const std::string text = without_line_comments(source);
  const std::string head = "export interface Commands {";
  const auto at = text.find(head);
  if (at == std::string::npos) return {};
  std::vector<std::pair<std::string, PageCommand>> rows;
  for (const auto& row : members(braced_body(text, at + head.size() - 1))) {
    PageCommand command;
    const std::string& type = row.type;
    if (type.empty() || type.front() != '{') continue;
    for (const auto& part : members(braced_body(type, 0))) {
      if (part.key == "mode") {
        command.mode = part.type.size() > 2 ? part.type.substr(1, part.type.size() - 2) : "";
      } else if (part.key == "args") {
        if (!part.type.empty() && part.type.front() == '{')
          command.args = members(braced_body(part.type, 0));
      } else if (part.key == "answer") {
        command.answer = part.type;
      }
    }
    rows.push_back({row.key, std::move(command)});
  }
  return rows;
}

// Every `export interface Name { ... }` of the page's records with its
// members (nested object types stay inside their member's type).
std::map<std::string, std::vector<Member>> page_interfaces(const std::string& source) {
  const std::string text = without_line_comments(source);
  static const std::regex kHead(R"(export interface (\w+)[^{]*\{)");
  std::map<std::string, std::vector<Member>> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kHead), end; it != end; ++it) {
    const size_t open = static_cast<size_t>(it->position(0) + it->length(0) - 1);
    out[(*it)[1]] = members(braced_body(text, open));
  }
  return out;
}

// ----- comparing -----

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// What one comparison found: every difference, one line each, and the page
// interfaces it compared.
struct Comparison {
  std::vector<std::string> differences;
  std::set<std::string> compared;
  // "page interface=native record" pairs compared already: a record reached
  // from several commands is named once, where it is first reached.
  std::set<std::string> pairs;

  std::string text() const {
    std::string out;
    for (const auto& line : differences) out += line + "\n";
    return out;
  }
};

// The page's records named in a type text ("Prompt[]", "User | null",
// "{ id: number } & Partial<Conversation>").
std::vector<std::string> records_named(const std::string& type,
                                       const std::map<std::string, std::vector<Member>>& page) {
  static const std::regex kWord(R"(\b[A-Za-z_]\w*\b)");
  std::vector<std::string> names;
  for (std::sregex_iterator it(type.begin(), type.end(), kWord), end; it != end; ++it)
    if (page.count(it->str()) && std::find(names.begin(), names.end(), it->str()) == names.end())
      names.push_back(it->str());
  return names;
}

// Which way a value goes: the page reads what it receives and may leave it
// untyped (`unknown`, `Json`), checking each key it uses; what it sends it
// must type, or a renamed key would go unseen.
enum class Way { kToPage, kToNative };

void compare_shape(const JsonShape& native, const std::string& type, const std::string& where,
                   Way way, const std::map<std::string, std::vector<Member>>& page,
                   Comparison& out);

// Holds the page's members of a record (`label` names them) to the native
// record's keys, and what each key holds to its member's type.
void compare_fields(const JsonShape& native, const std::vector<Member>& fields,
                    const std::string& label, const std::string& where, Way way,
                    const std::map<std::string, std::vector<Member>>& page, Comparison& out) {
  const std::string record(native.record);
  std::vector<std::string> native_keys;
  for (const auto& [key, shape] : native.fields) native_keys.emplace_back(key);
  for (const auto& field : fields) {
    if (std::find(native_keys.begin(), native_keys.end(), field.key) == native_keys.end())
      out.differences.push_back(where + " (" + label + "): \"" + field.key +
                                "\" is not a key of the native " + record + " (" +
                                joined(native_keys) + ")");
  }
  for (const auto& [key, shape] : native.fields) {
    const Member* field = find_member(fields, key);
    if (!field) {
      out.differences.push_back(where + " (" + label + "): the native " + record + "'s key \"" +
                                std::string(key) + "\" is missing on the page");
    } else if (shape) {
      compare_shape(shape(), field->type, where + "." + std::string(key), way, page, out);
    }
  }
}

// An untyped value: `unknown` or `Json`, maybe a list of them, maybe null.
bool untyped(const std::string& type) {
  static const std::regex kUntyped(R"(^(unknown|Json)(\[\])?( \| (null|undefined))*$)");
  return std::regex_match(type, kUntyped);
}

// Holds the page type `type`, found at `where`, to the native shape: when the
// native value carries a record, the page must name one interface (or write
// one object type) with the record's keys, and so on down its fields; only
// what goes to the page may be left untyped.
void compare_shape(const JsonShape& native, const std::string& type, const std::string& where,
                   Way way, const std::map<std::string, std::vector<Member>>& page,
                   Comparison& out) {
  if (native.record.empty()) return;
  if (way == Way::kToPage && untyped(type)) return;
  const auto named = records_named(type, page);
  const auto brace = type.find('{');
  if (named.size() == 1) {
    out.compared.insert(named.front());
    if (!out.pairs.insert(named.front() + "=" + std::string(native.record)).second) return;
    compare_fields(native, page.at(named.front()), named.front(), where, way, page, out);
  } else if (named.empty() && brace != std::string::npos) {
    compare_fields(native, members(braced_body(type, brace)), "written out", where, way, page, out);
  } else {
    out.differences.push_back(where + " carries the record " + std::string(native.record) +
                              " natively but the page types it " +
                              (type.empty() ? "nowhere" : "as `" + type + "`"));
  }
}

// Arguments the native side takes as free JSON but reads by keys of its own:
// the shape those keys make. The conversation history is passed on to the
// providers, which read each message's role and content.
std::optional<JsonShape> free_argument_shape(std::string_view command, std::string_view key) {
  if (command == "execute_llm_interaction" && key == "conversationHistory")
    return JsonShape{"provider message",
                     {{provider::kRoleKey, nullptr}, {provider::kContentKey, nullptr}}};
  return std::nullopt;
}

std::string mode_name(dispatch::Mode mode) {
  return mode == dispatch::Mode::kSync ? "sync" : "async";
}

// Every difference between the native table and the page's.
Comparison compare_commands(std::span<const dispatch::CommandRow> native,
                            const std::vector<std::pair<std::string, PageCommand>>& rows,
                            const std::map<std::string, std::vector<Member>>& page) {
  Comparison out;
  std::map<std::string, PageCommand> by_name(rows.begin(), rows.end());
  if (by_name.size() != rows.size())
    out.differences.push_back("the page's table names a command twice");
  for (const auto& row : native) {
    const std::string name(row.name);
    auto found = by_name.find(name);
    if (found == by_name.end()) {
      out.differences.push_back("\"" + name + "\" is missing from the page's table");
      continue;
    }
    const PageCommand command = found->second;
    by_name.erase(found);
    if (command.mode != mode_name(row.mode))
      out.differences.push_back("\"" + name + "\" is " + mode_name(row.mode) + " natively but " +
                                command.mode + " on the page");
    const std::vector<std::string> keys(row.keys.begin(), row.keys.begin() + row.key_count);
    std::vector<std::string> sent;
    for (const auto& arg : command.args) sent.push_back(arg.key);
    bool same_keys = true;
    for (const auto& key : sent) {
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      same_keys = false;
      out.differences.push_back("\"" + name + "\" sends \"" + key +
                                "\", which the native side does not read (it reads [" +
                                joined(keys) + "])");
    }
    for (const auto& key : keys) {
      if (std::find(sent.begin(), sent.end(), key) != sent.end()) continue;
      same_keys = false;
      out.differences.push_back("\"" + name + "\" reads \"" + key +
                                "\" natively, which the page does not send");
    }
    if (same_keys && sent != keys)
      out.differences.push_back("\"" + name + "\" takes [" + joined(keys) + "] natively but [" +
                                joined(sent) + "] on the page");
    for (size_t i = 0; i < row.key_count; ++i) {
      const Member* arg = find_member(command.args, keys[i]);
      if (!arg) continue;
      const std::string where = name + "." + keys[i];
      if (auto free = free_argument_shape(name, keys[i])) {
        compare_shape(*free, arg->type, where, Way::kToNative, page, out);
      } else if (row.key_shapes[i]) {
        compare_shape(row.key_shapes[i](), arg->type, where, Way::kToNative, page, out);
      }
    }
    if (row.answer_shape)
      compare_shape(row.answer_shape(), command.answer, name, Way::kToPage, page, out);
  }
  for (const auto& [name, command] : by_name)
    out.differences.push_back("\"" + name + "\" is not a native command");
  return out;
}

// The events' records, which no command answers.
std::vector<std::pair<std::string, JsonShape>> event_records() {
  return {
      {"LlmContentReceived", json_shape<models::LLMContentEvent>()},
      {"LlmThoughtsReceived", json_shape<models::LLMThoughtsEvent>()},
      {"ToolExecutionStarted", json_shape<models::ToolExecutionStartedEvent>()},
      {"ToolExecutionCompleted", json_shape<models::ToolExecutionCompletedEvent>()},
      {"InteractionComplete", json_shape<models::InteractionCompleteEvent>()},
      {"InteractionError", json_shape<models::InteractionErrorEvent>()},
      {"InteractionCancelled", json_shape<models::InteractionCancelledEvent>()},
      {"ConversationUpdated", json_shape<models::ConversationUpdatedEvent>()},
      {"MCPStatusEvent", json_shape<mcp::MCPStatusEvent>()},
  };
}

// The page's own records, which never cross the bridge: the interface's
// parsed form of a desk and its form of the desk summary.
const std::set<std::string> kPageOnlyRecords = {"DeskRecord", "McpSummary"};

struct PageSide {
  std::vector<std::pair<std::string, PageCommand>> commands;
  std::map<std::string, std::vector<Member>> records;
};

PageSide read_page() {
  return {page_commands(page_source("commands.ts")), page_interfaces(page_source("types.ts"))};
}

TEST(PageContract, CommandTableMatchesThePage) {
  const PageSide page = read_page();
  ASSERT_FALSE(page.commands.empty()) << "no Commands table in ui/src/api/commands.ts";
  EXPECT_EQ(compare_commands(dispatch::command_table(), page.commands, page.records).text(), "");
}

TEST(PageContract, EventRecordsMatchThePage) {
  const PageSide page = read_page();
  for (const auto& [name, shape] : event_records()) {
    Comparison out;
    compare_shape(shape, name, "the event record " + name, Way::kToPage, page.records, out);
    EXPECT_EQ(out.text(), "");
  }
}

// A record the page declares and nothing compares would drift unseen.
TEST(PageContract, EveryPageRecordIsCompared) {
  const PageSide page = read_page();
  ASSERT_FALSE(page.records.empty()) << "no interfaces in ui/src/api/types.ts";
  std::set<std::string> compared =
      compare_commands(dispatch::command_table(), page.commands, page.records).compared;
  for (const auto& [name, shape] : event_records()) {
    Comparison out;
    compare_shape(shape, name, name, Way::kToPage, page.records, out);
    compared.insert(out.compared.begin(), out.compared.end());
  }
  for (const auto& [name, fields] : page.records) {
    EXPECT_TRUE(compared.count(name) || kPageOnlyRecords.count(name))
        << name << " in ui/src/api/types.ts is compared with no native record";
  }
}

// A planted mismatch of each kind is found and named, and nothing else.
TEST(PageContract, DifferencesAreNamed) {
  const PageSide page = read_page();
  ASSERT_TRUE(
      compare_commands(dispatch::command_table(), page.commands, page.records).differences.empty())
      << "the page differs already (CommandTableMatchesThePage names how); nothing to plant on";
  using Rows = std::vector<std::pair<std::string, PageCommand>>;
  using Records = std::map<std::string, std::vector<Member>>;
  struct Case {
    const char* what;
    std::function<void(Rows&, Records&)> plant;
    std::vector<std::string> expected;
  };
  auto find = [](Rows& rows, const std::string& name) -> PageCommand& {
    for (auto& row : rows)
      if (row.first == name) return row.second;
    throw std::runtime_error("no row " + name);
  };
  auto arg = [&](Rows& rows, const std::string& name, const std::string& key) -> Member& {
    for (auto& member : find(rows, name).args)
      if (member.key == key) return member;
    throw std::runtime_error("no key " + key);
  };
  auto field = [](Records& records, const std::string& name, const std::string& key) -> Member& {
    for (auto& member : records.at(name))
      if (member.key == key) return member;
    throw std::runtime_error("no field " + key);
  };
  const std::vector<Case> cases = {
      {"missing command",
       [](Rows& rows, Records&) {
         std::erase_if(rows, [](auto& r) { return r.first == "login"; });
       },
       {"\"login\" is missing from the page's table"}},
      {"mode",
       [&](Rows& rows, Records&) { find(rows, "get_desks").mode = "async"; },
       {"\"get_desks\" is sync natively but async on the page"}},
      {"renamed key",
       [&](Rows& rows, Records&) {
         arg(rows, "create_desk", "systemPrompt").key = "system_prompt";
       },
       {"\"create_desk\" sends \"system_prompt\", which the native side does not read (it reads "
        "[name, description, category, systemPrompt, enrichedData])",
        "\"create_desk\" reads \"systemPrompt\" natively, which the page does not send"}},
      {"dropped key",
       [&](Rows& rows, Records&) {
         std::erase_if(find(rows, "mcp_log_error").args,
                       [](const Member& m) { return m.key == "stackTrace"; });
       },
       {"\"mcp_log_error\" reads \"stackTrace\" natively, which the page does not send"}},
      {"order",
       [&](Rows& rows, Records&) {
         auto& args = find(rows, "login").args;
         std::swap(args[0], args[1]);
       },
       {"\"login\" takes [email, password] natively but [password, email] on the page"}},
      {"argument record key",
       [&](Rows&, Records& records) {
         field(records, "MCPServerConfig", "working_dir").key = "workingDir";
       },
       {"mcp_add_server.config (MCPServerConfig): \"workingDir\" is not a key of the native "
        "MCPServerConfig (name, transport_type, command, args, env, working_dir, url, headers)",
        "mcp_add_server.config (MCPServerConfig): the native MCPServerConfig's key "
        "\"working_dir\" is missing on the page"}},
      {"argument left untyped",
       [&](Rows& rows, Records&) { arg(rows, "create_prompt", "request").type = "unknown"; },
       {"create_prompt.request carries the record CreatePromptRequest natively but the page types "
        "it as `unknown`"}},
      {"answer record key",
       [&](Rows&, Records& records) {
         std::erase_if(records.at("InteractionResult"),
                       [](const Member& m) { return m.key == "toolSummary"; });
       },
       {"execute_llm_interaction (InteractionResult): the native InteractionCompleteEvent's key "
        "\"toolSummary\" is missing on the page"}},
      {"answer record written out",
       [&](Rows& rows, Records&) {
         find(rows, "create_conversation_for_desk").answer = "{ id: number; title: string }";
       },
       {"create_conversation_for_desk (written out): \"title\" is not a key of the native "
        "CreatedConversation (id)"}},
      {"nested record key",
       [&](Rows&, Records& records) {
         field(records, "PromptVariable", "defaultValue").key = "default";
       },
       {"create_prompt.request.variables (PromptVariable): \"default\" is not a key of the native "
        "PromptVariable (name, description, defaultValue, required)",
        "create_prompt.request.variables (PromptVariable): the native PromptVariable's key "
        "\"defaultValue\" is missing on the page"}},
      {"record of its own codec",
       [&](Rows&, Records& records) { field(records, "LLMModel", "model").key = "modelId"; },
       {"get_active_model (LLMModel): \"modelId\" is not a key of the native LLMModel (provider, "
        "model)",
        "get_active_model (LLMModel): the native LLMModel's key \"model\" is missing on the page"}},
      {"history entry key",
       [&](Rows&, Records& records) { field(records, "HistoryEntry", "content").key = "text"; },
       {"execute_llm_interaction.conversationHistory (HistoryEntry): \"text\" is not a key of the "
        "native provider message (role, content)",
        "execute_llm_interaction.conversationHistory (HistoryEntry): the native provider "
        "message's key \"content\" is missing on the page"}},
      {"extra command",
       [](Rows& rows, Records&) {
         rows.push_back({"no_such_command", PageCommand{"sync", {}, ""}});
       },
       {"\"no_such_command\" is not a native command"}},
  };
  for (const auto& c : cases) {
    Rows rows = page.commands;
    Records records = page.records;
    c.plant(rows, records);
    EXPECT_EQ(compare_commands(dispatch::command_table(), rows, records).differences, c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace tandemix
