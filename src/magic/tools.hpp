#pragma once
// The tool definitions that force a structured answer, in the shape the
// provider interface takes ({"name", "description", "input_schema"}), and the
// tool choice that forces one. Built afresh for every run; pure functions.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tandemix::magic {

// The full definition of one of the four forced tools ("create_bug_report",
// "generate_workflow_prompt", "generate_workflow_components",
// "enrich_workspace"); nothing for any other name.
std::optional<nlohmann::json> forced_tool_definition(std::string_view tool_name);

// The shorter definitions the advanced operation sends for
// "create_bug_report" and "generate_workflow_prompt" (same names, types,
// bounds and required lists; fewer descriptions); the full one otherwise.
std::optional<nlohmann::json> advanced_tool_definition(std::string_view tool_name);

// {"type": "tool", "name": N}
nlohmann::json forced_tool_choice(std::string_view tool_name);

}  // namespace tandemix::magic
