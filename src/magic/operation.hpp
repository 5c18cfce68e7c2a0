#pragma once
// Runs one magic operation: opens the run's phase log, picks the provider
// and model, builds the prompt, sends exactly one request and returns the
// answer text (text operations) or the forced tool's input as compact JSON
// (structured operations).
//
// The model, temperature and token limit the run chooses (or is told by
// the advanced variant's overrides) are what the request carries, the
// token limit capped at the model's output cap; the phase log names what
// was sent.
//
// Threading: a run blocks its worker thread (database reads, file writes,
// the provider call) and shares nothing with other runs; each run writes
// only to its own log file. The provider call is bounded by
// `MagicEnvironment::call_limit`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/endpoint_set.hpp"
#include "magic/catalogue.hpp"
#include "magic/phase_log.hpp"
#include "support/result.hpp"

namespace tandemix::magic {

// What a run needs from the rest of the application, handed in by the
// command layer (tests build it with loopback addresses and a fixed clock).
struct MagicEnvironment {
  std::filesystem::path data_dir;  // holds "magic_logs"
  std::filesystem::path db_path;   // the local database (stored conversations)
  EndpointSet endpoints;           // model API base addresses
  ApiKeyLookup api_key;
  // Starts the usage event of a successful text operation and returns at
  // once; may be empty.
  std::function<void(std::string operation_type, std::string desk_id)> track_usage;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // Longest wait for the model's answer.
  std::chrono::milliseconds call_limit = std::chrono::seconds(300);
};

// The whole run of the plain command and of the feedback report's analysis.
Result<std::string> execute_magic_operation(const MagicEnvironment& env, std::string operation_type,
                                            nlohmann::json context, std::string desk_id);

// The run with overrides: a model alias (which also picks the provider and
// its key), a temperature and a token limit. An unknown alias counts as no
// override.
struct MagicOverrides {
  std::optional<std::string> model;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};
Result<std::string> execute_magic_operation_advanced(const MagicEnvironment& env,
                                                     std::string operation_type,
                                                     nlohmann::json context, std::string desk_id,
                                                     MagicOverrides overrides);

}  // namespace tandemix::magic
