/*
 * Shows GTK file choosers and message dialogs for the core's Dialogs interface without blocking
 * anyone. Each request is posted to the UI thread, where the dialog is built, made modal to
 * whatever window the parent function returns at that moment, and shown. The completion callback
 * travels on the heap in a small context passed as the response handler's data. The handler
 * destroys the dialog, frees the context and then calls the callback with the result.
 */
#include "platform/gtk/dialogs.hpp"

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

namespace tandemix::platform::gtk {

namespace {

// Heap box for the completion callback so it can ride through the response signal's data pointer.
// The response handler deletes it.
struct OpenContext {
  std::function<void(std::vector<std::string>)> done;
};
struct MessageContext {
  std::function<void(bool)> done;
};

// Collects the paths of the selected files. Entries with no local path are skipped, and the list
// and every GFile in it are released.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* it = files; it != nullptr; it = it->next) {
    GFile* file = G_FILE(it->data);
    if (char* path = g_file_get_path(file)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_slist_free_full(files, g_object_unref);
  return paths;
}

void on_open_response(GtkDialog* dialog, gint response, gpointer user_data) {
  auto* context = static_cast<OpenContext*>(user_data);
  std::vector<std::string> paths;
  // A cancelled or closed chooser gives an empty list, the same as choosing nothing.
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The callback is moved out before the context is deleted, so it is still valid when called. It
  // runs last, after the dialog is gone.
  auto done = std::move(context->done);
  delete context;
  done(std::move(paths));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer user_data) {
  auto* context = static_cast<MessageContext*>(user_data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  auto done = std::move(context->done);
  delete context;
  // Only the OK button counts as consent. Cancel or closing the window gives false.
  done(response == GTK_RESPONSE_OK);
}

// Unknown kinds fall back to information: "warning" gives a warning dialog, while "question" or ""
// gives an info one.
GtkMessageType message_type(const std::string& kind) {
  if (kind == "error") return GTK_MESSAGE_ERROR;
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  return GTK_MESSAGE_INFO;
}

class GtkDialogs : public Dialogs {
 public:
  GtkDialogs(std::shared_ptr<MainThread> main_thread, std::function<GtkWindow*()> parent)
      : m_main_thread(std::move(main_thread)), m_parent(std::move(parent)) {}

  void open(OpenDialogRequest request,
            std::function<void(std::vector<std::string>)> done) override {
    auto parent = m_parent;
    m_main_thread->post([request = std::move(request), done = std::move(done), parent]() mutable {
      GtkFileChooserAction action =
          request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      // parent() is called here, on the UI thread, so the dialog attaches to the window that
      // exists when it is shown; null leaves it without a parent. An empty title becomes null, so
      // GTK uses its default.
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          request.title.empty() ? nullptr : request.title.c_str(), parent(), action, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.multiple);
      // Local files only, which matches chosen_paths keeping only entries with a local path.
      gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      g_signal_connect(dialog, "response", G_CALLBACK(on_open_response),
                       new OpenContext{std::move(done)});
      gtk_widget_show_all(dialog);
    });
  }

  void message(MessageDialogRequest request, std::function<void(bool)> done) override {
    auto parent = m_parent;
    m_main_thread->post([request = std::move(request), done = std::move(done), parent]() mutable {
      GtkWidget* dialog =
          gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, message_type(request.kind),
                                 GTK_BUTTONS_NONE, "%s", request.message.c_str());
      if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      if (request.cancel_label)
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label->c_str(),
                              GTK_RESPONSE_CANCEL);
      // OK is added after the optional Cancel and made the default response, so Enter confirms.
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                       new MessageContext{std::move(done)});
      gtk_widget_show_all(dialog);
    });
  }

 private:
  std::shared_ptr<MainThread> m_main_thread;
  std::function<GtkWindow*()> m_parent;
};

}  // namespace

std::shared_ptr<Dialogs> make_dialogs(std::shared_ptr<MainThread> main_thread,
                                      std::function<GtkWindow*()> parent) {
  return std::make_shared<GtkDialogs>(std::move(main_thread), std::move(parent));
}

}  // namespace tandemix::platform::gtk
