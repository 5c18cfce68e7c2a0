// The two windows: the web context they share, each window with its web
// view and user-content manager, their lifetime, and the automation session
// that drives "main" when the application runs with --automation.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "file_policy/grants.hpp"
#include "logging/logger.hpp"
#include "main/bridge.hpp"
#include "platform/gtk/bench_trace.hpp"
#include "platform/gtk/bridge_transport.hpp"
#include "platform/gtk/drops.hpp"
#include "platform/gtk/navigation.hpp"
#include "platform/gtk/splash_picture.hpp"
#include "platform/gtk/state.hpp"
#include "support/private_folder.hpp"

namespace tandemix::platform::gtk {

namespace {

constexpr const char* kSplashWindow = "splashscreen";

// The pages' web process checks its memory every few seconds. Its idle
// footprint lies above the lower mark, so the first check after start-up
// releases what start-up left behind (the closed splash page, the code and
// caches only the first render needed); past the upper mark it releases
// caches at once. No mark ends the process.
constexpr unsigned kWebMemoryLimitMb = 1024;
constexpr double kWebMemoryReleaseMark = 0.04;  // ~40 MB
constexpr double kWebMemoryCriticalMark = 0.5;  // 512 MB
constexpr double kWebMemoryCheckSeconds = 5;

WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data_manager) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, kWebMemoryReleaseMark);
  webkit_memory_pressure_settings_set_strict_threshold(memory, kWebMemoryCriticalMark);
  webkit_memory_pressure_settings_set_poll_interval(memory, kWebMemoryCheckSeconds);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                      "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return context;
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

// Whether the pages follow a dark theme: the theme WebKit sees (GTK_THEME,
// the settings' theme name) or the dark preference.
bool prefers_dark_theme() {
  auto dark_name = [](const char* name) {
    if (!name) return false;
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("dark") != std::string::npos;
  };
  if (dark_name(std::getenv("GTK_THEME"))) return true;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  bool dark = prefer_dark || dark_name(theme);
  g_free(theme);
  return dark;
}

// The pages' window colour (the splash's background, --bg).
const char* page_background() {
  return prefers_dark_theme() ? kPageBackgroundDark : kPageBackgroundLight;
}

void paint_window_background(GtkWidget* window, const char* colour) {
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  std::string rule = std::string("window { background-color: ") + colour + "; }";
  if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

// Under each page: the splash's background and its mark, centred as the
// splash page centres them, so a window shows the logo until its page
// paints: the splash from its first frame while the web process is still
// starting (about a second on a cold start), "main" from being shown until
// its page's first frame after that. The splash page's first frame covers
// it with the same picture.
gboolean draw_splash_mark(GtkWidget* widget, cairo_t* cr, gpointer) {
  GdkRGBA background{};
  gdk_rgba_parse(&background, page_background());
  gdk_cairo_set_source_rgba(cr, &background);
  cairo_paint(cr);
  const double x = std::floor((gtk_widget_get_allocated_width(widget) - kMarkSize) / 2.0);
  const double y = std::floor((gtk_widget_get_allocated_height(widget) - kMarkSize) / 2.0);
  GdkRGBA fill{};
  gdk_rgba_parse(&fill, kMarkFill);
  gdk_cairo_set_source_rgba(cr, &fill);
  for (const auto& t : kMarkTriangles) {
    cairo_move_to(cr, x + t[0], y + t[1]);
    cairo_line_to(cr, x + t[2], y + t[3]);
    cairo_line_to(cr, x + t[4], y + t[5]);
    cairo_close_path(cr);
  }
  cairo_fill(cr);
  return TRUE;
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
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

// A folder of the web views' own: made 0700 and kept so, never through a
// link in its place (files::make_private_folder). Nothing when it failed:
// such a folder is never handed to WebKit.
std::optional<std::string> web_view_folder(const std::filesystem::path& path) {
  if (auto made = files::make_private_folder(path); !made) {
    TLOG_WARN(kLogTarget, "⚠️ {}", made.error().message());
    return std::nullopt;
  }
  return path.string();
}

// The web views' data manager: their data and cache in the folders given,
// each of which passed its judgement. A cache folder that failed has a
// private folder beside the data one stand in for it; without either, the
// web views keep nothing on disk in this run.
WebKitWebsiteDataManager* new_data_manager(const std::optional<std::string>& data,
                                           const std::optional<std::string>& cache,
                                           const std::filesystem::path& stand_in) {
  std::optional<std::string> cache_used = cache;
  if (data && !cache) cache_used = web_view_folder(stand_in);
  if (!data || !cache_used) {
    TLOG_WARN(kLogTarget, "⚠️ The web views keep nothing on disk in this run");
    return webkit_website_data_manager_new_ephemeral();
  }
  if (!cache) TLOG_WARN(kLogTarget, "⚠️ The web views keep their cache in {}", *cache_used);
  return WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data->c_str(),
                   "base-cache-directory", cache_used->c_str(), nullptr));
}

