#pragma once
// The rules of the page bridge, independent of the web engine: who may call,
// how a message is read, how calls are routed and how answers are wrapped.
// The GTK layer hands every script message here with the sending window's
// label and its page address, and sends back whatever envelope it gets.
//
// Only the "main" window's page at our own origin may call anything; the
// splash page has no bridge at all (the GTK layer registers none there) and
// is refused here as well. "plugin:" names are platform commands: they pass
// the interface's access rights and run in the platform command family.
// Every other name goes to the dispatcher.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "models/failure_facts.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::bridge {

inline constexpr std::string_view kAppScheme = "tandemix";
inline constexpr std::string_view kAppOrigin = "tandemix://localhost";
inline constexpr std::string_view kBridgeHandlerName = "tandemix";
inline constexpr std::string_view kBridgeWindow = "main";
// The page's announcement that it can take events.
inline constexpr std::string_view kReadyCommand = "bridge:ready";
inline constexpr std::string_view kPlatformCommandPrefix = "plugin:";

// True for a page address at exactly our origin (scheme "tandemix", host
// "localhost", no port, no credentials).
bool is_app_origin(std::string_view page_uri);

// The window label and page address that may call own commands.
bool bridge_caller_allowed(std::string_view window_label, std::string_view page_uri);

// "Command {name} not allowed by ACL"
std::string acl_refusal_text(std::string_view name);

struct BridgeCall {
  std::string cmd;
  Json args;  // an object; {} when the page sent none
};

// Reads `{cmd, args}`; duplicate keys, a non-string cmd or non-object args
// are refused.
Result<BridgeCall> read_bridge_message(std::string_view json_text);

// A rejected call as the page receives it: the error text as it stands
// and, when the error carries any (a model vendor's call, an HTTP status, no
// answer at all, a reason), the failure's facts (models::reported_facts),
// which the page words the failure by. Without facts the envelope has no
// `failure` key at all.
struct Rejection {
  bool ok = false;
  std::string error;
  std::optional<models::FailureFacts> failure;
};

inline auto json_fields(const Rejection*) {
  return std::make_tuple(json_field("ok", &Rejection::ok), json_field("error", &Rejection::error),
                         json_field("failure", &Rejection::failure));
}

// `{"ok":true,"value":<value>}` around a JSON text; a Rejection's envelope
// for a bare text or for an error.
std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view error);
std::string error_envelope(const Error& error);

// Handles one message. `reply` receives the envelope text exactly once,
// possibly later and on a worker thread (asynchronous commands).
// `on_ready` runs (on the calling thread) when the page announces readiness.
void handle_bridge_message(App& app, std::string_view window_label, std::string_view page_uri,
                           std::string_view message_json, std::function<void(std::string)> reply,
                           const std::function<void()>& on_ready);

enum class NavigationDecision { kAllow, kOpenExternally, kDeny };

// Web views stay inside our origin: our pages load, http/https/mailto links
// of the top frame go to the system's handler, everything else is refused.
NavigationDecision decide_navigation(std::string_view uri, bool main_frame);

}  // namespace tandemix::bridge
