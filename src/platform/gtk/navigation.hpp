#pragma once
// Where a web view may go and what it loads: our pages come from the
// embedded asset table through the private scheme; navigations outside our
// origin are refused or handed to the system (main/bridge.hpp decides which);
// a page whose web process died is loaded again, and the core is told the
// page was lost. UI thread only.
#include <string>

#include "platform/gtk/state.hpp"
#include "support/result.hpp"

namespace tandemix::platform::gtk {

// The address of a window's page at our origin.
std::string page_uri_for(const app_context::WindowDefinition& def);

// Registers our scheme (secure, CORS-enabled) on the state's web context,
// served from the state's application context.
void register_app_scheme(Desktop::State& state);

// Follows the view of `record`: page loads, navigation decisions and the end
// of its web process.
void attach_navigation(WindowRecord& record);

// Hands a URI to the system's default handler through GIO (no shell).
Result<void> launch_default_handler(const std::string& uri);

}  // namespace tandemix::platform::gtk
