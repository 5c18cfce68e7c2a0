// The cost of one tools/call round trip to a local stdio server through our
// client, side by side with a bare client that writes one JSON line and
// reads one back on the same server script. The difference is what the
// client adds (request bookkeeping, the reader thread hand-off, result
// shaping); the target is no more than about 10%.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "fixture_server.hpp"
#include "mcp/client.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace {

using namespace tandemix;

// One line from the child's stdout, buffered.
class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd) {}
  // Returns the next line without its newline; false on end of file or a read error, leaving any
  // partial line in the buffer.
  bool next(std::string& line) {
    while (true) {
      // Searching starts at m_scan, past bytes already checked, so a long line read in many chunks
      // is not rescanned from the start each time.
      if (auto newline = m_buffer.find('\n', m_scan); newline != std::string::npos) {
        line.assign(m_buffer, 0, newline);
        m_buffer.erase(0, newline + 1);
        // The erase moved the remaining bytes to the front, so none of them has been scanned yet.
        m_scan = 0;
        return true;
      }
      m_scan = m_buffer.size();
      char chunk[65536];
      ssize_t got = ::read(m_fd, chunk, sizeof chunk);
      if (got <= 0) return false;
      m_buffer.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int m_fd;
  std::string m_buffer;
  // How far m_buffer has been searched for a newline without finding one.
  size_t m_scan = 0;
};

void BM_ToolCallThroughClient(benchmark::State& state) {
  // nullopt when no node is on PATH; the config points the runtime variable at that node's prefix.
  auto config = bench::fixture_server_config("bench");
  if (!config) {
    state.SkipWithError("no node on PATH");
    return;
  }
  config->working_dir = "";
  mcp::MCPClientWrapper client(*config);
  if (auto connected = client.connect(); !connected) {
    state.SkipWithError(connected.error().message().c_str());
    return;
  }
  const Json arguments = {{"text", "hello"}};
  for (auto _ : state) {
    auto result = client.call_tool("echo", arguments);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  client.disconnect();
}
BENCHMARK(BM_ToolCallThroughClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Talks to the same script directly: one JSON line out, one line in, parsed, with no request table
// or id matching.
void BM_ToolCallBareNewlineJson(benchmark::State& state) {
  auto node = bench::system_node();
  if (!node) {
    state.SkipWithError("no node on PATH");
    return;
  }
  process::Command command;
  command.program = node->string();
  command.args = {bench::fixture_server_script().string()};
  auto child = process::ChildProcess::spawn(command);
  if (!child) {
    state.SkipWithError(child.error().message().c_str());
    return;
  }
  auto& server = **child;
  LineReader reader(server.stdout_fd());
  // Each write gets its own 30-second deadline, counted from the moment it starts.
  auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };
  std::string line;
  (void)server.write_stdin(
      R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"bench","version":"1"},"protocolVersion":"2025-03-26"}})"
      "\n",
      deadline());
  // The handshake waits for the initialize answer; the initialized notification that follows gets
  // no answer, so nothing is read after it.
  if (!reader.next(line)) {
    state.SkipWithError("no answer to initialize");
    return;
  }
  (void)server.write_stdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                           "\n",
                           deadline());
  int64_t id = 0;
  for (auto _ : state) {
    Json request = {{"id", ++id},
                    {"jsonrpc", "2.0"},
                    {"method", "tools/call"},
                    {"params", {{"arguments", {{"text", "hello"}}}, {"name", "echo"}}}};
    (void)server.write_stdin(request.dump() + "\n", deadline());
    // The next line is taken as this request's answer, since only one request is ever outstanding.
    if (!reader.next(line)) {
      state.SkipWithError("the server closed its output");
      break;
    }
    // Parsed so the bare side also pays for reading the answer's JSON.
    benchmark::DoNotOptimize(Json::parse(line));
  }
  server.stop(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
}
BENCHMARK(BM_ToolCallBareNewlineJson)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
