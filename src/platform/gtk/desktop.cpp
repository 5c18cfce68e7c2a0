#include "platform/gtk/desktop.hpp"

#include "commands/platform.hpp"
#include "platform/gtk/dialogs.hpp"
#include "platform/gtk/drops.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "logging/logger.hpp"
#include "main/bridge.hpp"
#include "main/deep_link.hpp"
#include "main/setup_hook.hpp"
#include "main/url.hpp"
#include "support/log_text.hpp"

namespace tandemix::platform::gtk {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::platform::gtk";

// Delivers an event inside the page; the page's bridge module defines the
// receiver once it is ready.
constexpr const char* kDeliverEventScript =
    "const bridge = window.__TANDEMIX_BRIDGE__; if (bridge) bridge.deliver(name, payload);";

// Events held for a page that has not announced readiness yet; past this
// many, further ones are dropped (with a warning) until it does.
constexpr std::size_t kMaxPendingEvents = 256;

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

}  // namespace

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

  void emit_to_pages(const std::string& name, const std::string& payload_json) {
    for (auto& [label, record] : windows) {
      if (!record->view || !record->takes_events) continue;
      if (!record->ready) {
        if (record->pending.size() >= kMaxPendingEvents) {
          TLOG_WARN(kLogTarget, "page of window {} is not ready; event {} dropped", label,
                    log_safe(name));
          continue;
        }
        record->pending.emplace_back(name, payload_json);
        continue;
      }
      deliver(*record, name, payload_json);
    }
  }

  // The page of `record` announced readiness: it gets what waited for it.
  void page_ready(WindowRecord& record) {
    record.ready = true;
    TLOG_DEBUG(kLogTarget, "page of window {} is ready for events", record.label);
    while (!record.pending.empty() && record.view) {
      auto [name, payload] = std::move(record.pending.front());
      record.pending.pop_front();
      deliver(record, name, payload);
    }
  }

  static void deliver(WindowRecord& record, const std::string& name,
                      const std::string& payload_json) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(record.view, kDeliverEventScript, -1,
                                                   g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  // The deep-link service: the URLs of our scheme among a launch's arguments
  // go to the pages as "deep-link://new-url" and to the registered handlers.
  void deliver_deep_links(const std::vector<std::string>& args) {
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

  void create_windows();
  WindowRecord* create_window(const app_context::WindowDefinition& def);
  int on_command_line(GApplicationCommandLine* command_line);
  void serve(WebKitURISchemeRequest* request);
};

namespace {

std::string page_uri_for(const app_context::WindowDefinition& def) {
  // "index.html" is the origin itself; other pages are joined to it.
  if (def.url == "index.html") return std::string(kAppOrigin) + "/";
  return std::string(kAppOrigin) + "/" + def.url;
}

#ifdef TANDEMIX_BENCH_HOOKS
// Benchmark builds only. TANDEMIX_BENCH_TRACE=startup prints
// "bench-trace answered <cmd>" to stderr whenever an answer goes back to the
// page; TANDEMIX_BENCH_TRACE=arrivals records when each get_environment call
// arrives (the page's invoke loop) and prints the list on SIGUSR2, so round
// trips are timed on this side at microsecond resolution (the page's clock
// is coarsened to a millisecond); SIGUSR2 writes the list to
// $TANDEMIX_BENCH_ARRIVALS_FILE. Either value enables SIGUSR1 (see run()).
enum class BenchTrace { kOff, kStartup, kArrivals };

BenchTrace bench_trace() {
  static const BenchTrace mode = [] {
    const char* value = std::getenv("TANDEMIX_BENCH_TRACE");
    if (!value) return BenchTrace::kOff;
    return std::string_view(value) == "arrivals" ? BenchTrace::kArrivals : BenchTrace::kStartup;
  }();
  return mode;
}

// UI thread only.
std::vector<int64_t>& bench_arrivals() {
  static std::vector<int64_t> arrivals;
  return arrivals;
}

int64_t bench_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes the arrival list as a JSON array to $TANDEMIX_BENCH_ARRIVALS_FILE,
// then says so on stderr, and starts a new list.
void bench_write_arrivals() {
  std::string list = "[";
  for (size_t i = 0; i < bench_arrivals().size(); ++i)
    list += (i ? "," : "") + std::to_string(bench_arrivals()[i]);
  list += "]";
  bench_arrivals().clear();
  const char* path = std::getenv("TANDEMIX_BENCH_ARRIVALS_FILE");
  if (!path) return;
  if (FILE* file = std::fopen(path, "w")) {
    std::fwrite(list.data(), 1, list.size(), file);
    std::fclose(file);
  }
  std::fputs("bench-trace arrivals written\n", stderr);
}

// The name of the command a message carries when answers are traced; empty
// otherwise.
std::string bench_traced_command(const std::string& message) {
  if (bench_trace() != BenchTrace::kStartup) return {};
  auto parsed = parse_json(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
    return {};
  return (*parsed)["cmd"].get<std::string>();
}
#endif

// The context a page message arrives in belongs to WebKit, which lets go of
// it once the page has been quiet for a while. An answer that comes later
// (a slow command) then holds the last reference, and tearing that
// context's VM down while a reply was pending crashed inside JavaScriptCore.
// Such a context is therefore kept for the rest of the process; it happens
// at most once per quiet spell. UI thread only.
void release_message_context(JSCContext* context) {
  if (G_OBJECT(context)->ref_count > 1) {
    g_object_unref(context);
    return;
  }
  TLOG_DEBUG(kLogTarget, "keeping a page message context WebKit has let go of");
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer user_data) {
#ifdef TANDEMIX_BENCH_HOOKS
  const int64_t arrived = bench_trace() == BenchTrace::kArrivals ? bench_now_us() : 0;
#endif
  auto* record = static_cast<WindowRecord*>(user_data);
  Desktop::State* state = record->state;
  char* json = jsc_value_to_json(value, 0);
  std::string message = json ? json : "";
  g_free(json);
#ifdef TANDEMIX_BENCH_HOOKS
  if (arrived && message.find("\"cmd\":\"get_environment\"") != std::string::npos)
    bench_arrivals().push_back(arrived);
#endif
  const char* uri = record->view ? webkit_web_view_get_uri(record->view) : nullptr;

  webkit_script_message_reply_ref(reply);
  JSCContext* js_context = jsc_value_get_context(value);
  g_object_ref(js_context);
  std::weak_ptr<Desktop::State> weak = state->weak_from_this();
#ifdef TANDEMIX_BENCH_HOOKS
  std::string traced = bench_traced_command(message);
#endif
  auto send = [=](const std::string& envelope) {
    JSCValue* answer = jsc_value_new_string(js_context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(reply);
    release_message_context(js_context);
#ifdef TANDEMIX_BENCH_HOOKS
    if (!traced.empty()) std::fprintf(stderr, "bench-trace answered %s\n", traced.c_str());
#endif
  };
  std::thread::id ui = state->ui_thread;
  auto reply_fn = [weak, send, ui](std::string envelope) {
    if (std::this_thread::get_id() == ui) {
      send(envelope);
      return;
    }
    if (auto s = weak.lock()) s->post([send, envelope = std::move(envelope)]() { send(envelope); });
  };
  std::string label = record->label;
  handle_bridge_message(*state->app, label, uri ? uri : "", message, reply_fn, [state, label]() {
    if (WindowRecord* r = state->find(label)) state->page_ready(*r);
  });
  return TRUE;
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
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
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
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* record = static_cast<WindowRecord*>(user_data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  switch (decide_navigation(target, true)) {
    case NavigationDecision::kAllow:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        webkit_policy_decision_ignore(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationDecision::kOpenExternally:
      webkit_policy_decision_ignore(decision);
      // Only a user's click leaves the application; scripted navigations do not.
      if (webkit_navigation_action_is_user_gesture(action)) {
        GError* raw = nullptr;
        if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &raw)) {
          GErrorPtr error(raw);
          TLOG_WARN(kLogTarget, "could not open a link externally: {}",
                    error ? error->message : "unknown");
        }
      }
      return TRUE;
    case NavigationDecision::kDeny:
      TLOG_WARN(kLogTarget, "blocked navigation of window {} outside the application",
                record->label);
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer user_data) {
  auto* record = static_cast<WindowRecord*>(user_data);
  Desktop::State* state = record->state;
  TLOG_DEBUG(kLogTarget, "window {} closed", record->label);
  // The view and its content manager die with the window; no handler of
  // theirs may reach the record after this.
  if (record->view) g_signal_handlers_disconnect_by_data(record->view, record);
  if (record->content) g_signal_handlers_disconnect_by_data(record->content, record);
  g_signal_handlers_disconnect_by_data(record->window, record);
  record->view = nullptr;
  record->content = nullptr;
  // Erasing frees `record`: copy the label first.
  std::string label = record->label;
  state->windows.erase(label);
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  static_cast<Desktop::State*>(user_data)->serve(request);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer user_data) {
  auto* state = static_cast<Desktop::State*>(user_data);
  WindowRecord* main = state->find("main");
  return main ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                           gpointer user_data) {
  auto* state = static_cast<Desktop::State*>(user_data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app_context::kProductName);
  const auto& v = state->context->package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), state);
  TLOG_INFO(kLogTarget, "automation session started");
}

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
  std::vector<GtkWidget*> open;
  for (auto& [label, record] : state->windows) open.push_back(record->window);
  for (GtkWidget* window : open) gtk_widget_destroy(window);
  if (state->gtk_app) g_application_quit(G_APPLICATION(state->gtk_app));
  return G_SOURCE_CONTINUE;
}

}  // namespace

void Desktop::State::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = app_context::request_path_of(uri ? uri : "", kAppOrigin);
  const auto& ctx = *context;
  auto resolved = app_context::resolve_asset(ctx.assets, ctx.configuration.security.csp, path);

  int status = resolved ? 200 : 500;
  std::string body = resolved ? std::move(resolved->bytes) : resolved.error().message();
  std::string content_type = resolved ? resolved->content_type : "text/plain";

  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status),
                                        status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (resolved && resolved->policy_header)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                resolved->policy_header->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

