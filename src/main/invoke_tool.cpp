// tandemix-invoke: runs commands through the real dispatcher without a
// window, against a data folder. For tests and diagnosis; not installed.
//
//   tandemix-invoke [--data-dir DIR] [--offline | --origin ORIGIN] COMMAND [JSON]
//   tandemix-invoke [--data-dir DIR] [--offline | --origin ORIGIN] < lines of "COMMAND JSON"
//
// --offline points every outside address at a loopback port this process
// holds without listening, so nothing leaves the machine; --origin points
// them at a loopback origin ("http://127.0.0.1:PORT"), where a test's fakes
// listen.
//
// Answers are lines: "ok <json>", or for a rejection "error <text>" after
// a line "failure <json>" with the failure's facts when the rejection
// carries any (what the page receives as the envelope's `failure`); events
// come as "event <name> <json>" whenever they are emitted. In single-command
// mode a rejection goes to stderr in the same two lines.
//
// "plugin:" names go the way the page's calls go (the main window's access
// rights, then the platform commands). In line mode `plugin:process|restart`
// restarts the tool as the application restarts after an update: once the
// answer is out, the executable saved at start runs in this process's place
// with the same arguments.
#include <atomic>
#include <cstdio>
#include <future>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app/paths.hpp"
#include "config/endpoint_set.hpp"
#include "db/database.hpp"
#include "logging/logger.hpp"
#include "main/bootstrap.hpp"
#include "main/bridge.hpp"
#include "main/dispatcher.hpp"
#include "main/restart.hpp"
#include "models/failure_facts.hpp"
#include "support/files.hpp"
#include "support/log_text.hpp"
#include "updater/updater.hpp"
#include "workspace/startup.hpp"

using namespace tandemix;

namespace {

std::mutex g_out_mutex;

// One line each, written together: a text from outside (an error quoting
// input, a parse error quoting bytes) is printed as valid UTF-8 (U+FFFD for
// invalid bytes) with its control characters escaped.
void print_lines(std::FILE* out, std::initializer_list<std::string> raw_lines) {
  std::lock_guard lock(g_out_mutex);
  for (const auto& raw_line : raw_lines) {
    const std::string line = log_safe(files::utf8_lossy(raw_line));
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
  }
  std::fflush(out);
}
void print_line(const std::string& raw_line) { print_lines(stdout, {raw_line}); }

// A command's outcome: its answer, or its rejection's text with the facts
// the page would receive beside it.
struct Outcome {
  Result<std::string> answer;
  std::optional<models::FailureFacts> failure;
};

Outcome outcome_of(dispatch::Answer answer) {
  std::optional<models::FailureFacts> failure;
  if (!answer) failure = models::reported_facts(answer.error());
  return {std::move(answer), std::move(failure)};
}

// The rejection's lines: "failure <json>" when it has facts, then its text.
void print_rejection(std::FILE* out, const Outcome& outcome, std::string_view text_prefix) {
  const std::string text = std::string(text_prefix) + outcome.answer.error().message();
  if (outcome.failure)
    print_lines(out, {"failure " + dump_json_lossy(write_json(*outcome.failure)), text});
  else
    print_lines(out, {text});
}

class PrintingEventSink : public platform::EventSink {
 public:
  Result<void> emit(std::string_view name, const Json& payload) override {
    print_line("event " + std::string(name) + " " + dump_json_lossy(payload));
    return {};
  }
};

class RequestedRestart : public platform::Restarter {
 public:
  void restart() override { m_requested = true; }
  bool requested() const { return m_requested; }

