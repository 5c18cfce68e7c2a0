// The platform services the core calls (platform/platform.hpp): the event
// sink, the UI thread, the windows, the opener, the dialogs and the
// restarter. Each holds the desktop state weakly and hops to the UI thread;
// once the window system is gone they say so instead of blocking.
#include <string>

#include "logging/logger.hpp"
#include "platform/gtk/dialogs.hpp"
#include "platform/gtk/navigation.hpp"
#include "platform/gtk/state.hpp"

namespace tandemix::platform::gtk {

namespace {

constexpr const char* kGone = "The window system is not running";

class GtkEventSink : public EventSink {
 public:
  explicit GtkEventSink(std::weak_ptr<Desktop::State> state) : m_state(std::move(state)) {}
  Result<void> emit(std::string_view name, const Json& payload) override {
    std::string text = dump_json_lossy(payload);
    auto state = m_state.lock();
    if (!state || !state->alive.load()) return {};  // no page to tell
    std::weak_ptr<Desktop::State> weak = state;
    state->post([weak, name = std::string(name), payload = std::move(text)]() {
      if (auto s = weak.lock()) s->emit_to_pages(name, payload);
    });
    return {};
  }

 private:
  std::weak_ptr<Desktop::State> m_state;
};

class GtkMainThread : public MainThread {
 public:
  explicit GtkMainThread(std::weak_ptr<Desktop::State> state) : m_state(std::move(state)) {}
  void post(std::function<void()> work) override {
    if (auto state = m_state.lock()) state->post(std::move(work));
  }

