#pragma once
// The prerequisite check: the Node.js runtime that ships with the
// application (see mcp/transport.hpp for where it lives).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "support/json.hpp"

namespace tandemix::commands {

struct PrerequisiteStatus {
  bool node_installed = false;
  std::optional<std::string> node_version;  // "v20.18.1 (bundled)"
  bool operator==(const PrerequisiteStatus&) const = default;
};

inline auto json_fields(const PrerequisiteStatus*) {
  return std::make_tuple(json_field("node_installed", &PrerequisiteStatus::node_installed),
                         json_field("node_version", &PrerequisiteStatus::node_version));
}

// The version the shipped runtime reports ("v20.20.2"), from running its
// `node --version` with a time limit; nothing when it is missing, does not
// start, fails or prints no version.
std::optional<std::string> bundled_node_version(const std::filesystem::path& node_executable,
                                                std::chrono::milliseconds timeout);

// Runs on a worker. Never fails: a missing runtime is reported as
// {"node_installed": false, "node_version": null}.
Result<PrerequisiteStatus> check_prerequisites(App& app);

}  // namespace tandemix::commands