 private:
  std::atomic<bool> m_requested{false};
};

// A platform command as the main window's page sends it, read back from
// the envelope the page would get.
Outcome run_platform(App& app, const std::string& name, Json payload) {
  Json message = {{"cmd", name}, {"args", std::move(payload)}};
  std::promise<std::string> promise;
  auto future = promise.get_future();
  bridge::handle_bridge_message(
      app, bridge::kBridgeWindow, std::string(bridge::kAppOrigin) + "/", message.dump(),
      [&promise](std::string envelope) { promise.set_value(std::move(envelope)); }, [] {});
  auto envelope = parse_json(future.get());
  if (!envelope || !envelope->is_object()) return {fail("invalid answer"), std::nullopt};
  if (envelope->value("ok", false)) return {(*envelope)["value"].dump(), std::nullopt};
  auto rejection = JsonCodec<bridge::Rejection>::read(*envelope);
  if (!rejection) return {fail("invalid answer"), std::nullopt};
  return {fail(std::move(rejection->error)), std::move(rejection->failure)};
}

Outcome run(App& app, const std::string& name, const std::string& args_text) {
  Json payload = Json::object();
  if (!args_text.empty()) {
    auto parsed = parse_json(args_text);
    if (!parsed) return outcome_of(fail(parsed.error().wrap("invalid JSON arguments")));
    payload = std::move(*parsed);
  }
  if (name.starts_with(bridge::kPlatformCommandPrefix))
    return run_platform(app, name, std::move(payload));
  std::promise<dispatch::Answer> promise;
  auto future = promise.get_future();
  bool handled = dispatch::dispatch(
      app, name, std::move(payload),
      [&promise](dispatch::Answer answer) { promise.set_value(std::move(answer)); });
  if (!handled) return outcome_of(fail(dispatch::not_found_text(name), ErrorKind::kNotFound));
  return outcome_of(future.get());
}

int usage() {
  std::fprintf(stderr,
               "usage: tandemix-invoke [--data-dir DIR] [--offline | --origin ORIGIN] "
               "[COMMAND [JSON]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  logging::init_from_env();
  std::optional<std::filesystem::path> data_dir;
  bool offline = false;
  std::optional<std::string> origin;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir") {
      if (i + 1 >= argc) return usage();
      data_dir = std::filesystem::absolute(argv[++i]);
    } else if (arg == "--offline") {
      offline = true;
    } else if (arg == "--origin") {
      if (i + 1 >= argc) return usage();
      origin = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      break;
    }
  }
  if (!data_dir) data_dir = default_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "Failed to get app data dir\n");
    return 1;
  }

  const auto executable = running_executable();
  updater::remove_stale_update_folders(executable);
  AppPaths paths{*data_dir, default_resource_dir(), home_dir().value_or(""), executable};
  auto endpoints = offline ? EndpointSet::offline() : EndpointSet::compiled();
#ifdef TANDEMIX_TEST_UPDATE_KEY_OVERRIDE
  endpoints = with_test_update_key(std::move(endpoints));
#endif
  if (origin) {
    EndpointSet moved = with_test_origin(endpoints, *origin);
    if (moved.anthropic_api_url == endpoints.anthropic_api_url) {
      std::fprintf(stderr, "--origin takes a loopback origin such as http://127.0.0.1:8080\n");
      return 2;
    }
    endpoints = std::move(moved);
  }
  auto app =
      build_app(paths, endpoints, std::make_shared<PrintingEventSink>(), /*log_config=*/false);
  {
    auto conn = workspace::init_workspace_db(*app);
    if (!conn) {
      std::fprintf(stderr, "Failed to setup app: %s\n", conn.error().message().c_str());
      return 1;
    }
  }

  if (i < argc) {
    std::string name = argv[i++];
    std::string args = i < argc ? argv[i++] : "";
    if (i < argc) return usage();
    auto outcome = run(*app, name, args);
    app->tasks().wait_idle();
    if (!outcome.answer) {
      print_rejection(stderr, outcome, "");
      return 1;
    }
    print_line(*outcome.answer);
    return 0;
  }

  auto restart = std::make_shared<RequestedRestart>();
  app->set_restarter(restart);
  std::string line;
  while (!restart->requested() && std::getline(std::cin, line)) {
    if (line.empty()) continue;
    size_t space = line.find(' ');
    std::string name = line.substr(0, space);
    std::string args = space == std::string::npos ? "" : line.substr(space + 1);
    auto outcome = run(*app, name, args);
    if (outcome.answer)
      print_line("ok " + *outcome.answer);
    else
      print_rejection(stdout, outcome, "error ");
  }
  app->tasks().wait_idle();
  if (restart->requested()) {
    // Everything of this run is closed before the next one starts.
    app.reset();
    auto restarted = restart_into(executable, argv);
    std::fprintf(stderr, "%s\n", restarted.error().message().c_str());
    return 1;
  }
  return 0;
}
