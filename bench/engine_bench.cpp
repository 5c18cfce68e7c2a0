// The interaction engine's own cost: a chat turn whose provider and tools
// answer at once, so what is measured is the engine (events, trackers, the
// parallel tool phase, message building, storing items). Two stores: in
// memory, and the real SQLite workspace store of a fresh App. The memory
// figure runs 1,000 turns in one process and reports the growth of the
// resident set.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "commands/llm_interaction.hpp"
#include "db/database.hpp"
#include "engine/chat_turn.hpp"
#include "engine/orchestrator.hpp"
#include "main/bootstrap.hpp"

using namespace tandemix;
using nlohmann::json;

namespace {

// Asks for `tools_per_round` calls for rounds-1 rounds, then answers.
class InstantProvider : public provider::LLMProvider {
 public:
  InstantProvider(int rounds, int tools_per_round) : m_rounds(rounds), m_tools(tools_per_round) {}
  Result<provider::LLMResponse> call_api(std::vector<json> messages,
                                         std::optional<std::vector<json>>,
                                         std::optional<std::string>, std::optional<json>,
                                         const CancelToken&) const override {
    provider::LLMResponse reply;
    int round = ++m_calls;
    if (round < m_rounds) {
      reply.content = "Working on it";
      for (int i = 0; i < m_tools; ++i)
        reply.tool_calls.push_back({"call_" + std::to_string(round) + "_" + std::to_string(i),
                                    "echo", json{{"text", "hello"}, {"n", i}}});
    } else {
      reply.content = "Done after " + std::to_string(messages.size()) + " messages";
    }
    return reply;
  }
  std::vector<json> convert_tools(const std::vector<provider::ToolSpec>& tools) const override {
    std::vector<json> out;
    for (const auto& t : tools) out.push_back({{"name", t.name}, {"input_schema", t.input_schema}});
    return out;
  }
  std::vector<json> reconstruct_content(
      const std::string& content, const std::vector<provider::ToolCall>& calls) const override {
    return provider::assistant_content_blocks(content, calls);
  }
  llm_types::LLMModel model() const override { return llm_types::AnthropicModel::ClaudeSonnet4; }
  const std::string& model_id() const override { return m_id; }

 private:
  int m_rounds;
  int m_tools;
  mutable int m_calls = 0;
  std::string m_id = "claude-sonnet-4-20250514";
};

class InstantTools : public engine::ToolExecutor {
 public:
  std::vector<provider::ToolSpec> desk_tools(const std::string&) override {
    return {{"echo", "Echoes", json{{"type", "object"}}}};
  }
  Result<json> call_tool(const std::string&, const std::string&, json input,
                         const CancelToken&) override {
    return json{{"content", json::array({{{"type", "text"}, {"text", input.dump()}}})}};
  }
};

class MemoryStore : public engine::ChatStore {
 public:
  Result<int64_t> save_item(const models::ChatMessageItem&) override {
    std::lock_guard lock(m_mutex);
    return ++m_sequence;
  }
  Result<std::optional<engine::DeskInfo>> find_desk(const std::string&) override {
    return std::optional<engine::DeskInfo>(engine::DeskInfo{"Be brief."});
  }
  Result<std::optional<engine::ResourceRow>> find_resource(const std::string&) override {
    return std::optional<engine::ResourceRow>();
  }
  // No resource rows, so nothing is ever opened.
  Result<UniqueFd> open_attachment(const std::string&) override {
    return fail("no attachments here");
  }

