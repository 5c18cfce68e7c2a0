#pragma once
// The start-up work that runs once the desktop layer has created its windows
// (database, Help Desk documentation, deep-link listener, npm folders), and
// the callback for a second launch of the application. Both run on the UI
// thread.
#include "app/app.hpp"
#include "main/deep_link.hpp"

namespace tandemix {

// Fails only when the database cannot be initialised; start-up then ends
// with "Failed to setup app: {error}".
Result<void> run_setup_hook(App& app, deep_link::DeepLinkSource& deep_links);

// A further launch of the application: brings "main" to the front. The
// launch's arguments and working directory are not used here.
void on_second_instance(App& app);

}  // namespace tandemix