WindowRecord* Desktop::State::create_window(const app_context::WindowDefinition& def) {
  auto record = std::make_unique<WindowRecord>();
  record->state = this;
  record->label = def.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only "main" gets the bridge; the splash page has no way to call anything.
  if (def.label == kBridgeWindow) {
    record->takes_events = true;
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kBridgeHandlerName).c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), record.get());
  }
  bool automated = options.automation && def.label == "main";
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                   content, "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  g_object_unref(content);  // the view holds it
  record->view = view;
  record->content = content;

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !def.javascript_disabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, def.devtools.value_or(false));
  webkit_settings_set_zoom_text_only(settings, FALSE);
  if (def.user_agent) webkit_settings_set_user_agent(settings, def.user_agent->c_str());

  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), record.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), record.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   record.get());
  if (def.label == kBridgeWindow) {
    DropHandlers drops;
    drops.emit = [this](const std::string& event, const Json& payload) {
      emit_to_pages(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    drops.admit = [this](const std::vector<std::string>& paths) {
      if (app) commands::admit_dropped_paths(*app, paths);
    };
    attach_drop_handling(view, std::move(drops));
  }

  GtkWidget* window = gtk_application_window_new(gtk_app);
  record->window = window;
  gtk_window_set_title(GTK_WINDOW(window), def.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(def.width),
                              static_cast<int>(def.height));
  if (def.min_width || def.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(def.min_width.value_or(0));
    geometry.min_height = static_cast<int>(def.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (!def.resizable) {
    // A fixed window keeps exactly its configured size.
    gtk_widget_set_size_request(window, static_cast<int>(def.width), static_cast<int>(def.height));
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  }
  if (def.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window), def.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), def.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), def.always_on_top);
  gtk_window_set_keep_below(GTK_WINDOW(window), def.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), def.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), def.focusable);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), record.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);

  webkit_web_view_load_uri(view, page_uri_for(def).c_str());
  if (def.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (def.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (def.visible) gtk_widget_show(window);
  TLOG_DEBUG(kLogTarget, "window {} created ({})", def.label, def.visible ? "visible" : "hidden");

  WindowRecord* raw = record.get();
  windows[def.label] = std::move(record);
  return raw;
}

namespace {

// Creates the missing folders of `path`, each 0700; folders that exist keep
// their mode (the user may have chosen a wider one for a parent).
void create_private_folders(const std::filesystem::path& path) {
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// A folder of the web views' own: created 0700, and kept so.
std::string web_view_folder(const std::filesystem::path& path) {
  create_private_folders(path);
  ::chmod(path.c_str(), 0700);
  return path.string();
}

}  // namespace

void Desktop::State::create_windows() {
  // The web views keep local storage, the HSTS list and their caches inside
  // the application's own data and cache folders, never under a folder named
  // after the executable.
  const char* cache_home = g_get_user_cache_dir();
  std::filesystem::path cache_dir = std::filesystem::path(cache_home ? cache_home : "") /
                                    app_context::kIdentifier / "webview";
  std::filesystem::path data_dir = app->paths().data_dir / "webview";
  GObjectPtr<WebKitWebsiteDataManager> data_manager(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", web_view_folder(data_dir).c_str(),
      "base-cache-directory", web_view_folder(cache_dir).c_str(), nullptr)));
  web_context = webkit_web_context_new_with_website_data_manager(data_manager.get());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, this,
                                         nullptr);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  if (context->window_icon) {
    const auto& icon = *context->window_icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  for (const auto& def : context->configuration.windows)
    if (def.create) create_window(def);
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
    std::vector<GtkWidget*> created;
    for (auto& [label, record] : windows) created.push_back(record->window);
    for (GtkWidget* window : created) gtk_widget_destroy(window);
    g_application_quit(G_APPLICATION(gtk_app));
    return 1;
  }
  // A launch that a link caused hands the link over right after set-up.
  deliver_deep_links(args);
  return 0;
}