 private:
  std::mutex m_mutex;
  int64_t m_sequence = 0;
};

// A fresh App on a temporary folder with its database, a desk and a
// conversation, as the desktop builds it.
struct BenchApp {
  BenchApp() {
    dir = std::filesystem::temp_directory_path() /
          ("tandemix-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir);
    app = build_app(AppPaths{dir, dir, dir}, EndpointSet{},
                    std::make_shared<platform::NullEventSink>(), false);
    auto conn = db::init_db(*app);
    auto desk = conn->execute(
        "INSERT INTO desks (id, name, category, integrations, position) VALUES ('desk-1', "
        "'Bench', 'Work', '[]', 0)");
    auto chat = conn->execute(
        "INSERT INTO conversations (user_id, title, desk_id) VALUES (1, 'Bench', 'desk-1')");
    if (!desk || !chat) throw std::runtime_error("bench database set-up failed");
    conversation = conn->last_insert_rowid();
  }
  ~BenchApp() {
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  static inline int counter = 0;
  std::filesystem::path dir;
  std::unique_ptr<App> app;
  int64_t conversation = 0;
};

// One turn straight through the orchestrator; every turn must succeed, or
// the figures would measure a failure path.
bool run_turn(engine::EngineServices services, int64_t conversation, int rounds, int tools) {
  engine::InteractionOrchestrator orchestrator(std::make_unique<InstantProvider>(rounds, tools),
                                               services, "desk-1", conversation, CancelToken());
  std::vector<json> history = {{{"role", "user"}, {"content", "Earlier question"}},
                               {{"role", "assistant"}, {"content", "Earlier answer"}}};
  auto result =
      orchestrator.execute_interaction_chain("[2026-01-01 00:00:00] - Hi", std::move(history), {});
  return result.has_value();
}

long rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

// A whole turn of `rounds` rounds (two tool calls in each but the last),
// in-memory store; the time per round is the turn's time / rounds.
static void BM_EngineRoundInMemory(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  platform::NullEventSink events;
  TaskRunner tasks;
  MemoryStore store;
  auto tools = std::make_shared<InstantTools>();
  engine::EngineServices services{&events, &tasks, &store, tools, nullptr};
  for (auto _ : state) {
    if (!run_turn(services, 1, rounds, 2)) state.SkipWithError("turn failed");
  }
  state.counters["rounds"] = rounds;
}
BENCHMARK(BM_EngineRoundInMemory)
    ->Arg(1)
    ->Arg(5)
    ->Arg(15)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Per round with the real SQLite store (one connection and write per item).
static void BM_EngineRoundSqlite(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  BenchApp bench;
  auto tools = std::make_shared<InstantTools>();
  auto wiring = commands::wire_engine(*bench.app, bench.app->state<mcp::MCPRegistry>());
  engine::EngineServices services{&bench.app->events(), &bench.app->tasks(), wiring.store.get(),
                                  tools, nullptr};
  for (auto _ : state) {
    if (!run_turn(services, bench.conversation, rounds, 2)) state.SkipWithError("turn failed");
  }
  state.counters["rounds"] = rounds;
}
BENCHMARK(BM_EngineRoundSqlite)->Arg(5)->Arg(15)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 1,000 turns (three rounds, two tools per round) in one process, SQLite
// store: resident-set growth after a warm-up of 50 turns.
static void BM_EngineMemoryOver1000Turns(benchmark::State& state) {
  for (auto _ : state) {
    BenchApp bench;
    auto tools = std::make_shared<InstantTools>();
    auto wiring = commands::wire_engine(*bench.app, bench.app->state<mcp::MCPRegistry>());
    engine::EngineServices services{&bench.app->events(), &bench.app->tasks(), wiring.store.get(),
                                    tools, nullptr};
    bool ok = true;
    for (int i = 0; i < 50; ++i) ok = run_turn(services, bench.conversation, 3, 2) && ok;
    long before = rss_kb();
    for (int i = 0; i < 1000; ++i) ok = run_turn(services, bench.conversation, 3, 2) && ok;
    if (!ok) state.SkipWithError("turn failed");
    long after = rss_kb();
    state.counters["rss_growth_kb"] = static_cast<double>(after - before);
    state.counters["rss_after_kb"] = static_cast<double>(after);
  }
}
BENCHMARK(BM_EngineMemoryOver1000Turns)->Iterations(1)->Unit(benchmark::kMillisecond);
