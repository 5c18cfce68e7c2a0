#pragma once
// The fixture tool server (tests/fixtures/mcp/fixture_server.mjs) as the
// benchmarks start it: on the system's Node.js, which stands in for the
// shipped runtime (its prefix has the same layout).
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "mcp/transport.hpp"
#include "mcp/types.hpp"

namespace tandemix::bench {

inline std::filesystem::path fixture_server_script() {
  return std::filesystem::path(TANDEMIX_SOURCE_DIR) / "tests" / "fixtures" / "mcp" /
         "fixture_server.mjs";
}

// The first `node` on PATH, resolved; nullopt when there is none.
inline std::optional<std::filesystem::path> system_node() {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "";
  for (size_t start = 0; start <= list.size();) {
    size_t colon = list.find(':', start);
    std::filesystem::path candidate =
        std::filesystem::path(
            list.substr(start, colon == std::string::npos ? colon : colon - start)) /
        "node";
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return std::filesystem::canonical(candidate, ec);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// The fixture server's configuration, with the runtime variable pointed at
// the system's Node.js prefix; nullopt when no node is on PATH.
inline std::optional<mcp::MCPServerConfig> fixture_server_config(std::string name) {
  auto node = system_node();
  if (!node) return std::nullopt;
  ::setenv(mcp::transport::kNodejsDirVariable, node->parent_path().parent_path().c_str(), 1);
  mcp::MCPServerConfig config;
  config.name = std::move(name);
  config.transport_type = mcp::TransportType::kStdio;
  config.command = "node";
  config.args = {fixture_server_script().string()};
  return config;
}

}  // namespace tandemix::bench
