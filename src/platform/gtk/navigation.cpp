/*
 * Serves the app's pages and keeps each window's view inside the app. Requests on the private
 * scheme are answered from the asset table with the configured security policy. Per-window
 * handlers clear the window's ready flag when a new load starts and sort navigations into allowed,
 * opened externally or denied. When a page's web process ends, they tell the app the page was lost
 * and then reload it. The scheme handler borrows the desktop state and the view handlers borrow
 * the window record, so both must outlive the signals that reach them.
 */
#include "platform/gtk/navigation.hpp"

#include <libsoup/soup.h>

#include "logging/logger.hpp"
#include "main/bridge.hpp"
#include "web_assets/web_assets.hpp"

namespace tandemix::platform::gtk {

namespace {

void serve(Desktop::State& state, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // This is the path relative to our origin; a missing URI is handled as an empty one.
  std::string path = web_assets::request_path_of(uri ? uri : "", bridge::kAppOrigin);
  const auto& ctx = *state.context;
  auto resolved = web_assets::resolve_asset(ctx.assets, ctx.configuration.security.csp, path);

  // Any failure to resolve becomes a 500 whose body is the error message as plain text.
  int status = resolved ? 200 : 500;
  std::string body = resolved ? std::move(resolved->bytes) : resolved.error().message();
  std::string content_type = resolved ? resolved->content_type : "text/plain";

  // g_bytes_new copies the body, so the local string may go when this function returns. The stream
  // keeps its own reference to the bytes, so ours is dropped at once.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status),
                                        status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // The content type is set on the response and repeated in the headers. The policy header is
  // added only for a resolved asset that carries one.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(bridge::kAppOrigin).c_str());
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (resolved && resolved->policy_header)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                resolved->policy_header->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  serve(*static_cast<Desktop::State*>(user_data), request);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  // A new document has no receiver until it announces itself again.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)
    static_cast<WindowRecord*>(user_data)->ready = false;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer user_data) {
  auto* record = static_cast<WindowRecord*>(user_data);
  record->ready = false;
  // Any reason other than a crash or the memory limit is reported as ended by the view.
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                         : "ended by the view";
  TLOG_ERROR(kLogTarget, "web process of window {} ended ({}); reloading", record->label, why);
  // Whatever that page started can no longer be followed or stopped by it;
  // those who keep such work learn it here, before the reloaded page asks.
  if (App* app = record->state->app) app->page_lost().fire(record->label);
  webkit_web_view_reload(view);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer user_data) {
  // Other decisions, such as responses, return FALSE and keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* record = static_cast<WindowRecord*>(user_data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  switch (bridge::decide_navigation(target, true)) {
    case bridge::NavigationDecision::kAllow:
      // An allowed target never opens a second view: a new-window request is refused, and an
      // ordinary navigation proceeds in place.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        webkit_policy_decision_ignore(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    case bridge::NavigationDecision::kOpenExternally:
      webkit_policy_decision_ignore(decision);
      // Only a user's click leaves the application; scripted navigations do not.
      if (webkit_navigation_action_is_user_gesture(action)) {
        if (auto opened = launch_default_handler(target); !opened)
          TLOG_WARN(kLogTarget, "could not open a link externally: {}", opened.error().message());
      }
      return TRUE;
    case bridge::NavigationDecision::kDeny:
      TLOG_WARN(kLogTarget, "blocked navigation of window {} outside the application",
                record->label);
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  // Reached only for a value outside the enum; WebKit then decides.
  return FALSE;
}

}  // namespace

// For example, a url of "settings.html" gives the origin followed by "/settings.html". The url is
// joined as it stands.
std::string page_uri_for(const app_context::WindowDefinition& def) {
  // "index.html" is the origin itself; other pages are joined to it.
  if (def.url == "index.html") return std::string(bridge::kAppOrigin) + "/";
  return std::string(bridge::kAppOrigin) + "/" + def.url;
}

void register_app_scheme(Desktop::State& state) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.web_context);
  const std::string scheme(bridge::kAppScheme);
  // The scheme is marked secure and CORS-enabled, then given its handler. The state is passed with
  // no destroy function, so the web context only borrows it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(state.web_context, scheme.c_str(), on_scheme_request,
                                         &state, nullptr);
}

// The record is passed by address, so it must stay in place for as long as the view can emit these
// signals.
void attach_navigation(WindowRecord& record) {
  g_signal_connect(record.view, "load-changed", G_CALLBACK(on_load_changed), &record);
  g_signal_connect(record.view, "decide-policy", G_CALLBACK(on_decide_policy), &record);
  g_signal_connect(record.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &record);
}

Result<void> launch_default_handler(const std::string& uri) {
  GError* raw = nullptr;
  // No launch context is given. On failure the GError's message is returned, or a fixed text when
  // GIO set none.
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
  GErrorPtr error(raw);
  return fail(error ? error->message : "Failed to open");
}

}  // namespace tandemix::platform::gtk
