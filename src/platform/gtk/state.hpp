#pragma once
// What the files of the desktop layer share: the window records, the layer's
// state (Desktop::State), GObject ownership helpers and the log target.
// Internal to src/platform/gtk.
//
// Threading: members marked "UI thread only" are touched on the thread that
// runs Desktop::run; post() and call_on_ui() may be called from any thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app_context/application_context.hpp"
#include "main/deep_link.hpp"
#include "platform/gtk/desktop.hpp"

namespace tandemix::platform::gtk {

inline constexpr const char* kLogTarget = "quillmar_tandemix::platform::gtk";

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// One window with its web view. Lives from creation until GTK destroys the
// window. UI thread only.
struct WindowRecord {
  Desktop::State* state = nullptr;
  std::string label;
  GtkWidget* window = nullptr;                  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;                // owned by `window`
  WebKitUserContentManager* content = nullptr;  // owned by `view`
  bool ready = false;                           // the page announced it takes events
  // Events emitted before the page was ready, oldest first; sent right after
  // its announcement. Only windows with the bridge can announce, so only
  // they hold events.
  bool takes_events = false;
  std::deque<std::pair<std::string, std::string>> pending;
};

struct Desktop::State : std::enable_shared_from_this<Desktop::State>, deep_link::DeepLinkSource {
  explicit State(DesktopOptions o) : options(o) {}

  DesktopOptions options;
  // True while the UI loop runs; work for the UI thread is refused otherwise.
  std::atomic<bool> alive{false};
  std::thread::id ui_thread;

  // ----- UI thread only -----
  App* app = nullptr;
  std::optional<app_context::ApplicationContext> context;
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<WindowRecord>> windows;
  std::vector<std::function<void(const std::string&)>> deep_link_listeners;
  bool started = false;
  int exit_status = 0;
  // Why the start failed, shown in a dialog once the loop has ended.
  std::optional<std::string> startup_failure;
  std::atomic<bool> restart_requested{false};

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  // Queues work for the UI thread (always deferred, never inline).
  void post(std::function<void()> work) {
    auto* job = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Runs `work` on the UI thread and returns its result: inline when called
  // there, otherwise queued and waited for. `gone` is the answer when the UI
  // loop is not running (before start-up or after the application quit).
  template <class R>
  R call_on_ui(std::function<R()> work, R gone) {
    if (on_ui_thread()) return work();
    if (!alive.load()) return gone;
    struct Shared {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<R> result;
    };
    auto shared = std::make_shared<Shared>();
    post([shared, work = std::move(work)]() {
      R r = work();
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(r));
      shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    while (!shared->result) {
      if (!alive.load()) return gone;
      shared->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return std::move(*shared->result);
  }

  WindowRecord* find(std::string_view label) {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second.get();
  }

  // deep_link::DeepLinkSource (called by the setup hook on the UI thread).
  void listen(std::function<void(const std::string& payload)> handler) override {
    deep_link_listeners.push_back(std::move(handler));
  }

  // ----- bridge_transport.cpp -----
  // Sends an event to every page that takes events, holding it for a page
  // that has not announced readiness yet.
  void emit_to_pages(const std::string& name, const std::string& payload_json);
  // The page of `record` announced readiness: it gets what waited for it.
  void page_ready(WindowRecord& record);

  // ----- windows.cpp -----
  void create_windows();
  WindowRecord* create_window(const app_context::WindowDefinition& def);
  // Destroys every window, as the user's close buttons would.
  void destroy_windows();

  // ----- desktop.cpp -----
  // The deep-link service: the URLs of our scheme among a launch's arguments
  // go to the pages as "deep-link://new-url" and to the registered handlers.
  void deliver_deep_links(const std::vector<std::string>& args);
  int on_command_line(GApplicationCommandLine* command_line);
};

}  // namespace tandemix::platform::gtk
