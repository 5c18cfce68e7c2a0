// The page and the native side agree on every channel between them: every
// command (name, mode, argument keys), every platform call the page makes
// (name, argument and option keys, answer), every event (name, payload), the
// envelope of a rejected call (ui/src/bridge/index.ts `Rejection`), and
// through them the keys of every record they carry (nested records, records
// read by a codec of their own with their variants, and records kept as JSON
// text), each key's optionality and every enumeration's values. The page's
// side is read from its sources: the `Commands` table of
// ui/src/api/commands.ts, the `PlatformCalls` table of ui/src/api/platform.ts
// and the `Events` table of ui/src/api/types.ts (the wrappers and listeners
// are typed from them), with the interfaces and type aliases of types.ts,
// platform.ts and wire.ts (the records the bridge names too). The native side is the command table
// with the shapes of its handlers' parameters and answers, the platform call table, the emitters'
// event names and the records' field tables. A failure names each
// difference.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands/chat.hpp"
#include "commands/platform_calls.hpp"
#include "kit/test_kit.hpp"
#include "llm/provider.hpp"
#include "main/bridge.hpp"
#include "main/deep_link.hpp"
#include "main/dispatcher.hpp"
#include "mcp/registry.hpp"
#include "mcp/types.hpp"
#include "models/failure_facts.hpp"
#include "models/interaction_events.hpp"
#include "platform/drag_events.hpp"
#include "support/json.hpp"
#include "workspace/desks.hpp"

namespace tandemix {
namespace {

std::string page_source(std::string_view relative) {
  return testkit::read_file(std::string(TANDEMIX_SOURCE_DIR) + "/ui/src/api/" +
                            std::string(relative));
}
std::string bridge_source() {
  return testkit::read_file(std::string(TANDEMIX_SOURCE_DIR) + "/ui/src/bridge/index.ts");
}

// ----- reading TypeScript declarations -----

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// The source without its comments (`//` to the end of the line, `/* */`),
// read outside string literals, so "deep-link://new-url" stays whole.
std::string without_comments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char quote = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (quote) {
      out += c;
      if (c == '\\' && at + 1 < text.size())
        out += text[++at];
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '/') {
      at = text.find('\n', at);
      if (at == std::string::npos) break;
      out += '\n';
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      at = text.find("*/", at + 2);
      if (at == std::string::npos) break;
      ++at;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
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

// One member of an object type: `key?: type`, the key maybe quoted.
struct Member {
  std::string key;
  std::string type;
  bool optional = false;  // written `key?:`
};

std::vector<Member> members(const std::string& body) {
  std::vector<Member> out;
  for (const auto& part : split_top(body, ';')) {
    size_t key_end = 0;
    if (!part.empty() && part.front() == '"') key_end = part.find('"', 1) + 1;
    const auto colon = part.find(':', key_end);
    if (colon == std::string::npos || key_end == std::string::npos) continue;
    Member member;
    member.key = trim(std::string_view(part).substr(0, colon));
    if (!member.key.empty() && member.key.back() == '?') {
      member.key.pop_back();
      member.optional = true;
    }
    if (member.key.size() >= 2 && member.key.front() == '"')
      member.key = member.key.substr(1, member.key.size() - 2);
    member.type = trim(std::string_view(part).substr(colon + 1));
    out.push_back(std::move(member));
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
  std::string args_type;  // the `args` type as written (a name or `{ ... }`)
};

// The rows of `export interface {table} { ... }`, in order: each row an
// object type with `args` and `answer` (and `mode` for commands).
std::vector<std::pair<std::string, PageCommand>> page_table(const std::string& source,
                                                            std::string_view table) {
  const std::string text = without_comments(source);
  const std::string head = "export interface " + std::string(table) + " {";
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
        command.args_type = part.type;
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
  const std::string text = without_comments(source);
  static const std::regex kHead(R"(export interface (\w+)[^{]*\{)");
  std::map<std::string, std::vector<Member>> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kHead), end; it != end; ++it) {
    const size_t open = static_cast<size_t>(it->position(0) + it->length(0) - 1);
    out[(*it)[1]] = members(braced_body(text, open));
  }
  return out;
}

// Every `type Name = ...;` (exported or not) with its body.
std::map<std::string, std::string> page_aliases(const std::string& source) {
  const std::string text = without_comments(source);
  static const std::regex kHead(R"((?:^|\n)\s*(?:export )?type (\w+)(?:<[^=]*>)? =)");
  std::map<std::string, std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kHead), end; it != end; ++it) {
    const size_t from = static_cast<size_t>(it->position(0) + it->length(0));
    int depth = 0;
    size_t at = from;
    for (; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '{' || c == '(' || c == '[' || c == '<') ++depth;
      if (c == '}' || c == ')' || c == ']' || (c == '>' && text[at - 1] != '=')) --depth;
      if (depth == 0 && c == ';') break;
    }
    out[(*it)[1]] = trim(std::string_view(text).substr(from, at - from));
  }
  return out;
}

