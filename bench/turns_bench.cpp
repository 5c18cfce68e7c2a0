// Memory over many whole chat turns as the application runs them: the real
// Anthropic provider over HTTP to a loopback fake speaking the Messages wire
// format, the real fixture tool server over stdio for the tool call, the
// real SQLite workspace store and the application's event sink. Each turn
// has two rounds (the model asks for the echo tool, then answers). The
// figure is the growth of the resident set over 1,000 turns after a
// warm-up.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "commands/llm_interaction.hpp"
#include "db/database.hpp"
#include "engine/chat_turn.hpp"
#include "engine/interaction_state.hpp"
#include "fixture_server.hpp"
#include "llm/provider_factory.hpp"
#include "main/bootstrap.hpp"
#include "mcp/client.hpp"

using namespace tandemix;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The model API: a tool call for a fresh question, a text answer once a
// tool result is in the conversation.
class FakeAnthropic {
 public:
  FakeAnthropic() {
    m_server.Post("/v1/messages", [](const httplib::Request& req, httplib::Response& res) {
      const bool has_result = req.body.find("\"tool_result\"") != std::string::npos;
      json content = has_result
                         ? json::array({{{"type", "text"}, {"text", "The echo said hello."}}})
                         : json::array({{{"type", "text"}, {"text", "Let me check."}},
                                        {{"type", "tool_use"},
                                         {"id", "toolu_01"},
                                         {"name", "echo"},
                                         {"input", {{"text", "hello"}}}}});
      json body = {
          {"id", "msg_01"},           {"type", "message"},
          {"role", "assistant"},      {"model", "claude-sonnet-4-20250514"},
          {"content", content},       {"stop_reason", has_result ? "end_turn" : "tool_use"},
          {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 25}, {"output_tokens", 12}}}};
      res.set_content(body.dump(), "application/json");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~FakeAnthropic() {
    m_server.stop();
    m_thread.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
};

// The desk's one tool server: the fixture server's "echo".
class FixtureTools : public engine::ToolExecutor {
 public:
  explicit FixtureTools(mcp::MCPClientWrapper& client) : m_client(client) {}
  std::vector<provider::ToolSpec> desk_tools(const std::string&) override {
    std::vector<provider::ToolSpec> specs;
    for (const auto& tool : m_client.tools())
      if (tool.name == "echo")
        specs.push_back({tool.name, tool.description, nlohmann::json(tool.input_schema)});
    return specs;
  }
  Result<json> call_tool(const std::string&, const std::string& name, json input,
                         const CancelToken& cancel) override {
    auto result = m_client.call_tool(name, Json(std::move(input)), cancel);
    if (!result) return fail(result.error());
    return json(*result);
  }

 private:
  mcp::MCPClientWrapper& m_client;
};

long rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

static void BM_MemoryOver1000ChatTurns(benchmark::State& state) {
  auto config = bench::fixture_server_config("fixture");
  if (!config) {
    state.SkipWithError("no node on PATH");
    return;
  }
  const int turns = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FakeAnthropic model_api;
    fs::path dir = fs::temp_directory_path() / ("tandemix-turns-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    EndpointSet endpoints = EndpointSet::offline();
    endpoints.anthropic_api_url = model_api.base_url();
    auto app = build_app(AppPaths{dir, dir, dir}, endpoints,
                         std::make_shared<platform::NullEventSink>(), false);
    int64_t conversation = 0;
    {
      auto conn = db::init_db(*app);
      if (!conn ||
          !conn->execute("INSERT INTO desks (id, name, category, integrations, position) VALUES "
                         "('desk-1', 'Bench', 'Work', '[]', 0)") ||
          !conn->execute("INSERT INTO conversations (user_id, title, desk_id) VALUES (1, 'Bench', "
                         "'desk-1')")) {
        state.SkipWithError("database set-up failed");
        return;
      }
      conversation = conn->last_insert_rowid();
    }
    mcp::MCPClientWrapper client(*config);
    if (auto connected = client.connect(); !connected) {
      state.SkipWithError(connected.error().message().c_str());
      return;
    }

    engine::InteractionState interactions;
    auto wiring = commands::wire_engine(*app, app->state<mcp::MCPRegistry>());
    engine::ChatTurnDeps deps;
    deps.services =
        engine::EngineServices{&app->events(), &app->tasks(), wiring.store.get(),
                               std::make_shared<FixtureTools>(client), wiring.usage.get()};
    deps.state = &interactions;
    deps.active_model = [] {
      return Result<llm_types::LLMModel>(llm_types::AnthropicModel::ClaudeSonnet4);
    };
    deps.api_key = [](llm_types::Vendor) { return Result<std::string>("sk-ant-bench-key"); };
    deps.make_provider = [&](llm_types::LLMModel model, std::string key) {
      return llm::create_provider(model, std::move(key), endpoints);
    };
    auto turn = [&](int i) {
      engine::ChatTurnRequest request;
      request.content = "Question " + std::to_string(i);
      request.conversation_id = conversation;
      request.desk_id = "desk-1";
      // The page sends the recent history with every turn; keep it bounded.
      request.conversation_history = {{{"role", "user"}, {"content", "Earlier question"}},
                                      {{"role", "assistant"}, {"content", "Earlier answer"}}};
      return engine::run_chat_turn(std::move(request), deps).has_value();
    };
    bool ok = true;
    for (int i = 0; i < 50; ++i) ok = turn(i) && ok;
    long before = rss_kb();
    for (int i = 0; i < turns; ++i) ok = turn(i) && ok;
    long after = rss_kb();
    if (!ok) state.SkipWithError("a turn failed");
    state.counters["rss_growth_kb"] = static_cast<double>(after - before);
    state.counters["rss_after_kb"] = static_cast<double>(after);
    client.disconnect();
    app.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}
BENCHMARK(BM_MemoryOver1000ChatTurns)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
