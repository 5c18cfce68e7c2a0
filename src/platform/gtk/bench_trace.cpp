#include "platform/gtk/bench_trace.hpp"

#ifdef TANDEMIX_BENCH_HOOKS

#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/gtk/state.hpp"
#include "support/json_parse.hpp"

namespace tandemix::platform::gtk::bench {

namespace {

enum class Mode { kOff, kStartup, kArrivals };

Mode mode() {
  static const Mode value = [] {
    const char* text = std::getenv("TANDEMIX_BENCH_TRACE");
    if (!text) return Mode::kOff;
    return std::string_view(text) == "arrivals" ? Mode::kArrivals : Mode::kStartup;
  }();
  return value;
}

// UI thread only.
std::vector<int64_t>& arrivals() {
  static std::vector<int64_t> list;
  return list;
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes the arrival list as a JSON array to $TANDEMIX_BENCH_ARRIVALS_FILE,
// then says so on stderr, and starts a new list.
void write_arrivals() {
  std::string list = "[";
  for (size_t i = 0; i < arrivals().size(); ++i)
    list += (i ? "," : "") + std::to_string(arrivals()[i]);
  list += "]";
  arrivals().clear();
  const char* path = std::getenv("TANDEMIX_BENCH_ARRIVALS_FILE");
  if (!path) return;
  if (FILE* file = std::fopen(path, "w")) {
    std::fwrite(list.data(), 1, list.size(), file);
    std::fclose(file);
  }
  std::fputs("bench-trace arrivals written\n", stderr);
}

// The harness's invoke loops: a command that neither logs nor touches the
// database, and one with the arguments and answer of a real page call.
bool is_timed_call(std::string_view message) {
  return message.find("\"cmd\":\"get_web_app_url\"") != std::string_view::npos ||
         message.find("\"cmd\":\"get_conversations_for_desk\"") != std::string_view::npos;
}

// The name of the command a message carries when answers are traced; empty
// otherwise.
std::string traced_command(std::string_view message) {
  if (mode() != Mode::kStartup) return {};
  auto parsed = parse_json(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
    return {};
  return (*parsed)["cmd"].get<std::string>();
}

constexpr const char* kFirstFrameHandler = "tandemixBenchTrace";

// The main layout's first commit turns the root's data-view to "app"; the
// next animation frame's callback runs just before that frame is drawn, and
// a task posted from it runs once it has been. Injected as a user script, so
// the page's own policy and code stay as shipped.
constexpr const char* kFirstFrameScript = R"JS((() => {
  const observer = new MutationObserver(() => {
    if (document.getElementById("app-root")?.dataset.view !== "app") return;
    observer.disconnect();
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => window.webkit.messageHandlers.tandemixBenchTrace.postMessage("first-frame");
      channel.port2.postMessage(null);
    });
  });
  observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-view"] });
})();)JS";

void on_first_frame(WebKitUserContentManager*, gpointer /* the message */, gpointer) {
  std::fputs("bench-trace first-frame\n", stderr);
}

}  // namespace

MessageTrace::MessageTrace() : m_arrived(mode() == Mode::kArrivals ? now_us() : 0) {}

void MessageTrace::read(std::string_view message) {
  if (m_arrived && is_timed_call(message)) arrivals().push_back(m_arrived);
  m_command = traced_command(message);
}

void MessageTrace::answered() const {
  if (!m_command.empty()) std::fprintf(stderr, "bench-trace answered %s\n", m_command.c_str());
}

void watch_first_frame(WebKitUserContentManager* content) {
  if (mode() != Mode::kStartup) return;
  webkit_user_content_manager_register_script_message_handler(content, kFirstFrameHandler);
  g_signal_connect(content, (std::string("script-message-received::") + kFirstFrameHandler).c_str(),
                   G_CALLBACK(on_first_frame), nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(kFirstFrameScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void install_signal_handlers(Desktop::State& state) {
  if (mode() == Mode::kOff) return;
  g_unix_signal_add(
      SIGUSR2,
      [](gpointer) -> gboolean {
        write_arrivals();
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  g_unix_signal_add(
      SIGUSR1,
      [](gpointer data) -> gboolean {
        static_cast<Desktop::State*>(data)->destroy_windows();
        return G_SOURCE_CONTINUE;
      },
      &state);
}

}  // namespace tandemix::platform::gtk::bench

#endif
