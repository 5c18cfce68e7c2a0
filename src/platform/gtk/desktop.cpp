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
#include "support/utf8.hpp"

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
    // Shown once the application has left the session bus (see run()).
    startup_failure = setup.error().message();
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
  // After the application has released its name: a launch meanwhile starts
  // afresh instead of handing its arguments to an instance that is ending.
  if (s.startup_failure) show_startup_failure(*s.startup_failure);
  return s.exit_status != 0 ? s.exit_status : status;
}

namespace {

// Enough for any start-up error. The reason may come from outside (a path,
// a library's text): it is cut at a character boundary and bytes that are
// not UTF-8 are dropped, as GTK takes UTF-8 only.
constexpr std::size_t kMaxReasonCharacters = 2000;

std::string shown_reason(std::string_view reason) {
  std::string text;
  std::size_t at = 0;
  for (std::size_t shown = 0; at < reason.size() && shown < kMaxReasonCharacters;) {
    const std::size_t length = utf8_sequence_at(reason, at);
    if (length == 0) {
      ++at;
      continue;
    }
    text.append(reason.substr(at, length));
    at += length;
    ++shown;
  }
  if (at < reason.size()) text += "…";
  return text;
}

}  // namespace

void show_startup_failure(std::string_view reason) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  const std::string title = std::string(app_context::kProductName) + " could not start";
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", title.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Plain text, never markup: the reason may hold anything.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           shown_reason(reason).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window system see the dialog go before the process ends.
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace tandemix::platform::gtk