// ----- platform services -----

namespace {

constexpr const char* kGone = "The window system is not running";

class GtkEventSink : public EventSink {
 public:
  explicit GtkEventSink(std::weak_ptr<Desktop::State> state) : m_state(std::move(state)) {}
  VoidResult emit(std::string_view name, const Json& payload) override {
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
  if (what == "window|title") return Json(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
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
  VoidResult show(std::string_view label) override {
    return on_window("show", label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  VoidResult close(std::string_view label) override {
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
  VoidResult unminimize(std::string_view label) override {
    return on_window("unminimize", label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  VoidResult set_focus(std::string_view label) override {
    return on_window("focus", label,
                     [](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
  }
  VoidResult request_user_attention(std::string_view label) override {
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
  VoidResult on_window(const char* what, std::string_view label, F op) {
    auto state = m_state.lock();
    if (!state) return fail(kGone);
    std::string name(label);
    return state->call_on_ui<VoidResult>(
        [s = state.get(), name, op, what]() -> VoidResult {
          WindowRecord* record = s->find(name);
          if (!record) return fail("Window " + name + " not found", ErrorKind::kNotFound);
          TLOG_DEBUG(kLogTarget, "{} window {}", what, name);
          op(GTK_WINDOW(record->window));
          return {};
        },
        VoidResult(fail(kGone)));
  }

  std::weak_ptr<Desktop::State> m_state;
};

// Hands URLs and files to the default application through GIO (no shell).
class GioOpener : public Opener {
 public:
  VoidResult open_url(const std::string& url) override { return launch(url); }
  VoidResult open_path(const std::string& absolute_path) override {
    if (absolute_path.empty() || absolute_path.front() != '/')
      return fail("Not an absolute path", ErrorKind::kInvalidInput);
    GObjectPtr<GFile> file(g_file_new_for_path(absolute_path.c_str()));
    char* uri = g_file_get_uri(file.get());
    std::string text = uri ? uri : "";
    g_free(uri);
    return launch(text);
  }

 private:
  static VoidResult launch(const std::string& uri) {
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
    GErrorPtr error(raw);
    return fail(error ? error->message : "Failed to open");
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

Desktop::Desktop(DesktopOptions options) : m_state(std::make_shared<State>(options)) {}

std::shared_ptr<Dialogs> Desktop::dialogs() {
  std::weak_ptr<State> weak = m_state;
  return make_dialogs(main_thread(), [weak]() -> GtkWindow* {
    auto state = weak.lock();
    WindowRecord* record = state ? state->find("main") : nullptr;
    return record ? GTK_WINDOW(record->window) : nullptr;
  });
}
std::shared_ptr<Restarter> Desktop::restarter() { return std::make_shared<GtkRestarter>(m_state); }
bool Desktop::restart_requested() const { return m_state->restart_requested.load(); }


Desktop::~Desktop() = default;

std::shared_ptr<EventSink> Desktop::event_sink() { return std::make_shared<GtkEventSink>(m_state); }
std::shared_ptr<Windows> Desktop::windows() { return std::make_shared<GtkWindows>(m_state); }
std::shared_ptr<MainThread> Desktop::main_thread() {
  return std::make_shared<GtkMainThread>(m_state);
}
std::shared_ptr<Opener> Desktop::opener() { return std::make_shared<GioOpener>(); }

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
#ifdef TANDEMIX_BENCH_HOOKS
  // Benchmark builds: SIGUSR1 closes every window, as the user's close
  // button does, so the harness can time a quit from outside.
  if (bench_trace() != BenchTrace::kOff) {
    g_unix_signal_add(
        SIGUSR2,
        [](gpointer) -> gboolean {
          bench_write_arrivals();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer data) -> gboolean {
          auto* state = static_cast<Desktop::State*>(data);
          std::vector<GtkWidget*> open;
          for (auto& [label, record] : state->windows) open.push_back(record->window);
          for (GtkWidget* window : open) gtk_widget_destroy(window);
          return G_SOURCE_CONTINUE;
        },
        &s);
  }
#endif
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
