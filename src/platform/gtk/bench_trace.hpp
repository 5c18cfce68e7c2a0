#pragma once
// Benchmark builds only (TANDEMIX_BENCH_HOOKS, scripts/bench). With
// TANDEMIX_BENCH_TRACE=startup the layer prints "bench-trace answered <cmd>"
// to stderr whenever an answer goes back to the page; with
// TANDEMIX_BENCH_TRACE=arrivals it records when each get_web_app_url or
// get_conversations_for_desk call arrives (the harness's invoke loops), so
// round trips are timed on this side at
// microsecond resolution (the page's clock is coarsened to a millisecond),
// and SIGUSR2 writes the list to $TANDEMIX_BENCH_ARRIVALS_FILE. Either value
// makes SIGUSR1 close every window, as the user's close button does, so the
// harness can time a quit from outside. In start-up mode, "main" also prints
// "bench-trace first-frame" once the main layout's first frame is drawn,
// watched by a script of this layer's own, so the page carries nothing
// for it.
//
// In other builds every piece here is an empty inline that compiles to
// nothing. UI thread only.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gtk/desktop.hpp"

namespace tandemix::platform::gtk::bench {

#ifdef TANDEMIX_BENCH_HOOKS

// What is traced of one page message: made as the message arrives, read
// once its text is known, told when its answer went back.
class MessageTrace {
 public:
  MessageTrace();
  void read(std::string_view message);
  void answered() const;

 private:
  int64_t m_arrived = 0;  // microseconds; 0 when arrivals are not traced
  std::string m_command;  // empty when answers are not traced
};

// The SIGUSR1 and SIGUSR2 handlers, when tracing is on.
void install_signal_handlers(Desktop::State& state);

// The first-frame watch, for the "main" view's content manager.
void watch_first_frame(WebKitUserContentManager* content);

#else

class MessageTrace {
 public:
  void read(std::string_view) {}
  void answered() const {}
};

inline void install_signal_handlers(Desktop::State&) {}
inline void watch_first_frame(WebKitUserContentManager*) {}

#endif

}  // namespace tandemix::platform::gtk::bench
