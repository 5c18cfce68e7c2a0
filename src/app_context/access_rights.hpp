#pragma once
// The interface's access rights to platform commands ("plugin:{module}|{command}").
//
// The rights are a constant of the build: one rule per granting permission,
// every rule for a local page in the window "main". The program's own
// commands never come here; the bridge sends them straight to the dispatcher.
// Built once with the application context; immutable afterwards, so lookups
// need no lock and may run on any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandemix::app_context {

// Where a call comes from: one of our own embedded pages, or any other page
// (with its address).
struct CallOrigin {
  enum class Kind { kLocal, kRemote };
  Kind kind = Kind::kLocal;
  std::string url;  // only for kRemote

  static CallOrigin local() { return {}; }
  static CallOrigin remote(std::string url) { return {Kind::kRemote, std::move(url)}; }
};

struct CommandRule {
  CallOrigin::Kind origin = CallOrigin::Kind::kLocal;
  std::string remote_url_pattern;  // glob, for kRemote rules
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct ResolvedRights {
  // Ordered by the byte order of the full command name.
  std::map<std::string, std::vector<CommandRule>> allowed_commands;
  std::map<std::string, std::vector<CommandRule>> denied_commands;
  bool guard_app_commands = false;
};

class AccessAuthority {
 public:
  explicit AccessAuthority(ResolvedRights rights) : m_rights(std::move(rights)) {}

  // The rules that admit the call, or nothing when it is refused (unknown
  // name, denied, or no rule for this origin, window and web view).
  std::optional<std::vector<CommandRule>> resolve_call(std::string_view command,
                                                       std::string_view window_label,
                                                       std::string_view webview_label,
                                                       const CallOrigin& origin) const;

  const ResolvedRights& rights() const { return m_rights; }

 private:
  ResolvedRights m_rights;
};

// The rights this application grants its interface: the 9 platform calls
// the page makes (14 rules).
ResolvedRights build_resolved_rights();

// The process-wide authority, built on first use from build_resolved_rights().
const AccessAuthority& access_authority();

// "Command {name} not allowed by ACL"
std::string acl_refusal_text(std::string_view name);

// Glob match for window labels and origin patterns: '*', '?' and bracket
// classes over the whole text (no path semantics).
bool label_glob_match(std::string_view pattern, std::string_view text);

}  // namespace tandemix::app_context
