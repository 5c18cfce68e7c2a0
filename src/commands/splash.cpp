#include "commands/splash.hpp"

namespace tandemix::commands {

Result<void> close_splashscreen(App& app) {
  platform::Windows* windows = app.windows();
  if (!windows) return {};
  TRY(windows->close_if_present("splashscreen"));
  if (windows->has_window("main")) {
    TRY(windows->show("main"));
    // Focus is a request the window manager may refuse; the main window is
    // shown either way.
    (void)windows->set_focus("main");
  }
  return {};
}

}  // namespace tandemix::commands
