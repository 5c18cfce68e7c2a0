#pragma once
// Small interfaces the core calls; the GTK layer implements them, tests use
// recording fakes. Implementations must be thread-safe unless said.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_parse.hpp"
#include "support/result.hpp"
#include "support/synchronized.hpp"

namespace tandemix::platform {

// Pushes a named event to every live page. Callable from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Result<void> emit(std::string_view name, const Json& payload) = 0;
};

// Runs work on the UI thread (GTK main loop). Callable from any thread.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> work) = 0;
};

// Hands URLs and files to the system's default applications, without a shell.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> open_path(const std::string& absolute_path) = 0;
};

// The two windows. Calls may come from any thread; implementations hop to
// the UI thread.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> close(std::string_view label) = 0;
  // Closes the window if it exists, checking and closing in one step on the
  // UI thread, so overlapping calls cannot both see it; true if it closed.
  virtual Result<bool> close_if_present(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> set_focus(std::string_view label) = 0;
  virtual Result<void> request_user_attention(std::string_view label) = 0;
};

// Native dialogs. Each call shows one dialog and answers through `done`
// exactly once, on the UI thread; callable from any thread.
struct OpenDialogRequest {
  std::string title;
  bool multiple = false;
  bool directory = false;
};
struct MessageDialogRequest {
  std::string message;
  std::string title;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string ok_label = "OK";
  // With a cancel label the dialog asks (two buttons); without, it informs.
  std::optional<std::string> cancel_label;
};
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen absolute paths; empty when the user cancelled.
  virtual void open(OpenDialogRequest request,
                    std::function<void(std::vector<std::string>)> done) = 0;
  // True when the user chose the ok button.
  virtual void message(MessageDialogRequest request, std::function<void(bool)> done) = 0;
};

// Ends the application the orderly way and starts it again.
class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual void restart() = 0;
};

// A window's page was lost: its web process ended and the window loads the
// page anew, so whatever that page started can no longer be followed or
// stopped by it. The desktop layer fires it with the window's label; the
// parts of the core that keep work on a page's behalf subscribe at set-up.
// Listeners run on the firing thread (the UI thread), in subscription order,
// with no lock held; they must be short. Subscribing and firing are
// thread-safe.
class PageLostSignal {
 public:
  using Listener = std::function<void(std::string_view window_label)>;
  void subscribe(Listener listener) {
    m_listeners.with([&](auto& listeners) { listeners.push_back(std::move(listener)); });
  }
  void fire(std::string_view window_label) const {
    for (const auto& listener : m_listeners.get()) listener(window_label);
  }

 private:
  Synchronized<std::vector<Listener>> m_listeners;
};

// Event sink that drops everything (headless tools without a page).
class NullEventSink : public EventSink {
 public:
  Result<void> emit(std::string_view, const Json&) override { return {}; }
};

}  // namespace tandemix::platform