 private:
  std::weak_ptr<Desktop::State> m_state;
};

// Read-only window facts the page may ask for. UI thread only.
Result<Json> query_window(GtkWindow* window, GtkWidget* view, const std::string& what) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  auto size = [scale](int w, int h) { return Json{{"width", w * scale}, {"height", h * scale}}; };
  auto point = [scale](int x, int y) { return Json{{"x", x * scale}, {"y", y * scale}}; };
  if (what == "window|title")
    return Json(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
  if (what == "window|is_visible") return Json(gtk_widget_get_visible(GTK_WIDGET(window)) == TRUE);
  if (what == "window|is_focused") return Json(gtk_window_is_active(window) == TRUE);
  if (what == "window|is_maximized") return Json(gtk_window_is_maximized(window) == TRUE);
  if (what == "window|is_minimized") return Json((flags & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (what == "window|is_fullscreen") return Json((flags & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (what == "window|is_always_on_top") return Json((flags & GDK_WINDOW_STATE_ABOVE) != 0);
  if (what == "window|is_resizable" || what == "window|is_maximizable")
    return Json(gtk_window_get_resizable(window) == TRUE);
  if (what == "window|is_minimizable") return Json(true);
  if (what == "window|is_decorated") return Json(gtk_window_get_decorated(window) == TRUE);
  if (what == "window|is_closable") return Json(gtk_window_get_deletable(window) == TRUE);
  if (what == "window|is_enabled") return Json(gtk_widget_is_sensitive(GTK_WIDGET(window)) == TRUE);
  if (what == "window|scale_factor") return Json(scale);
  if (what == "window|inner_size" || what == "window|outer_size") {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return size(w, h);
  }
  if (what == "window|inner_position" || what == "window|outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return point(x, y);
  }
  if (what == "window|theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  }
  if (what == "window|internal_toggle_maximize") {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
    return Json(nullptr);
  }
  if (what == "webview|webview_size") {
    GtkAllocation a{};
    gtk_widget_get_allocation(view, &a);
    return size(a.width, a.height);
  }
  if (what == "webview|webview_position") {
    GtkAllocation a{};
    gtk_widget_get_allocation(view, &a);
    return point(a.x, a.y);
  }
  // Monitors, the cursor and the developer tools are not offered here.
  return fail("unknown window query " + what, ErrorKind::kNotFound);
}

class GtkWindows : public Windows {
 public:
  explicit GtkWindows(std::weak_ptr<Desktop::State> state) : m_state(std::move(state)) {}

  bool has_window(std::string_view label) override {
    auto state = m_state.lock();
    if (!state) return false;
    std::string name(label);
    return state->call_on_ui<bool>([s = state.get(), name]() { return s->find(name) != nullptr; },
                                   false);
  }
  Result<void> show(std::string_view label) override {
    return on_window("show", label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Result<void> close(std::string_view label) override {
    return on_window("close", label, [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
  }
  Result<bool> close_if_present(std::string_view label) override {
    auto state = m_state.lock();
    if (!state) return fail(kGone);
    std::string name(label);
    return state->call_on_ui<Result<bool>>(
        [s = state.get(), name]() -> Result<bool> {
          WindowRecord* record = s->find(name);
          if (!record) return false;
          TLOG_DEBUG(kLogTarget, "close window {}", name);
          gtk_widget_destroy(record->window);
          return true;
        },
        Result<bool>(fail(kGone)));
  }
  Result<void> unminimize(std::string_view label) override {
    return on_window("unminimize", label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Result<void> set_focus(std::string_view label) override {
    return on_window("focus", label,
                     [](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
  }
  Result<void> request_user_attention(std::string_view label) override {
    // The critical kind: the hint stays until the window gets the focus.
    return on_window("request attention", label,
                     [](GtkWindow* w) { gtk_window_set_urgency_hint(w, TRUE); });
  }
  Result<Json> query(std::string_view label, std::string_view what) override {
    auto state = m_state.lock();
    if (!state) return fail(kGone);
    std::string name(label), query_name(what);
    return state->call_on_ui<Result<Json>>(
        [s = state.get(), name, query_name]() -> Result<Json> {
          if (query_name == "window|get_all_windows" || query_name == "webview|get_all_webviews") {
            Json labels = Json::array();
            for (const auto& [window_label, record] : s->windows) labels.push_back(window_label);
            return labels;
          }
          WindowRecord* record = s->find(name);
          if (!record) return fail("Window " + name + " not found");
          return query_window(GTK_WINDOW(record->window), GTK_WIDGET(record->view), query_name);
        },
        Result<Json>(fail(kGone)));
  }

 private:
  template <class F>
  Result<void> on_window(const char* what, std::string_view label, F op) {
    auto state = m_state.lock();
    if (!state) return fail(kGone);
    std::string name(label);
    return state->call_on_ui<Result<void>>(
        [s = state.get(), name, op, what]() -> Result<void> {
          WindowRecord* record = s->find(name);
          if (!record) return fail("Window " + name + " not found", ErrorKind::kNotFound);
          TLOG_DEBUG(kLogTarget, "{} window {}", what, name);
          op(GTK_WINDOW(record->window));
          return {};
        },
        Result<void>(fail(kGone)));
  }

  std::weak_ptr<Desktop::State> m_state;
};

// Hands URLs and files to the default application through GIO (no shell).
class GioOpener : public Opener {
 public:
  Result<void> open_url(const std::string& url) override { return launch_default_handler(url); }
  Result<void> open_path(const std::string& absolute_path) override {
    if (absolute_path.empty() || absolute_path.front() != '/')
      return fail("Not an absolute path", ErrorKind::kInvalidInput);
    GObjectPtr<GFile> file(g_file_new_for_path(absolute_path.c_str()));
    char* uri = g_file_get_uri(file.get());
    std::string text = uri ? uri : "";
    g_free(uri);
    return launch_default_handler(text);
  }
};

// Quits the way closing the window does; main starts the program again once
// the loop has ended (so every child and file is closed first).
class GtkRestarter : public Restarter {
 public:
  explicit GtkRestarter(std::weak_ptr<Desktop::State> state) : m_state(std::move(state)) {}
  void restart() override {
    auto state = m_state.lock();
    if (!state) return;
    state->restart_requested = true;
    state->post([s = state.get()] {
      if (s->gtk_app) g_application_quit(G_APPLICATION(s->gtk_app));
    });
  }

 private:
  std::weak_ptr<Desktop::State> m_state;
};

}  // namespace

std::shared_ptr<EventSink> Desktop::event_sink() { return std::make_shared<GtkEventSink>(m_state); }
std::shared_ptr<Windows> Desktop::windows() { return std::make_shared<GtkWindows>(m_state); }
std::shared_ptr<MainThread> Desktop::main_thread() {
  return std::make_shared<GtkMainThread>(m_state);
}
std::shared_ptr<Opener> Desktop::opener() { return std::make_shared<GioOpener>(); }
std::shared_ptr<Dialogs> Desktop::dialogs() {
  std::weak_ptr<State> weak = m_state;
  return make_dialogs(main_thread(), [weak]() -> GtkWindow* {
    auto state = weak.lock();
    WindowRecord* record = state ? state->find("main") : nullptr;
    return record ? GTK_WINDOW(record->window) : nullptr;
  });
}
std::shared_ptr<Restarter> Desktop::restarter() { return std::make_shared<GtkRestarter>(m_state); }

}  // namespace tandemix::platform::gtk
