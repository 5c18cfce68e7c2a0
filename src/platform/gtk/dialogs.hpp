#pragma once
// Native dialogs on GTK: file choosers and message dialogs, modal to the
// window "main". Each request hops to the UI thread and answers from there
// when the user closes the dialog; the UI thread never blocks on it.
#include <functional>
#include <memory>

#include "platform/platform.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tandemix::platform::gtk {

std::shared_ptr<Dialogs> make_dialogs(std::shared_ptr<MainThread> main_thread,
                                      std::function<GtkWindow*()> parent);

}  // namespace tandemix::platform::gtk
