// tools/call round trips to a stdio server, one client per run:
//   tandemix-bench-mcp-client ours|bare CALLS NODE SERVER_SCRIPT [ARG...]
// "ours" is the application's MCPClientWrapper, "bare" the reference
// newline-JSON client. Both call the "echo" tool CALLS times in sequence
// after a warm-up and print the round trips (µs) as one JSON array.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_mcp_client.hpp"
#include "mcp/client.hpp"
#include "mcp/transport.hpp"

using namespace tandemix;

namespace {

constexpr int kWarmUp = 50;

template <class Call>
std::vector<long long> time_calls(int calls, Call call) {
  for (int i = 0; i < kWarmUp; ++i)
    if (!call(i)) return {};
  std::vector<long long> samples;
  samples.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!call(i)) return {};
    samples.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ours|bare CALLS NODE SERVER_SCRIPT [ARG...]\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const int calls = std::atoi(argv[2]);
  const std::filesystem::path node = argv[3];
  std::vector<std::string> server_args;
  for (int i = 4; i < argc; ++i) server_args.emplace_back(argv[i]);

  std::vector<long long> samples;
  if (which == "ours") {
    // The system's Node.js prefix has the shipped runtime's layout.
    ::setenv(mcp::transport::kNodejsDirVariable, node.parent_path().parent_path().c_str(), 1);
    mcp::MCPServerConfig config;
    config.name = "bench";
    config.transport_type = mcp::TransportType::kStdio;
    config.command = "node";
    config.args = server_args;
    mcp::MCPClientWrapper client(config);
    if (auto connected = client.connect(); !connected) {
      std::fprintf(stderr, "connect failed: %s\n", connected.error().message().c_str());
      return 1;
    }
    samples = time_calls(calls, [&](int i) {
      return client.call_tool("echo", Json{{"message", "hello " + std::to_string(i)}}).has_value();
    });
    client.disconnect();
  } else {
    std::vector<std::string> argv_list{node.string()};
    argv_list.insert(argv_list.end(), server_args.begin(), server_args.end());
    bench::BareMcpClient client(argv_list);
    if (!client.handshake()) {
      std::fprintf(stderr, "handshake failed\n");
      return 1;
    }
    samples = time_calls(calls, [&](int i) {
      auto answer = client.request(
          "tools/call",
          {{"name", "echo"}, {"arguments", {{"message", "hello " + std::to_string(i)}}}});
      return answer.is_object() && answer.contains("result");
    });
  }
  if (samples.empty()) {
    std::fprintf(stderr, "a call failed\n");
    return 1;
  }
  std::string out = "[";
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(samples[i]);
  }
  std::printf("%s]\n", out.c_str());
  return 0;
}
