#pragma once
// The desktop layer: GTK 3 windows with WebKitGTK views, the private scheme
// that serves the embedded interface, the page bridge, events to the pages,
// single instance over D-Bus and deep links. This header is free of GTK so
// that main() stays so; everything GTK lives in this folder's sources
// (state.hpp is what they share).
//
// Threading: run() owns the calling thread as the UI thread until the
// application quits. The platform services handed out (event sink, windows,
// main thread, opener) may be used from any thread at any time, also before
// run() and after it returned (then they report that the window system is
// gone instead of blocking).
#include <memory>
#include <string_view>

#include "app/app.hpp"
#include "app_context/application_context.hpp"
#include "platform/platform.hpp"

namespace tandemix::platform::gtk {

struct DesktopOptions {
  // Lets WebKitWebDriver drive the application; its session gets "main".
  bool automation = false;
};

class Desktop {
 public:
  explicit Desktop(DesktopOptions options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  std::shared_ptr<EventSink> event_sink();
  std::shared_ptr<Windows> windows();
  std::shared_ptr<MainThread> main_thread();
  std::shared_ptr<Opener> opener();
  std::shared_ptr<Dialogs> dialogs();
  std::shared_ptr<Restarter> restarter();
  // True after the page asked for a restart; main then starts the program
  // again once run() has returned.
  bool restart_requested() const;

  // Runs the application: on the first launch creates the windows, runs the
  // setup hook and the event loop; a further launch hands its arguments to
  // the running instance over D-Bus and returns. The exit status.
  int run(App& app, app_context::ApplicationContext context, int argc, char** argv);

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// Why the application could not start, shown to the person who started it
// (a log line alone is seen by nobody): `reason` in a modal message dialog,
// returning once it is closed. Initialises GTK when nothing has yet; does
// nothing without a display. Main thread only, with no event loop running.
void show_startup_failure(std::string_view reason);

}  // namespace tandemix::platform::gtk
