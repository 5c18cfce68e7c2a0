// Cost of matching a command name and reading its arguments, for known and
// unknown names (an unknown name should cost no more than a known one).
#include <benchmark/benchmark.h>

#include "main/dispatcher.hpp"
#include "support/json.hpp"

using namespace tandemix;

static void BM_FindKnownCommand(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dispatch::find_command("get_environment"));
}
BENCHMARK(BM_FindKnownCommand);

static void BM_FindUnknownCommand(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(dispatch::find_command("create_resource_from_tool_params"));
}
BENCHMARK(BM_FindUnknownCommand);

static void BM_ParsePayload(benchmark::State& state) {
  const std::string text =
      R"({"content":"hello there","fileResourceIds":["a","b"],"conversationId":42,"deskId":"desk-1",)"
      R"("conversationHistory":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}]})";
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
}
BENCHMARK(BM_ParsePayload);
