// The native side of one page call, without the web engine: the message
// text as WebKit hands it over, through the bridge rules and the dispatcher,
// to the envelope text that goes back. What the desktop layer adds on top
// is the two string copies into and out of JavaScriptCore.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "main/bootstrap.hpp"
#include "main/bridge.hpp"

using namespace tandemix;

namespace {

struct BridgeFixture {
  BridgeFixture() {
    dir =
        std::filesystem::temp_directory_path() / ("tandemix-bridge-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    app = build_app(AppPaths{dir, dir, dir}, EndpointSet::offline(),
                    std::make_shared<platform::NullEventSink>(), false);
  }
  ~BridgeFixture() {
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<App> app;
};

void run_calls(benchmark::State& state, const std::string& message) {
  BridgeFixture f;
  size_t bytes = 0;
  for (auto _ : state) {
    bridge::handle_bridge_message(
        *f.app, "main", "tandemix://localhost/", message,
        [&bytes](std::string envelope) { bytes = envelope.size(); }, [] {});
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

}  // namespace

static void BM_BridgeGetEnvironment(benchmark::State& state) {
  run_calls(state, R"({"cmd":"get_environment","args":{}})");
}
BENCHMARK(BM_BridgeGetEnvironment)->Unit(benchmark::kMicrosecond);

// A refused name: the bridge rules and the lookup alone.
static void BM_BridgeUnknownCommand(benchmark::State& state) {
  run_calls(state, R"({"cmd":"no_such_command","args":{"a":1}})");
}
BENCHMARK(BM_BridgeUnknownCommand)->Unit(benchmark::kMicrosecond);
