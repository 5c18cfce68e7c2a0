#pragma once
// The user prompt of a magic operation, built from the JSON context the
// interface (or the feedback report) sends. Three operations also read the
// stored items of one conversation from the local database, each on a
// connection of its own that is closed before the prompt is returned.
//
// Objects print with their members in ascending key order (the context is
// a sorted nlohmann::json). Stateless; safe from any thread; blocking only
// for the database reads.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tandemix::magic {

// The address shown when a report carries no e-mail address.
inline constexpr std::string_view kPlaceholderEmail = "unknown@example.com";

// Errors (texts shown to the user unchanged): "Unknown magic operation type:
// {type}", "Missing data in context", "Missing user feedback", "Missing tool
// executions", "Missing server information", "Missing capabilities
// information", "Missing conversationId in context", and the database
// texts of the stored-conversation prompts.
Result<std::string> build_prompt(std::string_view operation_type, const nlohmann::json& context,
                                 const std::filesystem::path& db_path);

}  // namespace tandemix::magic
