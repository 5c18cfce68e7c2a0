#pragma once
// The hand-over from the splash window to the main window.
#include "app/app.hpp"

namespace tandemix::commands {

// Closes "splashscreen" (a failure is the command's error and leaves "main"
// alone), then shows "main" (a failure is the error) and focuses it (a
// failure is ignored). Missing windows are skipped. Runs on a worker; the
// window calls hop to the UI thread.
Result<void> close_splashscreen(App& app);

}  // namespace tandemix::commands