// The page's side of the contract.
struct Page {
  std::vector<std::pair<std::string, PageCommand>> commands;
  std::vector<std::pair<std::string, PageCommand>> platform_calls;
  std::map<std::string, std::vector<Member>> records;
  std::map<std::string, std::string> aliases;
  // The bridge's `Rejection` type as written (its other types stay out of
  // the aliases: they are the bridge's own, no records).
  std::string rejection;
};

// The tables themselves are no records.
const std::set<std::string> kTables = {"Commands", "PlatformCalls", "Events"};

Page read_page() {
  Page page;
  page.commands = page_table(page_source("commands.ts"), "Commands");
  page.platform_calls = page_table(page_source("platform.ts"), "PlatformCalls");
  for (const char* file : {"types.ts", "platform.ts", "wire.ts"}) {
    for (auto& [name, fields] : page_interfaces(page_source(file))) page.records[name] = fields;
    for (auto& [name, body] : page_aliases(page_source(file))) page.aliases[name] = body;
  }
  const auto bridge = page_aliases(bridge_source());
  if (auto rejection = bridge.find("Rejection"); rejection != bridge.end())
    page.rejection = rejection->second;
  return page;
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
  // from several places is named once, where it is first reached.
  std::set<std::string> pairs;

  std::string text() const {
    std::string out;
    for (const auto& line : differences) out += line + "\n";
    return out;
  }
};

// A type with the page's aliases written out (a few levels deep), so
// `ServerStatus` reads as its literals and `ResourceFilter` as the
// interface of its variants.
std::string expanded(std::string type, const Page& page) {
  static const std::regex kWord(R"(\b[A-Za-z_]\w*\b)");
  for (int level = 0; level < 4; ++level) {
    std::string out;
    size_t last = 0;
    bool changed = false;
    for (std::sregex_iterator it(type.begin(), type.end(), kWord), end; it != end; ++it) {
      const size_t at = static_cast<size_t>(it->position(0));
      // Words inside string literals are values, not names.
      if (std::count(type.begin(), type.begin() + static_cast<std::ptrdiff_t>(at), '"') % 2)
        continue;
      auto alias = page.aliases.find(it->str());
      if (alias == page.aliases.end()) continue;
      out += type.substr(last, at - last) + "(" + alias->second + ")";
      last = at + it->str().size();
      changed = true;
    }
    if (!changed) break;
    type = out + type.substr(last);
  }
  return type;
}

// The page's records named in a type text ("Prompt[]", "User | null",
// "{ id: number } & Partial<Conversation>"), outside string literals.
std::vector<std::string> records_named(const std::string& type, const Page& page) {
  static const std::regex kWord(R"(\b[A-Za-z_]\w*\b)");
  std::vector<std::string> names;
  for (std::sregex_iterator it(type.begin(), type.end(), kWord), end; it != end; ++it) {
    const size_t at = static_cast<size_t>(it->position(0));
    if (std::count(type.begin(), type.begin() + static_cast<std::ptrdiff_t>(at), '"') % 2) continue;
    if (page.records.count(it->str()) && !kTables.count(it->str()) &&
        std::find(names.begin(), names.end(), it->str()) == names.end())
      names.push_back(it->str());
  }
  return names;
}

