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

// This is what each call reports when the desktop state is gone or the UI thread cannot run the
// work.
constexpr const char* kGone = "The window system is not running";

class GtkEventSink : public EventSink {
 public:
  explicit GtkEventSink(std::weak_ptr<Desktop::State> state) : m_state(std::move(state)) {}
  Result<void> emit(std::string_view name, const Json& payload) override {
    // The payload is serialised on the caller's thread, so only text crosses to the UI thread.
    // With no live state the event is dropped and success is still returned.
    std::string text = dump_json_lossy(payload);
    auto state = m_state.lock();
    if (!state || !state->alive.load()) return {};  // no page to tell
    std::weak_ptr<Desktop::State> weak = state;
    // The task holds the state weakly: if the state is gone by the time the task runs, the event
    // is dropped.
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
    // Work posted after the state is gone is dropped without notice.
    if (auto state = m_state.lock()) state->post(std::move(work));
  }

 private:
  std::weak_ptr<Desktop::State> m_state;
};

class GtkWindows : public Windows {
 public:
  explicit GtkWindows(std::weak_ptr<Desktop::State> state) : m_state(std::move(state)) {}

  bool has_window(std::string_view label) override {
    auto state = m_state.lock();
    if (!state) return false;
    std::string name(label);
    // The lookup runs on the UI thread. The last argument is the answer when it cannot run there,
    // so a missing window system reads as no window.
    return state->call_on_ui<bool>([s = state.get(), name]() { return s->find(name) != nullptr; },
                                   false);
  }
  Result<void> show(std::string_view label) override {
    return on_window("show", label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Result<void> close(std::string_view label) override {
    return on_window("close", label, [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
  }
  // Unlike close, a missing window is not an error here: it yields false, and true means the
  // window was destroyed.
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

 private:
  // Shared by the per-window calls, it finds the window by label on the UI thread and applies op
  // there. An unknown label gives a not-found error naming the window; a state that is gone gives
  // kGone.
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
    // The flag is set before the quit is posted, so it is already true when run() returns and the
    // caller reads it.
    state->restart_requested = true;
    state->post([s = state.get()] {
      if (s->gtk_app) g_application_quit(G_APPLICATION(s->gtk_app));
    });
  }

 private:
  std::weak_ptr<Desktop::State> m_state;
};

}  // namespace

// Each call makes a new service that holds the state weakly, so a service kept by the core does
// not own the desktop state.
std::shared_ptr<EventSink> Desktop::event_sink() { return std::make_shared<GtkEventSink>(m_state); }
std::shared_ptr<Windows> Desktop::windows() { return std::make_shared<GtkWindows>(m_state); }
std::shared_ptr<MainThread> Desktop::main_thread() {
  return std::make_shared<GtkMainThread>(m_state);
}
// The opener needs no desktop state and goes straight to GIO on the caller's thread.
std::shared_ptr<Opener> Desktop::opener() { return std::make_shared<GioOpener>(); }
std::shared_ptr<Dialogs> Desktop::dialogs() {
  std::weak_ptr<State> weak = m_state;
  // The parent is looked up each time a dialog is built. It is the window labelled "main", or null
  // when that window is missing or the state is gone.
  return make_dialogs(main_thread(), [weak]() -> GtkWindow* {
    auto state = weak.lock();
    WindowRecord* record = state ? state->find("main") : nullptr;
    return record ? GTK_WINDOW(record->window) : nullptr;
  });
}
std::shared_ptr<Restarter> Desktop::restarter() { return std::make_shared<GtkRestarter>(m_state); }

}  // namespace tandemix::platform::gtk
