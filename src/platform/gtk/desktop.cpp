// The application's run: GtkApplication with single instance over D-Bus, the
// first launch's start-up (windows, setup hook), further launches and deep
// links, the termination signals. The windows, the bridge transport,
// navigation and the platform services live in files of their own.
#include "platform/gtk/desktop.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "logging/logger.hpp"
#include "main/setup_hook.hpp"
#include "platform/gtk/bench_trace.hpp"
#include "platform/gtk/state.hpp"
#include "support/log_text.hpp"
#include "support/url.hpp"

namespace tandemix::platform::gtk {

namespace {

int on_command_line_signal(GApplication*, GApplicationCommandLine* command_line,
                           gpointer user_data) {
  return static_cast<Desktop::State*>(user_data)->on_command_line(command_line);
}

// SIGTERM and SIGINT, delivered by GLib on the UI thread: the application ends
// the way it does when its windows are closed, through the main loop, so
// everything that runs on its way out still runs.
gboolean on_quit_signal(gpointer user_data) {
  auto* state = static_cast<Desktop::State*>(user_data);
  TLOG_INFO(kLogTarget, "termination signal received; closing the windows");
  state->destroy_windows();
  if (state->gtk_app) g_application_quit(G_APPLICATION(state->gtk_app));
  return G_SOURCE_CONTINUE;
}

}  // namespace

void Desktop::State::deliver_deep_links(const std::vector<std::string>& args) {
  Json list = Json::array();
  for (const auto& arg : args) {
    auto parsed = url::parse(arg);
    if (parsed && parsed->scheme == app_context::kDeepLinkScheme) list.push_back(arg);
  }
  if (list.empty()) return;
  auto text = dump_json(list);
  if (!text) return;
  emit_to_pages(std::string(deep_link::kNewUrlEvent), *text);
  for (auto& listener : deep_link_listeners) listener(*text);
}

int Desktop::State::on_command_line(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);

  if (started) {
    // A further launch: the running instance answers it.
    on_second_instance(*app);
    deliver_deep_links(args);
    return 0;
  }
  started = true;
  create_windows();
  if (auto setup = run_setup_hook(*app, *this); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().message().c_str());
    exit_status = 1;
    destroy_windows();
    g_application_quit(G_APPLICATION(gtk_app));
    return 1;
  }
  // A launch that a link caused hands the link over right after set-up.
  deliver_deep_links(args);
  return 0;
}

Desktop::Desktop(DesktopOptions options) : m_state(std::make_shared<State>(options)) {}

Desktop::~Desktop() = default;

bool Desktop::restart_requested() const { return m_state->restart_requested.load(); }

int Desktop::run(App& app, app_context::ApplicationContext context, int argc, char** argv) {
  State& s = *m_state;
  s.app = &app;
  s.context = std::move(context);
  s.ui_thread = std::this_thread::get_id();
  s.gtk_app = gtk_application_new(app_context::kIdentifier, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(s.gtk_app, "command-line", G_CALLBACK(on_command_line_signal), &s);
  const guint on_term = g_unix_signal_add(SIGTERM, on_quit_signal, &s);
  const guint on_int = g_unix_signal_add(SIGINT, on_quit_signal, &s);
  s.alive = true;
  bench::install_signal_handlers(s);
  int status = g_application_run(G_APPLICATION(s.gtk_app), argc, argv);
  s.alive = false;
  g_source_remove(on_term);
  g_source_remove(on_int);
  s.windows.clear();
  g_object_unref(s.gtk_app);
  s.gtk_app = nullptr;
  if (s.web_context) g_object_unref(s.web_context);
  s.web_context = nullptr;
  return s.exit_status != 0 ? s.exit_status : status;
}

}  // namespace tandemix::platform::gtk
