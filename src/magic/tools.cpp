/*
 * Builds the JSON tool definitions used to request a forced structured answer. Each definition is
 * assembled anew on every call from small schema helpers: bounded_text gives a string with length
 * limits, and text_property gives a string with only a description. The two lookup functions
 * choose among four builders by exact name. The short_form flag drops or shortens descriptions in
 * the bug-report and workflow-prompt schemas but keeps their types, bounds and required lists.
 * workflow_schema is shared by two tools, so their workflow objects have the same shape.
 */
#include "magic/tools.hpp"

#include <string>

namespace tandemix::magic {
namespace {

using nlohmann::json;

// A described string with no length bounds.
json text_property(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}
// maxLength is always set; minLength is set only when positive, since 0 adds no bound; description
// is set only when given. E.g. (nothing, 10, 100) yields type, minLength 10 and maxLength 100.
json bounded_text(std::optional<std::string_view> description, int min_length, int max_length) {
  // Insertion order does not matter here: nlohmann::json keeps object keys sorted.
  json schema = {{"type", "string"}};
  if (min_length > 0) schema["minLength"] = min_length;
  schema["maxLength"] = max_length;
  if (description) schema["description"] = *description;
  return schema;
}

json bug_report_tool(bool short_form) {
  // In the short form this gives no description, so bounded_text leaves the key out while the
  // length bounds stay the same.
  auto describe = [&](std::string_view text) {
    return short_form ? std::nullopt : std::optional<std::string_view>(text);
  };
  return {
      {"name", "create_bug_report"},
      {"description", short_form ? "Generate a structured bug report analysis"
                                 : "Generate a structured bug report analysis with ticket name, "
                                   "problem summary, and potential solution"},
      {"input_schema",
       {{"type", "object"},
        {"required", {"ticketName", "problemSummary", "potentialSolution"}},
        {"properties",
         {{"ticketName",
           bounded_text(describe("A short, descriptive name for the Linear ticket (5-10 words). "
                                 "Should clearly indicate the issue type and affected component."),
                        10, 100)},
          {"problemSummary",
           bounded_text(describe("1-3 sentences describing the root cause of the problem based "
                                 "on the context. Go beyond restating the user feedback - "
                                 "provide technical analysis."),
                        50, 500)},
          {"potentialSolution",
           bounded_text(describe("At least 1 actionable solution for fixing the issue. If tool "
                                 "calls failed, suggest specific MCP server updates or "
                                 "configuration changes. Be specific and technical."),
                        50, 800)}}}}}};
}

// A workflow object with a summary and one to ten string stages; the short form drops the
// descriptions of the item, the list and the object, and shortens the summary's.
json workflow_schema(bool short_form) {
  json stage_items = {{"type", "string"}};
  json stages = {{"type", "array"}, {"minItems", 1}, {"maxItems", 10}};
  json workflow = {{"type", "object"}, {"required", {"summary", "stages"}}};
  if (!short_form) {
    stage_items["description"] = "Complete sentence describing a specific action or step";
    stages["description"] = "Ordered list of discrete workflow steps";
    workflow["description"] = "Metadata about the workflow for analysis and improvement";
  }
  // The descriptions are added to the item and list schemas before those schemas are moved into
  // their parents.
  stages["items"] = std::move(stage_items);
  workflow["properties"] = {
      {"summary",
       bounded_text(short_form ? "One-sentence explanation of workflow"
                               : "One-sentence explanation of what this workflow accomplishes",
                    0, 200)},
      {"stages", std::move(stages)}};
  return workflow;
}

// The full name description, shared by the full workflow-prompt tool and the components tool.
constexpr std::string_view kPromptName =
    "Concise, action-oriented prompt name (3-6 words). Examples: 'Deploy React App', 'Analyze "
    "Sales Data'";

json workflow_prompt_tool(bool short_form) {
  return {
      {"name", "generate_workflow_prompt"},
      {"description",
       "Generate a structured workflow prompt with metadata from conversation history"},
      {"input_schema",
       {{"type", "object"},
        {"required", {"name", "content", "workflow"}},
        {"properties",
         {{"name", bounded_text(short_form ? "Concise, action-oriented prompt name (3-6 words)"
                                           : kPromptName,
                                10, 50)},
          {"content", bounded_text(short_form ? "The prompt text with {variableName} placeholders"
                                              : "The prompt text with {variableName} placeholders. "
                                                "Should be clear, actionable instructions.",
                                   50, 2000)},
          {"workflow", workflow_schema(short_form)}}}}}};
}

// This tool has no short form; both lookups return this same definition.
json workflow_components_tool() {
  json resource = {
      {"type", "object"},
      {"required", {"name", "type", "description", "source", "contentTemplate"}},
      {"properties",
       {{"name",
         {{"type", "string"},
          {"pattern", "^[a-z][a-z0-9_]*$"},
          {"maxLength", 50},
          {"description",
           "Resource identifier in snake_case (e.g., search_config, filter_rules)"}}},
        {"type",
         {{"type", "string"},
          {"enum", {"tool_params", "query", "config", "schema", "filter"}},
          {"description", "The category of resource"}}},
        {"description",
         bounded_text("Clear explanation of what this resource contains and when to use it", 0,
                      200)},
        {"source", bounded_text("The tool or context this resource came from", 0, 100)},
        {"contentTemplate",
         {{"type", "object"},
          {"description", "Example structure or actual content of the resource"},
          {"additionalProperties", true}}},
        {"autoSave",
         {{"type", "boolean"},
          {"default", true},
          {"description",
           "Whether this should be automatically created when the workflow is saved"}}}}}};
  return {{"name", "generate_workflow_components"},
          {"description",
           "Generate a structured workflow prompt with resources and metadata from conversation "
           "history"},
          {"input_schema",
           {{"type", "object"},
            {"required", {"name", "content", "workflow", "resources"}},
            {"properties",
             {{"name", bounded_text(kPromptName, 10, 50)},
              {"content", bounded_text("The prompt text with {variableName} placeholders and "
                                       ":resourceName references. Should be clear, actionable "
                                       "instructions.",
                                       50, 2000)},
              {"workflow", workflow_schema(false)},
              {"resources",
               {{"type", "array"},
                {"maxItems", 10},
                {"items", std::move(resource)},
                {"description", "Reusable resources extracted from tool parameters"}}}}}}}};
}

// Here the strings have descriptions but no length bounds; only the two arrays are bounded.
json enrich_workspace_tool() {
  json context_key = {
      {"type", "object"},
      {"required", {"key", "description"}},
      {"properties",
       {{"key", text_property("Variable name in camelCase (e.g., 'projectId', 'spreadsheetId')")},
        {"description", text_property("What this variable represents")}}}};
  return {
      {"name", "enrich_workspace"},
      {"description",
       "Generate comprehensive workspace configuration with workflow starters and context "
       "management"},
      {"input_schema",
       {{"type", "object"},
        {"required",
         {"deskName", "deskCategory", "deskDescription", "systemPrompt", "workflowStarters",
          "contextKeys"}},
        {"properties",
         {{"deskName", text_property("A concise desk name - EXACTLY 2 words (3 words maximum if "
                                     "absolutely necessary). Examples: 'Web Search', 'Code "
                                     "Analysis'")},
          {"deskCategory",
           text_property("Category in UPPERCASE (e.g., DEVELOPMENT, RESEARCH, ANALYTICS, "
                         "PERSONAL, WORK)")},
          {"deskDescription", text_property("One sentence describing what this desk is for")},
          {"systemPrompt",
           text_property("System instructions for the AI assistant (4-5 sentences): 1) Role and "
                         "primary purpose, 2) How to use available tools effectively, 3) MUST "
                         "include instruction to echo important IDs/values in responses when "
                         "retrieved from tools, 4) Minimal personality as helpful 'Tandemix' "
                         "assistant, 5) List the key context variables to track")},
          {"workflowStarters",
           {{"type", "array"},
            {"minItems", 5},
            {"maxItems", 5},
            {"items", {{"type", "string"}}},
            {"description",
             "Exactly 5 actionable prompts (8-12 words each). At least 3 must be zero-input "
             "(e.g., 'List my recent files', 'Show today's events'). Focus on listing, showing, "
             "checking, getting current state"}}},
          {"contextKeys",
           {{"type", "array"},
            {"maxItems", 10},
            {"items", std::move(context_key)},
            {"description",
             "Important variable names that should be tracked across conversation (e.g., "
             "projectId, databaseId)"}}}}}}}};
}

}  // namespace

// Exact, case-sensitive name match; any other name gives nothing.
std::optional<nlohmann::json> forced_tool_definition(std::string_view tool_name) {
  if (tool_name == "create_bug_report") return bug_report_tool(false);
  if (tool_name == "generate_workflow_prompt") return workflow_prompt_tool(false);
  if (tool_name == "generate_workflow_components") return workflow_components_tool();
  if (tool_name == "enrich_workspace") return enrich_workspace_tool();
  return std::nullopt;
}

// Only two names get the short form; the rest fall through to the full definitions, so an unknown
// name gives nothing here as well.
std::optional<nlohmann::json> advanced_tool_definition(std::string_view tool_name) {
  if (tool_name == "create_bug_report") return bug_report_tool(true);
  if (tool_name == "generate_workflow_prompt") return workflow_prompt_tool(true);
  return forced_tool_definition(tool_name);
}

// The name is not checked against the definitions; sending a definition with the same name is left
// to the caller.
nlohmann::json forced_tool_choice(std::string_view tool_name) {
  return {{"type", "tool"}, {"name", tool_name}};
}

}  // namespace tandemix::magic
