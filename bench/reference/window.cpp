// The reference for whole-process figures: the least a GTK 3 + WebKitGTK
// window that shows one page and answers its messages costs. One window, one
// web view, one page served from a private scheme (as the application serves
// its pages), one script-message handler with reply using the same
// transport as the application's bridge (the message read as JSON text, the
// answer returned as a string the page parses).
//
//   tandemix-bench-window [--reply FILE] [--automation]
//
// Prints "bench-trace page-ready" to stderr when the page's first message
// arrives, and "bench-trace first-frame" once its first frame is drawn
// (measured as the application's main layout is: a task posted from the
// first animation frame's callback). Every other message is answered with FILE's text (default
// {"ok":true,"value":null}); the arrival times of those calls
// (µs, steady clock) are kept and written as a JSON array to
// $TANDEMIX_BENCH_ARRIVALS_FILE on SIGUSR2. A page loop making one call after the other's answer
// then gives its round trips as the gaps, timed here at microsecond resolution (the page's clock is
// coarsened to a millisecond). --automation makes it drivable by WebKitWebDriver, as the
// application is in the benchmarks that drive it, so both pay the same.
//
// SIGTERM, SIGINT and SIGUSR1 close the window, which ends the program the
// way a user's close does.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gtk/rendering.hpp"

namespace {

struct Reference {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string reply;                // the answer to every echo call
  std::vector<long long> arrivals;  // µs, steady clock, of every echo call
};

// The page only announces itself; the harness runs its call loop inside
// it, as inside the application's page.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Reference</title></head>
<body><p>Reference window</p>
<script>
const post = (cmd) => window.webkit.messageHandlers.tandemix.postMessage({cmd, args: {}});
post("ready");
requestAnimationFrame(() => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => post("first-frame");
  channel.port2.postMessage(null);
});
</script>
</body></html>)";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)),
                                   "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  const long long arrived = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
  auto* ref = static_cast<Reference*>(data);
  char* json = jsc_value_to_json(value, 0);
  std::string message = json ? json : "";
  g_free(json);
  if (message.find("\"cmd\":\"ready\"") != std::string::npos)
    std::fputs("bench-trace page-ready\n", stderr);
  else if (message.find("\"cmd\":\"first-frame\"") != std::string::npos)
    std::fputs("bench-trace first-frame\n", stderr);
  else
    ref->arrivals.push_back(arrived);
  const std::string& answer = ref->reply;
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Reference*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Reference");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

gboolean on_arrivals_signal(gpointer data) {
  auto* ref = static_cast<Reference*>(data);
  std::string list = "[";
  for (size_t i = 0; i < ref->arrivals.size(); ++i)
    list += (i ? "," : "") + std::to_string(ref->arrivals[i]);
  list += "]";
  ref->arrivals.clear();
  if (const char* path = std::getenv("TANDEMIX_BENCH_ARRIVALS_FILE")) {
    if (FILE* file = std::fopen(path, "w")) {
      std::fwrite(list.data(), 1, list.size(), file);
      std::fclose(file);
    }
    std::fputs("bench-trace arrivals written\n", stderr);
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_quit_signal(gpointer data) {
  auto* ref = static_cast<Reference*>(data);
  if (ref->window) gtk_widget_destroy(ref->window);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // The application's paint-path rule, so both pay for the same painting.
  tandemix::platform::gtk::choose_paint_path();
  gtk_init(&argc, &argv);
  Reference ref;
  // --automation: drivable by WebKitWebDriver, as the application is in
  // the benchmarks that drive it, so both pay the same.
  bool automation = false;
  if (argc >= 2 && std::strcmp(argv[argc - 1], "--automation") == 0) {
    automation = true;
    --argc;
  }
  ref.reply = "{\"ok\":true,\"value\":null}";
  if (argc >= 3 && std::strcmp(argv[1], "--reply") == 0) {
    std::ifstream in(argv[2]);
    std::stringstream text;
    text << in.rdbuf();
    ref.reply = text.str();
  }

  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &ref);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tandemix",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tandemix", G_CALLBACK(on_message),
                   &ref);
  ref.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);

  ref.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(ref.window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(ref.window), GTK_WIDGET(ref.view));
  g_signal_connect(ref.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Reference*>(data)->window = nullptr;
                     gtk_main_quit();
                   }),
                   &ref);
  webkit_web_view_load_uri(ref.view, "bench://localhost/index.html");
  gtk_widget_show_all(ref.window);

  g_unix_signal_add(SIGTERM, on_quit_signal, &ref);
  g_unix_signal_add(SIGINT, on_quit_signal, &ref);
  g_unix_signal_add(SIGUSR1, on_quit_signal, &ref);
  g_unix_signal_add(SIGUSR2, on_arrivals_signal, &ref);
  gtk_main();
  g_object_unref(context);
  return 0;
}
