/*
 * Checks messages from the web page and routes them to the native side. A message is parsed and
 * its shape checked first, so a malformed one gets an error answer before anything else. Next the
 * calling window and the page's origin are checked, and only then is the message routed to the
 * ready hook, the platform-command handler or the command table. Every outcome goes back through
 * the one reply callback as a JSON envelope: the success form wraps the value's JSON text, and the
 * error form carries the error text and, for an Error, its reported facts. Navigation requests are
 * sorted separately into allowed, opened externally and denied.
 */
#include "main/bridge.hpp"

#include <algorithm>
#include <vector>

#include "commands/platform.hpp"
#include "logging/logger.hpp"
#include "main/dispatcher.hpp"
#include "support/log_text.hpp"
#include "support/url.hpp"

namespace tandemix::bridge {

namespace {
constexpr const char* kLogTarget = "quillmar_tandemix::platform::bridge";

// The keys sorted, neighbours compared: no set to build per call, and no
// message costs quadratic time however many keys it has.
std::optional<std::string_view> first_duplicate_key(const Json& object) {
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  // Only views are stored; they point into the object's own keys and are used before the function
  // returns.
  for (auto it = object.begin(); it != object.end(); ++it) keys.emplace_back(it.key());
  std::sort(keys.begin(), keys.end());
  // After sorting, equal keys sit side by side; e.g. keys b, a, b sort to a, b, b, and b is
  // returned.
  auto at = std::adjacent_find(keys.begin(), keys.end());
  if (at == keys.end()) return std::nullopt;
  return *at;
}

// The platform path and the command table both answer through this, so their envelopes take the
// same form.
void answer_with(const std::function<void(std::string)>& reply, const Result<std::string>& answer) {
  if (answer)
    reply(ok_envelope(*answer));
  else
    reply(error_envelope(answer.error()));
}

std::string envelope_text(const Rejection& rejection) {
  Json envelope = write_json(rejection);
  // The failure member is present only when the rejection has facts.
  if (!rejection.failure) envelope.erase("failure");
  // An error text that is not valid UTF-8 must not lose the answer.
  return dump_json_lossy(envelope);
}
}  // namespace

bool is_app_origin(std::string_view page_uri) {
  // Only the app scheme on host localhost, with no port, user name or password, counts; the same
  // scheme on another host, or localhost with a port, does not.
  auto parsed = url::parse(page_uri);
  return parsed && parsed->scheme == kAppScheme && parsed->host && *parsed->host == "localhost" &&
         !parsed->port && parsed->username.empty() && parsed->password.empty();
}

bool bridge_caller_allowed(std::string_view window_label, std::string_view page_uri) {
  return window_label == kBridgeWindow && is_app_origin(page_uri);
}

std::string acl_refusal_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

Result<BridgeCall> read_bridge_message(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed)
    return fail("invalid bridge message: " + parsed.error().message(), ErrorKind::kInvalidInput);
  // Arrays, strings and numbers are rejected before any key is looked up.
  if (!parsed->is_object())
    return fail("invalid bridge message: not an object", ErrorKind::kInvalidInput);
  // The parser keeps duplicate keys; a message naming one twice is ambiguous.
  if (auto duplicate = first_duplicate_key(*parsed))
    return fail("invalid bridge message: duplicate key " + std::string(*duplicate),
                ErrorKind::kInvalidInput);
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string())
    return fail("invalid bridge message: cmd must be a string", ErrorKind::kInvalidInput);
  // args starts as an empty object, so a missing or null args reaches the command as {}.
  BridgeCall call{cmd->get<std::string>(), Json::object()};
  if (auto args = parsed->find("args"); args != parsed->end() && !args->is_null()) {
    if (!args->is_object())
      return fail("invalid bridge message: args must be an object", ErrorKind::kInvalidInput);
    // Moved, not copied: the message is read once, and a copy would cost a
    // walk over every argument on each call.
    call.args = std::move(*args);
  }
  return call;
}

// value_json is placed as it is, so it must already be one complete JSON text; e.g. "null" gives
// {"ok":true,"value":null}.
std::string ok_envelope(std::string_view value_json) {
  constexpr std::string_view kHead = "{\"ok\":true,\"value\":";
  std::string envelope;
  envelope.reserve(kHead.size() + value_json.size() + 1);
  envelope.append(kHead).append(value_json).push_back('}');
  return envelope;
}

std::string error_envelope(std::string_view error) {
  // Plain text has no facts to report.
  return envelope_text(Rejection{false, std::string(error), std::nullopt});
}

std::string error_envelope(const Error& error) {
  return envelope_text(Rejection{false, error.message(), models::reported_facts(error)});
}

void handle_bridge_message(App& app, std::string_view window_label, std::string_view page_uri,
                           std::string_view message_json, std::function<void(std::string)> reply,
                           const std::function<void()>& on_ready) {
  // The shape is checked before the caller, so a malformed message from any window gets its parse
  // error rather than an ACL refusal.
  auto call = read_bridge_message(message_json);
  if (!call) {
    reply(error_envelope(call.error().message()));
    return;
  }
  if (!bridge_caller_allowed(window_label, page_uri)) {
    // The command name comes from the page, so it passes through log_safe to keep line breaks and
    // control characters out of the log.
    TLOG_WARN(kLogTarget,
              "Refused {} from window {} (page outside our origin or not the main window)",
              log_safe(call->cmd), log_safe(window_label));
    reply(error_envelope(acl_refusal_text(call->cmd)));
    return;
  }
  // The ready command runs the hook and answers null before any command lookup.
  if (call->cmd == kReadyCommand) {
    on_ready();
    reply(ok_envelope("null"));
    return;
  }
  // Platform commands are matched by prefix and never looked up in the command table; reply is
  // moved into their completion callback.
  if (call->cmd.starts_with(kPlatformCommandPrefix)) {
    // Only our own page gets this far (checked above).
    commands::handle_platform_command(
        app, call->cmd, std::move(call->args), window_label, app_context::CallOrigin::local(),
        [reply = std::move(reply)](Result<std::string> answer) { answer_with(reply, answer); });
    return;
  }
  // Any other name must be in the command table; an unknown one gets the table's not-found text.
  const dispatch::CommandRow* row = dispatch::find_command(call->cmd);
  if (!row) {
    reply(error_envelope(dispatch::not_found_text(call->cmd)));
    return;
  }
  dispatch::dispatch_row(
      app, *row, std::move(call->args),
      [reply = std::move(reply)](dispatch::Answer answer) { answer_with(reply, answer); });
}

// In order: app-origin pages and the two about: pages are allowed; http, https and mailto in the
// main frame are opened externally; everything else is denied, including those schemes in a
// subframe.
NavigationDecision decide_navigation(std::string_view uri, bool main_frame) {
  if (is_app_origin(uri)) return NavigationDecision::kAllow;
  if (uri == "about:blank" || uri == "about:srcdoc") return NavigationDecision::kAllow;
  auto parsed = url::parse(uri);
  if (main_frame && parsed &&
      (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "mailto"))
    return NavigationDecision::kOpenExternally;
  return NavigationDecision::kDeny;
}

}  // namespace tandemix::bridge