// The string literals of a type ("Connecting" | "Connected"), in order.
std::vector<std::string> literals(const std::string& type) {
  static const std::regex kLiteral(R"xx("([^"]*)")xx");
  std::vector<std::string> out;
  for (std::sregex_iterator it(type.begin(), type.end(), kLiteral), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

// Which way a value goes: the page reads what it receives and may leave it
// untyped (`unknown`, `Json`), checking each key it uses; what it sends it
// must type, or a renamed key would go unseen.
enum class Way { kToPage, kToNative };

void compare_shape(const JsonShape& native, const std::string& type, const std::string& where,
                   Way way, const Page& page, Comparison& out);

// An untyped value: `unknown` or `Json`, maybe a list of them, maybe null.
bool untyped(const std::string& type) {
  static const std::regex kUntyped(R"(^(unknown|Json)(\[\])?( \| (null|undefined))*$)");
  return std::regex_match(type, kUntyped);
}

// Whether a type takes null: untyped, or a union with null or undefined at
// its top level.
bool allows_null(const std::string& type) {
  if (untyped(type)) return true;
  for (std::string part : split_top(type, '|')) {
    while (part.size() >= 2 && part.front() == '(' && part.back() == ')')
      part = trim(std::string_view(part).substr(1, part.size() - 2));
    if (part == "null" || part == "undefined") return true;
    if (part != type && part.find('|') != std::string::npos && allows_null(part)) return true;
  }
  return false;
}

// Holds the page's members of a record (`label` names them) to the native
// record's keys, what may be null or left out, and what each key holds to
// its member's type.
void compare_fields(const JsonShape& native, const std::vector<Member>& fields,
                    const std::string& label, const std::string& where, Way way, const Page& page,
                    Comparison& out) {
  const std::string record(native.record);
  std::vector<std::string> native_keys;
  for (const auto& field : native.fields) native_keys.emplace_back(field.name);
  for (const auto& field : fields) {
    if (std::find(native_keys.begin(), native_keys.end(), field.key) == native_keys.end())
      out.differences.push_back(where + " (" + label + "): \"" + field.key +
                                "\" is not a key of the native " + record + " (" +
                                joined(native_keys) + ")");
  }
  for (const auto& field : native.fields) {
    const std::string key(field.name);
    const Member* member = find_member(fields, key);
    if (!member) {
      out.differences.push_back(where + " (" + label + "): the native " + record + "'s key \"" +
                                key + "\" is missing on the page");
      continue;
    }
    const std::string type = expanded(member->type, page);
    const bool nullable = member->optional || allows_null(type);
    if (way == Way::kToPage && field.optional && !nullable)
      out.differences.push_back(where + "." + key +
                                ": null natively when absent, but the page's `" + member->type +
                                "` does not allow null");
    if (way == Way::kToPage && !field.optional && member->optional)
      out.differences.push_back(where + "." + key +
                                ": always sent natively, but optional (`?`) on the page");
    if (way == Way::kToNative && !field.optional && nullable)
      out.differences.push_back(where + "." + key +
                                ": required natively, but the page may leave it out");
    if (field.shape) compare_shape(field.shape(), member->type, where + "." + key, way, page, out);
  }
}

// Holds an enumeration's native values to the literals the page's type
// allows, in any order.
void compare_names(const JsonShape& native, const std::string& type, const std::string& where,
                   Way way, const Page& page, Comparison& out) {
  if (way == Way::kToPage && untyped(type)) return;
  std::vector<std::string> wanted(native.names.begin(), native.names.end());
  std::vector<std::string> got = literals(expanded(type, page));
  std::sort(wanted.begin(), wanted.end());
  std::sort(got.begin(), got.end());
  got.erase(std::unique(got.begin(), got.end()), got.end());
  if (wanted != got)
    out.differences.push_back(where + ": the native values (" + joined(wanted) +
                              ") differ from the page's `" + type + "` (" + joined(got) + ")");
}

// Holds the page type `type`, found at `where`, to the native shape: an
// enumeration's values to its literals; when the native value carries a
// record, the page must name one interface (or write one object type) with
// the record's keys, and so on down its fields; only what goes to the page
// may be left untyped.
void compare_shape(const JsonShape& native, const std::string& type, const std::string& where,
                   Way way, const Page& page, Comparison& out) {
  if (!native.names.empty()) return compare_names(native, type, where, way, page, out);
  if (native.record.empty()) return;
  if (way == Way::kToPage && untyped(type)) return;
  const std::string full = expanded(type, page);
  const auto named = records_named(full, page);
  const auto brace = full.find('{');
  if (brace == 0) {
    // An object type written out, whatever records its members name.
    compare_fields(native, members(braced_body(full, 0)), "written out", where, way, page, out);
  } else if (named.size() == 1) {
    out.compared.insert(named.front());
    if (!out.pairs.insert(named.front() + "=" + std::string(native.record)).second) return;
    compare_fields(native, page.records.at(named.front()), named.front(), where, way, page, out);
  } else if (named.empty() && brace != std::string::npos) {
    compare_fields(native, members(braced_body(full, brace)), "written out", where, way, page, out);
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
    return JsonShape{
        "provider message", {{provider::kRoleKey, nullptr}, {provider::kContentKey, nullptr}}, {}};
  return std::nullopt;
}

std::string mode_name(dispatch::Mode mode) {
  return mode == dispatch::Mode::kSync ? "sync" : "async";
}

// Every difference between the native command table and the page's.
void compare_commands(std::span<const dispatch::CommandRow> native, const Page& page,
                      Comparison& out) {
  const auto& rows = page.commands;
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
}

// Every difference between the native platform call table and the page's
// `PlatformCalls`: names, argument and option keys (the native side refuses
// a key it does not know), answers.
void compare_platform_calls(const Page& page, Comparison& out) {
  std::map<std::string, PageCommand> by_name(page.platform_calls.begin(),
                                             page.platform_calls.end());
  for (const auto& row : commands::platform_call_table()) {
    const std::string name(row.name);
    auto found = by_name.find(name);
    if (found == by_name.end()) {
      out.differences.push_back("the platform call \"" + name +
                                "\" is missing from the page's "
                                "table");
      continue;
    }
    const PageCommand call = found->second;
    by_name.erase(found);
    const std::string args = expanded(call.args_type, page);
    if (!row.args) {
      if (call.args_type != "NoArgs")
        out.differences.push_back("the platform call \"" + name +
                                  "\" takes no arguments natively but the page sends `" +
                                  call.args_type + "`");
    } else {
      compare_shape(row.args(), call.args_type, name, Way::kToNative, page, out);
    }
    if (row.answer) compare_shape(row.answer(), call.answer, name, Way::kToPage, page, out);
  }
  for (const auto& [name, call] : by_name)
    out.differences.push_back("\"" + name + "\" is not a platform call the native side knows");
}

// The events the native side emits, with their payloads' shapes (an empty
// shape for a value that is no record, nothing for a null payload).
struct NativeEvent {
  std::string name;
  std::optional<JsonShape> payload;
};

template <class... Alternatives>
void add_interaction_events(std::vector<NativeEvent>& out, std::variant<Alternatives...>*) {
  (out.push_back({std::string(models::event_name(models::InteractionEvent(Alternatives{}))),
                  json_shape<Alternatives>()}),
   ...);
}

std::vector<NativeEvent> native_events() {
  std::vector<NativeEvent> out;
  add_interaction_events(out, static_cast<models::InteractionEvent*>(nullptr));
  out.push_back(
      {models::kConversationUpdatedEvent, json_shape<models::ConversationUpdatedEvent>()});
  out.push_back({std::string(commands::kDeskUpdatedEvent), json_shape<workspace::Desk>()});
  out.push_back(
      {std::string(mcp::MCPRegistry::kStatusChangedEvent), json_shape<mcp::MCPStatusEvent>()});
  out.push_back({std::string(deep_link::kLoginEvent), std::nullopt});
  out.push_back({std::string(deep_link::kAuthSuccessEvent), std::nullopt});
  out.push_back({std::string(deep_link::kNewUrlEvent), JsonShape{}});
  out.push_back({std::string(platform::kDragEnterEvent), json_shape<platform::DragDropPayload>()});
  out.push_back({std::string(platform::kDragOverEvent), json_shape<platform::DragOverPayload>()});
  out.push_back({std::string(platform::kDragLeaveEvent), std::nullopt});
  out.push_back({std::string(platform::kDragDropEvent), json_shape<platform::DragDropPayload>()});
  out.push_back({std::string(commands::kChannelEvent), json_shape<commands::ChannelMessage>()});
  return out;
}

// Every difference between the events the native side emits and the page's
// `Events` table: names both ways, each payload's record.
void compare_events(const Page& page, Comparison& out) {
  auto table = page.records.find("Events");
  if (table == page.records.end()) {
    out.differences.push_back("no `Events` table in ui/src/api/types.ts");
    return;
  }
  std::vector<Member> listened = table->second;
  for (const auto& event : native_events()) {
    auto it = std::find_if(listened.begin(), listened.end(),
                           [&](const Member& m) { return m.key == event.name; });
    if (it == listened.end()) {
      out.differences.push_back("the native event \"" + event.name +
                                "\" is missing from the page's `Events`");
      continue;
    }
    const std::string type = it->type;
    listened.erase(it);
    if (!event.payload) {
      if (type != "null")
        out.differences.push_back("the event \"" + event.name +
                                  "\" carries null natively but the page types it as `" + type +
                                  "`");
      continue;
    }
    compare_shape(*event.payload, type, "the event \"" + event.name + "\"", Way::kToPage, page,
                  out);
  }
  for (const auto& member : listened)
    out.differences.push_back("the page listens to \"" + member.key +
                              "\", which the native side never emits");
}

// Records the native side keeps as JSON text in a field, which the page
// parses: the field and the page interface of what it holds.
void compare_json_texts(const Page& page, Comparison& out) {
  compare_shape(json_shape<models::ChatItemMetadata>(), "ChatItemMetadata",
                "ChatMessageItem.metadata (JSON text)", Way::kToPage, page, out);
}

// A rejected call's envelope, which the page's bridge reads for every call:
// its keys, `failure` left out or holding the failure's facts.
void compare_rejection(const Page& page, Comparison& out) {
  if (page.rejection.empty()) {
    out.differences.push_back("no `Rejection` type in ui/src/bridge/index.ts");
    return;
  }
  compare_shape(json_shape<bridge::Rejection>(), page.rejection, "the rejected call's envelope",
                Way::kToPage, page, out);
}

Comparison compare_all(const Page& page) {
  Comparison out;
  compare_commands(dispatch::command_table(), page, out);
  compare_platform_calls(page, out);
  compare_events(page, out);
  compare_json_texts(page, out);
  compare_rejection(page, out);
  return out;
}

// The page's own records, which never cross the bridge: the interface's
// parsed form of a desk and its form of the desk summary.
const std::set<std::string> kPageOnlyRecords = {"DeskRecord", "McpSummary"};

TEST(PageContract, TheTablesAreRead) {
  const Page page = read_page();
  EXPECT_FALSE(page.commands.empty()) << "no Commands table in ui/src/api/commands.ts";
  EXPECT_FALSE(page.platform_calls.empty()) << "no PlatformCalls table in ui/src/api/platform.ts";
  EXPECT_TRUE(page.records.count("Events")) << "no Events table in ui/src/api/types.ts";
  EXPECT_TRUE(page.aliases.count("ServerStatus")) << "no type aliases read";
  EXPECT_FALSE(page.rejection.empty()) << "no Rejection type in ui/src/bridge/index.ts";
}

TEST(PageContract, CommandTableMatchesThePage) {
  Comparison out;
  compare_commands(dispatch::command_table(), read_page(), out);
  EXPECT_EQ(out.text(), "");
}

TEST(PageContract, PlatformCallsMatchThePage) {
  Comparison out;
  compare_platform_calls(read_page(), out);
  EXPECT_EQ(out.text(), "");
}

TEST(PageContract, EventsMatchThePage) {
  Comparison out;
  compare_events(read_page(), out);
  EXPECT_EQ(out.text(), "");
}

TEST(PageContract, RecordsKeptAsJsonTextMatchThePage) {
  Comparison out;
  compare_json_texts(read_page(), out);
  EXPECT_EQ(out.text(), "");
}

TEST(PageContract, TheRejectionEnvelopeMatchesThePage) {
  Comparison out;
  compare_rejection(read_page(), out);
  EXPECT_EQ(out.text(), "");
}

// A record the page declares and nothing compares would drift unseen.
TEST(PageContract, EveryPageRecordIsCompared) {
  const Page page = read_page();
  ASSERT_FALSE(page.records.empty()) << "no interfaces in ui/src/api/types.ts";
  const std::set<std::string> compared = compare_all(page).compared;
  for (const auto& [name, fields] : page.records) {
    EXPECT_TRUE(compared.count(name) || kPageOnlyRecords.count(name) || kTables.count(name))
        << name << " in ui/src/api is compared with no native record";
  }
}

// A planted mismatch of each kind is found and named, and nothing else.
TEST(PageContract, DifferencesAreNamed) {
  const Page page = read_page();
  ASSERT_TRUE(compare_all(page).differences.empty())
      << "the page differs already (the tests above name how); nothing to plant on";
  using Rows = std::vector<std::pair<std::string, PageCommand>>;
  struct Case {
    const char* what;
    std::function<void(Page&)> plant;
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
  auto field = [](Page& page, const std::string& name, const std::string& key) -> Member& {
    for (auto& member : page.records.at(name))
      if (member.key == key) return member;
    throw std::runtime_error("no field " + key);
  };
  const std::vector<Case> cases = {
      {"missing command",
       [](Page& page) { std::erase_if(page.commands, [](auto& r) { return r.first == "login"; }); },
       {"\"login\" is missing from the page's table"}},
      {"mode",
       [&](Page& page) { find(page.commands, "get_desks").mode = "async"; },
       {"\"get_desks\" is sync natively but async on the page"}},
      {"renamed key",
       [&](Page& page) { arg(page.commands, "create_desk", "systemPrompt").key = "system_prompt"; },
       {"\"create_desk\" sends \"system_prompt\", which the native side does not read (it reads "
        "[name, description, category, systemPrompt, enrichedData])",
        "\"create_desk\" reads \"systemPrompt\" natively, which the page does not send"}},
      {"dropped key",
       [&](Page& page) {
         std::erase_if(find(page.commands, "mcp_log_error").args,
                       [](const Member& m) { return m.key == "stackTrace"; });
       },
       {"\"mcp_log_error\" reads \"stackTrace\" natively, which the page does not send"}},
      {"order",
       [&](Page& page) {
         auto& args = find(page.commands, "login").args;
         std::swap(args[0], args[1]);
       },
       {"\"login\" takes [email, password] natively but [password, email] on the page"}},
      {"argument record key",
       [&](Page& page) { field(page, "MCPServerConfig", "working_dir").key = "workingDir"; },
       {"mcp_add_server.config (MCPServerConfig): \"workingDir\" is not a key of the native "
        "MCPServerConfig (name, transport_type, command, args, env, working_dir, url, headers)",
        "mcp_add_server.config (MCPServerConfig): the native MCPServerConfig's key "
        "\"working_dir\" is missing on the page"}},
      {"argument left untyped",
       [&](Page& page) { arg(page.commands, "create_prompt", "request").type = "unknown"; },
       {"create_prompt.request carries the record CreatePromptRequest natively but the page types "
        "it as `unknown`"}},
      {"answer record key",
       [&](Page& page) {
         std::erase_if(page.records.at("InteractionResult"),
                       [](const Member& m) { return m.key == "toolSummary"; });
       },
       {"execute_llm_interaction (InteractionResult): the native InteractionCompleteEvent's key "
        "\"toolSummary\" is missing on the page"}},
      {"answer record written out",
       [&](Page& page) {
         find(page.commands, "create_conversation_for_desk").answer =
             "{ id: number; title: string }";
       },
       {"create_conversation_for_desk (written out): \"title\" is not a key of the native "
        "CreatedConversation (id)"}},
      {"nested record key",
       [&](Page& page) { field(page, "PromptVariable", "defaultValue").key = "default"; },
       {"create_prompt.request.variables (PromptVariable): \"default\" is not a key of the native "
        "PromptVariable (name, description, defaultValue, required)",
        "create_prompt.request.variables (PromptVariable): the native PromptVariable's key "
        "\"defaultValue\" is missing on the page"}},
      {"record of its own codec",
       [&](Page& page) { field(page, "LLMModel", "model").key = "modelId"; },
       {"get_active_model (LLMModel): \"modelId\" is not a key of the native LLMModel (provider, "
        "model)",
        "get_active_model (LLMModel): the native LLMModel's key \"model\" is missing on the page"}},
      {"history entry key",
       [&](Page& page) { field(page, "HistoryEntry", "content").key = "text"; },
       {"execute_llm_interaction.conversationHistory (HistoryEntry): \"text\" is not a key of the "
        "native provider message (role, content)",
        "execute_llm_interaction.conversationHistory (HistoryEntry): the native provider "
        "message's key \"content\" is missing on the page"}},
      {"extra command",
       [](Page& page) {
         page.commands.push_back({"no_such_command", PageCommand{"sync", {}, "", ""}});
       },
       {"\"no_such_command\" is not a native command"}},
      // The filter's variants, as the native reader takes them: the old form
      // typed "Type" as a bare text.
      {"resource filter in its old form",
       [&](Page& page) { field(page, "ResourceFilterVariants", "Type").type = "string"; },
       {"list_resources.filter.Type carries the record type variant natively but the page types "
        "it as `string`"}},
      {"renamed enum value",
       [](Page& page) {
         page.aliases["ServerStatus"] = R"("Connecting" | "Connected" | "Failed" | "Disconnected")";
       },
       {"mcp_get_all_server_statuses.status: the native values (Connected, Connecting, "
        "Disconnected, Error) differ from the page's `ServerStatus` (Connected, Connecting, "
        "Disconnected, Failed)",
        "the event \"mcp_status_changed\".status: the native values (Connected, Connecting, "
        "Disconnected, Error) differ from the page's `ServerStatus` (Connected, Connecting, "
        "Disconnected, Failed)"}},
      {"renamed provider value",
       [](Page& page) { page.aliases["Provider"] = R"("anthropic" | "google" | "openai")"; },
       [] {
         // Named wherever a provider crosses: every argument, answer and key.
         std::vector<std::string> lines;
         for (const char* where : {"validate_llm_api_key.provider", "clear_llm_api_key.provider",
                                   "get_active_model.provider", "get_available_providers",
                                   "get_llm_api_key_status.provider", "get_model_info.provider",
                                   "get_provider_models.provider", "set_llm_api_key.provider",
                                   "mcp_get_all_server_statuses.failure.vendor"}) {
           const std::string type =
               std::string_view(where) == "get_available_providers" ? "Provider[]"
               : std::string_view(where).ends_with("vendor")        ? "Provider | null"
                                                                    : "Provider";
           lines.push_back(std::string(where) +
                           ": the native values (anthropic, gemini, openai) differ from the "
                           "page's `" +
                           type + "` (anthropic, google, openai)");
         }
         return lines;
       }()},
      {"optional key the native side requires",
       [&](Page& page) { field(page, "CreatePromptRequest", "title").optional = true; },
       {"create_prompt.request.title: required natively, but the page may leave it out"}},
      {"nullable key typed as always present",
       [&](Page& page) { field(page, "Desk", "description").type = "string"; },
       {"create_desk.description: null natively when absent, but the page's `string` does not "
        "allow null"}},
      {"renamed platform option",
       [&](Page& page) { field(page, "DialogAskArgs", "noButtonLabel").key = "noButtonLable"; },
       {"plugin:dialog|ask (DialogAskArgs): \"noButtonLable\" is not a key of the native "
        "DialogAskArgs (message, title, kind, yesButtonLabel, noButtonLabel)",
        "plugin:dialog|ask (DialogAskArgs): the native DialogAskArgs's key \"noButtonLabel\" is "
        "missing on the page"}},
      {"renamed platform call",
       [&](Page& page) { page.platform_calls.back().first = "plugin:process|relaunch"; },
       {"the platform call \"plugin:process|restart\" is missing from the page's table",
        "\"plugin:process|relaunch\" is not a platform call the native side knows"}},
      {"renamed event",
       [&](Page& page) {
         for (auto& member : page.records.at("Events"))
           if (member.key == "mcp_status_changed") member.key = "mcp-status-changed";
       },
       {"the native event \"mcp_status_changed\" is missing from the page's `Events`",
        "the page listens to \"mcp-status-changed\", which the native side never emits"}},
      {"renamed update answer key",
       [&](Page& page) { field(page, "UpdateRecord", "currentVersion").key = "current"; },
       {"plugin:updater|check (UpdateRecord): \"current\" is not a key of the native "
        "UpdateRecord (rid, currentVersion, version, date, body, rawJson)",
        "plugin:updater|check (UpdateRecord): the native UpdateRecord's key \"currentVersion\" "
        "is missing on the page"}},
      {"update date made required",
       [&](Page& page) {
         auto& date = field(page, "UpdateRecord", "date");
         date.optional = false;
         date.type = "string";
       },
       {"plugin:updater|check.date: null natively when absent, but the page's `string` does not "
        "allow null"}},
      {"renamed channel message key",
       [&](Page& page) { field(page, "ChannelMessage", "message").key = "payload"; },
       {"the event \"bridge:channel\" (ChannelMessage): \"payload\" is not a key of the native "
        "ChannelMessage (id, message)",
        "the event \"bridge:channel\" (ChannelMessage): the native ChannelMessage's key "
        "\"message\" is missing on the page"}},
      {"channel message typed loosely",
       [&](Page& page) { field(page, "ChannelMessage", "message").type = "string"; },
       {"the event \"bridge:channel\".message carries the record download progress message "
        "natively but the page types it as `string`"}},
      {"rejection without its facts",
       [](Page& page) { page.rejection = "{ ok: false; error: string }"; },
       {"the rejected call's envelope (written out): the native Rejection's key \"failure\" is "
        "missing on the page"}},
      {"rejection facts typed as always present",
       [](Page& page) { page.rejection = "{ ok: false; error: string; failure: FailureFacts }"; },
       {"the rejected call's envelope.failure: null natively when absent, but the page's "
        "`FailureFacts` does not allow null"}},
      {"rejection facts renamed",
       [](Page& page) { page.rejection = "{ ok: false; error: string; facts?: FailureFacts }"; },
       {"the rejected call's envelope (written out): \"facts\" is not a key of the native "
        "Rejection (ok, error, failure)",
        "the rejected call's envelope (written out): the native Rejection's key \"failure\" is "
        "missing on the page"}},
      {"event payload key",
       [&](Page& page) { field(page, "ToolExecutionCompleted", "resultData").key = "result"; },
       {"the event \"tool-execution-completed\" (ToolExecutionCompleted): \"result\" is not a key "
        "of the native ToolExecutionCompletedEvent (conversationId, toolExecutionId, toolUseId, "
        "toolName, success, resultData, errorMessage, executionTimeMs, completedAt)",
        "the event \"tool-execution-completed\" (ToolExecutionCompleted): the native "
        "ToolExecutionCompletedEvent's key \"resultData\" is missing on the page"}},
  };
  for (const auto& c : cases) {
    Page planted = page;
    c.plant(planted);
    EXPECT_EQ(compare_all(planted).differences, c.expected) << c.what;
  }
}

// The reader of the page's sources: comments of both kinds go, string
// literals that hold "//" stay.
TEST(PageContract, CommentsAreSkippedAndStringsKept) {
  const std::string source = R"(export interface T {
  /* a: number; */ b: string; // c: number;
  "deep-link://new-url": string[];
  /** d: number;
   * e: number; */
  f?: "x//y" | null;
})";
  const auto records = page_interfaces(source);
  ASSERT_TRUE(records.count("T"));
  std::vector<std::string> keys;
  for (const auto& m : records.at("T")) keys.push_back(m.key + (m.optional ? "?" : ""));
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "deep-link://new-url", "f?"}));
  EXPECT_EQ(records.at("T").back().type, R"("x//y" | null)");
}

}  // namespace
}  // namespace tandemix
