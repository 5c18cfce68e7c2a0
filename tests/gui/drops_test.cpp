// Files dropped on the main window, through the desktop as it runs: the
// application's windows are created, and the drag signals reach the main
// window's web view as GTK delivers them, with the data as a selection.
// A drag from outside has no source window here, so its drop's own request
// for the data finds no selection (GTK says so on stderr) and the data
// arrives as this test hands it over.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>

#include "app_context/application_context.hpp"
#include "kit/test_kit.hpp"
#include "platform/gtk/desktop.hpp"
#include "web_assets/embedded_assets.hpp"

// From gdk/gdkx.h, whose X11 macros clash with GoogleTest's names.
extern "C" GType gdk_x11_drag_context_get_type(void);

namespace tandemix::platform::gtk {
namespace {

namespace fs = std::filesystem;

// The view of "main": the one the drop handling keeps its state on (the
// splash page's view takes no drops).
WebKitWebView* main_view() {
  WebKitWebView* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
      if (WEBKIT_IS_WEB_VIEW(widget) && g_object_get_data(G_OBJECT(widget), "tandemix-drop-state"))
        found = WEBKIT_WEB_VIEW(widget);
      if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
              (*static_cast<std::function<void(GtkWidget*)>*>(data))(child);
            },
            &visit);
    };
    visit(GTK_WIDGET(item->data));
  }
  g_list_free(toplevels);
  return found;
}

// The data of a drag as the receiving widget gets it: a text/uri-list
// selection, converted through a clipboard of this process.
GtkSelectionData* uri_list(const std::vector<fs::path>& paths) {
  static std::vector<std::string> uris;
  uris.clear();
  for (const auto& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    uris.emplace_back(uri);
    g_free(uri);
  }
  GtkClipboard* clipboard = gtk_clipboard_get(gdk_atom_intern_static_string("TANDEMIX_DROP"));
  static GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_clipboard_set_with_data(
      clipboard, &target, 1,
      [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
        std::vector<gchar*> list;
        for (auto& uri : uris) list.push_back(uri.data());
        list.push_back(nullptr);
        gtk_selection_data_set_uris(data, list.data());
      },
      nullptr, nullptr);
  return gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"));
}

// A drop as GTK delivers it: (motion,) the drop, then its data.
void drop(WebKitWebView* view, GdkDragContext* context, const std::vector<fs::path>& paths,
          bool with_motion) {
  gboolean handled = FALSE;
  if (with_motion)
    g_signal_emit_by_name(view, "drag-motion", context, 10, 20, GDK_CURRENT_TIME, &handled);
  g_signal_emit_by_name(view, "drag-drop", context, 10, 20, GDK_CURRENT_TIME, &handled);
  GtkSelectionData* data = uri_list(paths);
  ASSERT_NE(data, nullptr);
  g_signal_emit_by_name(view, "drag-data-received", context, 10, 20, data, 0u, GDK_CURRENT_TIME);
  gtk_selection_data_free(data);
}

// Stands in for the web engine's own drag handling, after the window's:
// counts what reaches it and keeps the engine itself out (a drag it never
// started would confuse it).
struct Engine {
  int motions = 0;
  int drops = 0;
  int data = 0;

  void attach(WebKitWebView* view) {
    g_signal_connect(
        view, "drag-motion",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) -> gboolean {
          ++static_cast<Engine*>(self)->motions;
          return TRUE;
        }),
        this);
    g_signal_connect(
        view, "drag-drop",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) -> gboolean {
          ++static_cast<Engine*>(self)->drops;
          return TRUE;
        }),
        this);
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, gint, gint,
                                    GtkSelectionData*, guint, guint, gpointer self) {
                       ++static_cast<Engine*>(self)->data;
                       g_signal_stop_emission_by_name(widget, "drag-data-received");
                     }),
                     this);
  }
};

bool readable(testkit::TestApp& app, const fs::path& path) {
  return static_cast<bool>(app.invoke("read_file_content", {{"filePath", path.string()}}));
}

TEST(Drops, AFileDroppedFromOutsideIsTheUsersAndAPageDragAdmitsNothing) {
  testkit::TestApp app;
  ASSERT_TRUE(app.invoke("create_onboarding_user", {{"name", "Ann"}, {"email", "ann@x.io"}}));
  // Two folders below any folder the page may read on its own.
  testkit::TempDir dir;
  const fs::path dropped = dir.path() / "deep" / "er" / "dropped.txt";
  const fs::path dragged = dir.path() / "deep" / "er" / "dragged.txt";
  testkit::write_file(dropped, "dropped on the window");
  testkit::write_file(dragged, "dragged inside the page");

  auto context = app_context::build_application_context(web_assets::generated::embedded_assets(),
                                                        EndpointSet::offline());
  ASSERT_TRUE(context) << context.error().message();

  struct Run {
    testkit::TestApp* app;
    fs::path dropped, dragged;
    bool ran = false;
    Engine engine;
  } run{&app, dropped, dragged};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto& run = *static_cast<Run*>(data);
        WebKitWebView* view = main_view();
        if (view == nullptr) return G_SOURCE_CONTINUE;  // "main" is not made yet
        run.ran = true;
        run.engine.attach(view);
        EXPECT_FALSE(readable(*run.app, run.dropped)) << "before the drop";

        // A drag from another application: no source in this process.
        // (The X11 backend's own context, made without a source window: no
        // motion, whose answer goes to the source's window.)
        GdkDragContext* outside =
            GDK_DRAG_CONTEXT(g_object_new(gdk_x11_drag_context_get_type(), nullptr));
        drop(view, outside, {run.dropped}, false);
        g_object_unref(outside);
        EXPECT_TRUE(readable(*run.app, run.dropped)) << "after the drop";
        EXPECT_EQ(run.engine.motions, 0) << "a file from outside is kept from the web engine";
        EXPECT_EQ(run.engine.drops, 0);
        EXPECT_EQ(run.engine.data, 0);

        // A drag from this process (the page's own): its source is ours.
        GtkWidget* source = gtk_invisible_new();
        gtk_widget_show(source);
        GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(targets, 0);
        GdkDragContext* own =
            gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, 1, nullptr, 0, 0);
        gtk_target_list_unref(targets);
        EXPECT_NE(own, nullptr);
        if (own != nullptr) {
          EXPECT_EQ(gtk_drag_get_source_widget(own), source);
          drop(view, own, {run.dragged}, true);
          gtk_drag_cancel(own);
        }
        EXPECT_FALSE(readable(*run.app, run.dragged)) << "a drag of the page's own";
        EXPECT_TRUE(readable(*run.app, run.dropped)) << "the earlier drop still counts";
        EXPECT_EQ(run.engine.motions, 1) << "the page's drag stays with the web engine";
        EXPECT_EQ(run.engine.drops, 1);
        EXPECT_EQ(run.engine.data, 1);

        EXPECT_FALSE(readable(*run.app, run.dragged)) << "only what was dropped";

        g_application_quit(g_application_get_default());
        return G_SOURCE_REMOVE;
      },
      &run);

  Desktop desktop(DesktopOptions{});
  char name[] = "gui_tests";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(desktop.run(app.app(), std::move(*context), 1, argv), 0);
  EXPECT_TRUE(run.ran) << "the main window never appeared";
}

}  // namespace
}  // namespace tandemix::platform::gtk
