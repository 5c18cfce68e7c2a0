/*
 * Takes drags from other applications away from the web view and turns them into page events. One
 * heap DropState per view is shared by the four signal handlers and freed with the widget. It
 * tracks whether an enter event has been sent (inside) and whether a drop is waiting for its data
 * (dropping). Motion sends enter, then over; drag-drop requests the URI list, and the data handler
 * turns it into local paths, admits them and sends the drop event. Drags whose source widget is in
 * this process are left to WebKit.
 */
#include "platform/gtk/drops.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/drag_events.hpp"

namespace tandemix::platform::gtk {

namespace {

struct DropState {
  DropHandlers handlers;
  bool inside = false;
  bool dropping = false;
};

// A drag has a source widget only when it starts in this process. Such drags return FALSE below,
// so WebKit's own handlers see them.
bool is_external(GdkDragContext* context) { return gtk_drag_get_source_widget(context) == nullptr; }

DragPosition position(gint x, gint y) { return DragPosition{x, y}; }

void emit(DropState& state, std::string_view event, const Json& payload) {
  state.handlers.emit(std::string(event), payload);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer user_data) {
  if (!is_external(context)) return FALSE;
  auto* state = static_cast<DropState*>(user_data);
  if (!state->inside) {
    state->inside = true;
    // The enter event carries no paths yet, because they are only read on drop.
    emit(*state, kDragEnterEvent, write_json(DragDropPayload{{}, position(x, y)}));
  } else {
    emit(*state, kDragOverEvent, write_json(DragOverPayload{position(x, y)}));
  }
  // Offering a copy lets the source keep its file, and returning TRUE keeps the motion from
  // WebKit.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer user_data) {
  if (!is_external(context)) return;
  auto* state = static_cast<DropState*>(user_data);
  // GTK sends a leave right before a drop, too; the drop reports itself.
  if (state->inside && !state->dropping) emit(*state, kDragLeaveEvent, nullptr);
  state->inside = false;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer user_data) {
  if (!is_external(context)) return FALSE;
  auto* state = static_cast<DropState*>(user_data);
  // Marks the leave GTK sends next as part of the drop. The data arrives later, through
  // drag-data-received.
  state->dropping = true;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  gtk_drag_get_data(widget, context, uri_list, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* data, guint, guint time, gpointer user_data) {
  if (!is_external(context)) return;
  auto* state = static_cast<DropState*>(user_data);
  // Data not requested by our own drop is ignored. Both flags are reset, so the next drag starts
  // again with an enter.
  if (!state->dropping) return;
  state->dropping = false;
  state->inside = false;
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      // URIs with no local file name, such as http links, are skipped.
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // The drop counts as successful only if a path was found. Delete is FALSE, so the source keeps
  // its files. The drop event below is sent even with no paths, so the page still learns the drag
  // ended.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  // Keep the web engine from acting on the drop (it would open the file).
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (!paths.empty()) state->handlers.admit(paths);
  emit(*state, kDragDropEvent, write_json(DragDropPayload{std::move(paths), position(x, y)}));
}

}  // namespace

void attach_drop_handling(WebKitWebView* view, DropHandlers handlers) {
  auto* state = new DropState{std::move(handlers)};
  GtkWidget* widget = GTK_WIDGET(view);
  g_signal_connect(widget, "drag-motion", G_CALLBACK(on_drag_motion), state);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(on_drag_leave), state);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
  // The state lives as long as the widget: GTK deletes it when the view is destroyed.
  g_object_set_data_full(G_OBJECT(widget), "tandemix-drop-state", state,
                         [](gpointer data) { delete static_cast<DropState*>(data); });
}

}  // namespace tandemix::platform::gtk