// The window's own settings from its definition.
void configure_window(GtkWindow* window, const app_context::WindowDefinition& def) {
  gtk_window_set_title(window, def.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(def.width), static_cast<int>(def.height));
  if (def.min_width || def.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(def.min_width.value_or(0));
    geometry.min_height = static_cast<int>(def.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (!def.resizable) {
    // A fixed window keeps exactly its configured size.
    gtk_widget_set_size_request(GTK_WIDGET(window), static_cast<int>(def.width),
                                static_cast<int>(def.height));
    gtk_window_set_resizable(window, FALSE);
  }
  if (def.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, def.decorations);
  gtk_window_set_deletable(window, def.closable);
  gtk_window_set_keep_above(window, def.always_on_top);
  gtk_window_set_keep_below(window, def.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, def.skip_taskbar);
  gtk_window_set_accept_focus(window, def.focusable);
}

}  // namespace

void Desktop::State::create_windows() {
  // The web views keep local storage, the HSTS list and their caches inside
  // the application's own data and cache folders, never under a folder named
  // after the executable.
  const char* cache_home = g_get_user_cache_dir();
  // The application's cache folder is ours like the one below it: a link in
  // its place is replaced, never followed to make "webview" in its target.
  const std::filesystem::path cache_root =
      std::filesystem::path(cache_home ? cache_home : "") / app_context::kIdentifier;
  // The folder below one that failed is not ours either.
  std::optional<std::string> cache_dir = web_view_folder(cache_root);
  if (cache_dir) cache_dir = web_view_folder(cache_root / "webview");
  const std::filesystem::path& data_root = app->paths().data_dir;
  GObjectPtr<WebKitWebsiteDataManager> data_manager(new_data_manager(
      web_view_folder(data_root / "webview"), cache_dir, data_root / "webview-cache"));
  web_context = new_web_context(data_manager.get());
  register_app_scheme(*this);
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

WindowRecord* Desktop::State::create_window(const app_context::WindowDefinition& def) {
  auto record = std::make_unique<WindowRecord>();
  record->state = this;
  record->label = def.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only "main" gets the bridge; the splash page has no way to call anything.
  if (def.label == bridge::kBridgeWindow) {
    attach_bridge(*record, content);
    bench::watch_first_frame(content);
  }
  bool automated = options.automation && def.label == "main";
  // The splash page runs in main's web process: a second process would
  // start beside main's and slow main's page down for a page shown a moment.
  // Each view keeps its own content manager, so the splash page still
  // reaches no handler, and its own settings.
  WindowRecord* main_window = def.label == kSplashWindow ? find("main") : nullptr;
  GObjectPtr<WebKitSettings> own_settings(main_window ? webkit_settings_new() : nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      main_window ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_window->view,
                                 "user-content-manager", content, "settings", own_settings.get(),
                                 "is-controlled-by-automation", FALSE, nullptr)
                  : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                 "user-content-manager", content, "is-controlled-by-automation",
                                 automated ? TRUE : FALSE, nullptr));
  g_object_unref(content);  // the view holds it
  record->view = view;
  record->content = content;

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !def.javascript_disabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, def.devtools.value_or(false));
  webkit_settings_set_zoom_text_only(settings, FALSE);
  if (def.user_agent) webkit_settings_set_user_agent(settings, def.user_agent->c_str());

  attach_navigation(*record);
  if (def.label == bridge::kBridgeWindow) {
    DropHandlers drops;
    drops.emit = [this](const std::string& event, const Json& payload) {
      emit_to_pages(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    drops.admit = [this](const std::vector<std::string>& paths) {
      if (app) file_policy::admit_chosen(*app, paths, true);
    };
    attach_drop_handling(view, std::move(drops));
  }

  GtkWidget* window = gtk_application_window_new(gtk_app);
  record->window = window;
  configure_window(GTK_WINDOW(window), def);
  // Until a page paints, its window shows the page's own colour, not the
  // theme's.
  paint_window_background(window, page_background());
  // Each page's view is transparent over the mark drawn natively beneath
  // it: the splash shows the logo from its first frame, and "main", shown
  // when the splash closes, shows it until its page's first frame (opaque:
  // the page paints its own background) covers it, instead of an empty
  // window where the logo just was.
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* mark = gtk_drawing_area_new();
  g_signal_connect(mark, "draw", G_CALLBACK(draw_splash_mark), nullptr);
  gtk_container_add(GTK_CONTAINER(overlay), mark);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view));
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show_all(overlay);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), record.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);

  webkit_web_view_load_uri(view, page_uri_for(def).c_str());
  if (def.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (def.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (def.visible) {
    gtk_widget_show(window);
  } else {
    // A hidden window is still realized at its size, so its page lays out
    // at the size it is shown at: otherwise the page sees a 0x0 viewport
    // until shown, and its first frame waits for the window to be sized and
    // for a second layout.
    gtk_widget_realize(window);
  }
  TLOG_DEBUG(kLogTarget, "window {} created ({})", def.label, def.visible ? "visible" : "hidden");

  WindowRecord* raw = record.get();
  windows[def.label] = std::move(record);
  return raw;
}

void Desktop::State::destroy_windows() {
  // Destroying a window erases its record: collect them first.
  std::vector<GtkWidget*> open;
  for (auto& [label, record] : windows) open.push_back(record->window);
  for (GtkWidget* window : open) gtk_widget_destroy(window);
}

}  // namespace tandemix::platform::gtk
