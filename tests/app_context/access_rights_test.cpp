/*
 * Tests the command access table built for the app's page and the lookup over it.
 * build_resolved_rights maps each command name, written plugin:<module>|<command>, to a list of
 * rules. access_authority answers a call described by command, window label, webview label and
 * origin with the matching rules, or with nothing when refused. The table test checks its shape
 * and counts. The call test runs granted and refused commands, case changes, other windows and a
 * remote origin. Shell-style matching of window labels is tested on its own.
 */
#include "app_context/access_rights.hpp"

#include <gtest/gtest.h>

namespace tandemix::app_context {
namespace {

TEST(AccessRights, TableHoldsTheGrantedCommandsAndRules) {
  auto rights = build_resolved_rights();
  std::size_t rules = 0;
  std::map<std::string, int> per_module;
  for (const auto& [name, list] : rights.allowed_commands) {
    rules += list.size();
    // Skips the 7 characters of "plugin:" and stops at the bar: in "plugin:fs|read_file" the bar
    // is at 9, giving substr(7, 2) = "fs".
    auto module = name.substr(7, name.find('|') - 7);
    ++per_module[module];
    // Every granted rule applies only to local calls from the window labelled main, with no
    // webview pattern and no scope.
    for (const auto& rule : list) {
      EXPECT_EQ(rule.origin, CallOrigin::Kind::kLocal);
      EXPECT_EQ(rule.window_patterns, std::vector<std::string>{"main"});
      EXPECT_TRUE(rule.webview_patterns.empty());
      EXPECT_FALSE(rule.scope_id);
    }
  }
  // Nine commands carry fourteen rules: the per-module counts below add up to nine, and read_file
  // alone holds three of the rules.
  EXPECT_EQ(rights.allowed_commands.size(), 9u);
  EXPECT_EQ(rules, 14u);
  EXPECT_TRUE(rights.denied_commands.empty());
  EXPECT_FALSE(rights.guard_app_commands);
  std::map<std::string, int> expected = {{"app", 1},     {"dialog", 3}, {"fs", 1},
                                         {"process", 1}, {"shell", 1},  {"updater", 2}};
  EXPECT_EQ(per_module, expected);
  EXPECT_EQ(rights.allowed_commands.at("plugin:fs|read_file").size(), 3u);
}

// One resolve_call case: window is passed as both the window and the webview label, local picks
// the origin kind, and allowed says whether rules come back.
struct CallCase {
  const char* command;
  const char* window;
  bool local;
  bool allowed;
};

TEST(AccessRights, ResolveCallTable) {
  // Only six listed commands resolve. Unlisted commands of a granted module and those of any other
  // module are refused. Names match case-sensitively, and the label pattern main must cover the
  // whole label, so mainx is refused.
  const CallCase cases[] = {
      {"plugin:fs|read_file", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:fs|write_file", "main", true, false},
      // Granted by no permission the page needs.
      {"plugin:fs|mkdir", "main", true, false},
      {"plugin:fs|exists", "main", true, false},
      {"plugin:fs|stat", "main", true, false},
      {"plugin:fs|read_dir", "main", true, false},
      {"plugin:fs|read_text_file", "main", true, false},
      {"plugin:updater|download", "main", true, false},
      {"plugin:updater|install", "main", true, false},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:event|listen", "main", true, false},
      {"plugin:window|title", "main", true, false},
      {"plugin:fs|remove", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|set_focus", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:process|exit", "main", true, false},
      // case matters
      {"plugin:fs|READ_FILE", "main", true, false},
      {"plugin:FS|read_file", "main", true, false},
      // another window, another origin
      {"plugin:fs|read_file", "splashscreen", true, false},
      {"plugin:app|version", "splashscreen", true, false},
      {"plugin:fs|read_file", "main", false, false},
      {"plugin:dialog|open", "mainx", true, false},
  };
  const auto& authority = access_authority();
  for (const auto& c : cases) {
    // A remote origin is refused even from main, since every rule in the table is local-only.
    CallOrigin origin = c.local ? CallOrigin::local() : CallOrigin::remote("https://evil.example/");
    auto rules = authority.resolve_call(c.command, c.window, c.window, origin);
    EXPECT_EQ(rules.has_value(), c.allowed) << c.command << " from " << c.window;
  }
  // The refusal text embeds the full command name as it was called.
  EXPECT_EQ(acl_refusal_text("plugin:fs|write_file"),
            "Command plugin:fs|write_file not allowed by ACL");
}

// Labels match as globs over the whole text, case-sensitively: * takes any run including none, ?
// one character, [..] a set, [!..] its complement, and an unclosed [ matches literally.
TEST(AccessRights, LabelGlob) {
  struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},     {"main", "Main", false}, {"main", "main2", false},
      {"m*", "main", true},       {"m?in", "main", true},  {"[lm]ain", "main", true},
      {"[!m]ain", "main", false}, {"*", "", true},         {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false}, {"[", "[", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(label_glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

}  // namespace
}  // namespace tandemix::app_context
