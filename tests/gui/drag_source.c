/* A window of another program that offers one file to drag, as a file
 * manager does: the end-to-end tests press the mouse on it and move onto the
 * application's window, so the drop arrives through X's drag-and-drop
 * protocol from another process.
 *   tandemix-drag-source FILE X Y
 * The window, titled "Drag source", stands at X,Y; it prints "dragged" once
 * the drag ended. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static gchar* uri;

static void on_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data,
                        guint info, guint time, gpointer user_data) {
  (void)widget, (void)context, (void)info, (void)time, (void)user_data;
  gchar* uris[] = {uri, NULL};
  gtk_selection_data_set_uris(data, uris);
}

static void on_drag_end(GtkWidget* widget, GdkDragContext* context, gpointer user_data) {
  (void)widget, (void)context, (void)user_data;
  printf("dragged\n");
  fflush(stdout);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) {
    fprintf(stderr, "usage: tandemix-drag-source FILE X Y\n");
    return 2;
  }
  GError* error = NULL;
  uri = g_filename_to_uri(argv[1], NULL, &error);
  if (uri == NULL) {
    fprintf(stderr, "tandemix-drag-source: %s\n", error->message);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
  gtk_window_move(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  GtkWidget* button = gtk_button_new_with_label("Drag me");
  gtk_container_add(GTK_CONTAINER(window), button);
  gtk_drag_source_set(button, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(button);
  g_signal_connect(button, "drag-data-get", G_CALLBACK(on_data_get), NULL);
  g_signal_connect(button, "drag-end", G_CALLBACK(on_drag_end), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
