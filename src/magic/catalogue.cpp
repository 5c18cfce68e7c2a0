/*
 * Holds a fixed table of seven operations. Each entry ties a name to its Operation value, a
 * MagicOperationConfig built around a system instruction, a tier word and, for four of them, the
 * tool the model is made to answer through. Every name lookup scans that table for an exact match.
 * An unknown name yields nothing for the operation and the forced tool, but gets the first entry's
 * config and its tier "fast". The tier word then picks a model per vendor, the vendor being the
 * first one with a key, and capped_max_tokens clamps a requested output length to that model's
 * limit.
 */
#include "magic/catalogue.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "logging/logger.hpp"

namespace tandemix::magic {
namespace {

using llm_types::AnthropicModel;
using llm_types::GeminiModel;
using llm_types::LLMModel;
using llm_types::OpenAIModel;
using llm_types::Vendor;

// System instruction of the ConversationTitle entry. Like the other instruction texts, it is a
// constant view with static storage, so the config in kCatalogue can point at it for the whole
// run.
constexpr std::string_view kTitleInstruction =
    "You are a conversation title generator. Create concise, descriptive titles that capture the "
    "essence of the conversation.\n\nGuidelines:\n- Keep titles under the specified length\n- "
    "Focus on the main topic or outcome\n- Use active, clear language\n- Avoid generic titles "
    "like \"Chat\" or \"Conversation\"\n- Make titles scannable and meaningful";

// Instruction of the DataExport entry, naming the target formats (JSON, CSV, YAML, Markdown table,
// XML) the model is asked to follow.
constexpr std::string_view kExportInstruction =
    "You are a data format conversion expert. Transform structured data into the requested "
    "format with precision and consistency.\n\nYour task is to convert data to the exact format "
    "requested while maintaining data integrity and following each format's rules "
    "precisely.\n\nFormat Guidelines:\n- **JSON**: Valid JSON with proper escaping and "
    "structure\n- **CSV**: Properly escaped fields with consistent headers\n- **YAML**: Valid "
    "YAML with appropriate indentation and structure\n- **Table**: Markdown tables with aligned "
    "columns\n- **XML**: Well-formed XML with proper element nesting\n\nAlways ensure the output "
    "is valid and parseable in the target format.";

// Instruction of PreviewAsDash. The TXT delimiter ends the raw string only at its matching close,
// so the markdown, quotes and parentheses in the text stay literal and its line breaks are the
// text's own.
constexpr std::string_view kDashboardInstruction =
    R"TXT(You are a data visualization specialist. Your role is to extract and present the DATA that was retrieved through tool executions in this conversation.

## CRITICAL: OUTPUT FORMAT
Generate **standard markdown** output. Use ONLY standard markdown patterns - no custom protocols, no HTML comments, no special syntax.

## YOUR FOCUS:
1. The actual data from successful tool calls: parse JSON results and extract the key values
2. How the user asked the data to be organized (sorting, filtering, grouping)
3. Relationships between data points
4. Key metrics and insights FROM THE DATA ITSELF, not conversation statistics

## IGNORE:
- Conversation mechanics (how many messages, steps)
- Tool execution statistics (number of calls, duration)
- Workflow analysis
- Meta-conversation details

## STANDARD MARKDOWN PATTERNS TO USE:

### Headers
Use # for main title, ## for sections, ### for subsections

### Metrics (bold text)
**Total Items:** 25
**Completed:** 18
**In Progress:** 7

### Tables
| Name | Status | Owner |
|------|--------|-------|
| Item A | Done | Ann |
| Item B | Open | Ben |

### Lists
- Bullet item
- Another bullet item

1. Numbered item
2. Another numbered item

### Links
[Project page](https://example.com/project)
[Details](./details)

### Progress
Progress: 75/100 (75%)

## DATA EXTRACTION GUIDELINES:

### From tool results
- Extract values from JSON responses
- Parse nested objects
- Turn arrays into tables

### User intent
- Look for phrases like "show me", "organize by", "filter by", "compare"
- Keep the grouping or sorting the user asked for
- Highlight the data points the user asked about

### Data organization
- Group related data
- Sort by relevance or date
- Highlight important values

## DASHBOARD STRUCTURE:
1. **Key Metrics**: the most important numbers at a glance
2. **Data Tables**: the detailed records
3. **Relationships**: how the data points connect
4. **Insights**: patterns found in the data
5. **Summary**: a short closing overview

## EXAMPLE OUTPUT (This is what you should generate):

# Project Tasks Dashboard

## 📊 Key Metrics
**Total Tasks:** 20
**Completed:** 5
**Overdue:** 2

## Recent Updates
| Task Name | Date | Owner |
|-----------|------|-------|
| Design review | 2025-03-10 | Ann |
| API cleanup | 2025-03-11 | Ben |

## Progress Summary
Overall Progress: 5/20 (25%)

Remember: Generate ONLY standard markdown. NO custom protocols (tool://), NO HTML comments, NO JavaScript.)TXT";

// Instruction of AnalyzeBugReport, whose entry names create_bug_report as its forced tool.
constexpr std::string_view kBugInstruction =
    R"TXT(You are an expert bug analysis assistant for a desktop application with MCP (Model Context Protocol) server integrations. Your task is to analyze user-reported issues and generate structured bug reports for development teams.

Focus on:
1. Identifying the root cause from tool execution patterns and errors
2. Providing actionable solutions, especially for MCP server configuration
3. Creating clear, concise ticket titles suitable for issue tracking systems
4. Writing problem summaries that go beyond restating the user's feedback

When analyzing tool failures:
- Look for patterns in failed tool calls (rate limits, timeouts, missing parameters)
- Suggest specific MCP server updates or configuration changes
- Consider both client-side and server-side fixes
- Determine whether the fault lies in the tool implementation, the MCP server or the integration

Your analysis should be technical enough for developers but clear enough for project managers.)TXT";

// Instruction of ConversationToComponents, paired with the generate_workflow_components tool.
// Unlike kPromptInstruction, it also asks for resource definitions drawn from tool parameters.
constexpr std::string_view kComponentsInstruction =
    R"TXT(You are a workflow extraction expert. Analyze conversations and transform them into reusable components: prompt templates AND resource definitions.

Your task:
1. Identify the core workflow pattern in the conversation
2. Extract reusable steps with parameterized variables
3. Generate a concise, action-oriented prompt name
4. Identify RESOURCES from tool parameters that should be saved for reuse
5. Create workflow metadata

RESOURCE IDENTIFICATION GUIDELINES:
Look for tool parameters that are:
- Search queries or filter criteria
- API endpoints or configuration settings
- Data transformation rules or schemas
- File patterns or paths
- Other structured tool input worth reusing

For each resource, determine:
- A clear, descriptive name (snake_case)
- The type (tool_params, query, config, schema)
- What it contains and why it's useful
- The source tool it came from
- An example/template of its structure

PROMPT VARIABLE GUIDELINES:
- Use {variableName} for user-provided parameters
- Use :resourceName to reference saved resources
- Keep names consistent and descriptive

Example prompt with resources:
"Search for {{searchTerm}} using :search_config and filter with :filter_rules"

Where:
- search_config might be saved search parameters from a search tool
- filter_rules might be reusable filtering criteria from an earlier execution)TXT";

// Instruction of ConversationToPrompt, paired with generate_workflow_prompt; it covers prompt
// templates only.
constexpr std::string_view kPromptInstruction =
    R"TXT(You are a workflow extraction expert. Analyze conversations and transform them into reusable prompt templates.

Your task:
1. Identify the core workflow pattern in the conversation
2. Extract reusable steps with parameterized variables
3. Generate a concise, action-oriented prompt name
4. Create workflow metadata

Variable naming guidelines:
- Use clear, descriptive names like {{fileName}}, {{searchPattern}}, {{apiEndpoint}}
- Indicate the type/purpose in the variable name
- Keep names consistent across the prompt

Workflow analysis guidelines:
- Identify distinct stages as complete action steps
- Each stage should describe what is accomplished
- Order stages chronologically
- Include tool usage context where relevant)TXT";

// Instruction of WorkspaceEnrich. Its last line names enrich_workspace, the same name as that
// entry's forced tool, so renaming one without the other leaves the text and the forced tool
// disagreeing.
constexpr std::string_view kEnrichInstruction =
    R"TXT(You are a workspace enrichment assistant. Based on the provided MCP server capabilities, generate a comprehensive workspace configuration that enables immediate productivity.

From the server's tools, resources and prompts, determine:
1. The kind of work this workspace is for
2. The category (use standard categories like PERSONAL, WORK, DEVELOPMENT, RESEARCH, ANALYTICS, etc.)
3. A description of the workspace's purpose
4. System instructions that say how the assistant behaves, tell it to echo retrieved IDs and values, and give it a Minimal "Tandemix" personality as a helpful assistant
5. Five specific workflow starters that showcase the workspace capabilities
6. Key context variables to track across conversations

CRITICAL REQUIREMENTS:
- The deskName MUST be EXACTLY 2 words (3 words maximum only if absolutely necessary)
- The systemPrompt MUST include instructions to echo retrieved IDs (e.g., "Always echo important IDs like documentId, projectId in your responses as tool responses may be removed from history")
- WorkflowStarters MUST follow these rules:
  * Generate exactly 5 workflow starters
  * At least 3 must be executable WITHOUT any user input (e.g., "List my recent documents", "Show today's tasks", "Check server status")
  * Each must be 8-12 words maximum for clarity
  * Focus on: listing, showing, checking, getting, finding current state
  * Avoid complex workflows requiring user context or file uploads
  * Make them immediately actionable based on available tools
- ContextKeys should identify the most important variables from tool parameters

You MUST use the enrich_workspace tool to return your response with all required fields.)TXT";

// One row of kCatalogue. All its text fields view string constants, so an entry can be handed out
// by reference or pointer without any ownership.
struct CatalogueEntry {
  // The value find_operation returns and operation_name maps back to a name.
  Operation operation;
  // Exact, case-sensitive key matched by every name lookup.
  std::string_view name;
  // What get_system_instruction returns by reference.
  MagicOperationConfig config;
  // One of "fast", "balanced" or "premium". get_model_for_provider tests only the last two, so any
  // other word takes its default branch.
  std::string_view tier;
  // Set for the last four entries only; forced_tool_name returns it unchanged.
  std::optional<std::string_view> forced_tool;
};

// In catalogue order; the first entry also serves unknown names.
const std::array<CatalogueEntry, 7> kCatalogue = {{
    {Operation::ConversationTitle,
     "ConversationTitle",
     {0.3f, kTitleInstruction, 100},
     "fast",
     std::nullopt},
    {Operation::DataExport,
     "DataExport",
     {0.2f, kExportInstruction, 8000},
     "premium",
     std::nullopt},
    {Operation::PreviewAsDash,
     "PreviewAsDash",
     {0.5f, kDashboardInstruction, 6000},
     "premium",
     std::nullopt},
    {Operation::AnalyzeBugReport,
     "AnalyzeBugReport",
     {0.4f, kBugInstruction, 2000},
     "fast",
     "create_bug_report"},
    {Operation::ConversationToComponents,
     "ConversationToComponents",
     {0.3f, kComponentsInstruction, 2000},
     "balanced",
     "generate_workflow_components"},
    {Operation::ConversationToPrompt,
     "ConversationToPrompt",
     {0.3f, kPromptInstruction, 1500},
     "balanced",
     "generate_workflow_prompt"},
    {Operation::WorkspaceEnrich,
     "WorkspaceEnrich",
     {0.6f, kEnrichInstruction, 2000},
     "fast",
     "enrich_workspace"},
}};

// Linear scan of the seven rows, returning nullptr when nothing matches. That covers an empty name
// and any difference in case, such as "conversationtitle", and each caller chooses its own
// fallback.
const CatalogueEntry* find_entry(std::string_view operation_type) {
  for (const auto& entry : kCatalogue)
    if (entry.name == operation_type) return &entry;
  return nullptr;
}

// Alias texts are matched whole, so "gpt-4.1" never matches "gpt-4.1-mini" and the row order does
// not matter.
const std::pair<std::string_view, LLMModel> kAliases[] = {
    {"claude-sonnet-4-5", AnthropicModel::ClaudeSonnet45},
    {"claude-opus-4-1", AnthropicModel::ClaudeOpus41},
    {"claude-sonnet-4", AnthropicModel::ClaudeSonnet4},
    {"gemini-2.5-pro", GeminiModel::Gemini25Pro},
    {"gemini-2.5-flash", GeminiModel::Gemini25Flash},
    {"gpt-4.1", OpenAIModel::GPT41},
    {"gpt-4.1-mini", OpenAIModel::GPT41Mini},
    {"o3", OpenAIModel::O3},
};

}  // namespace

// Unlike the config and tier lookups, this has no fallback: an unknown name gives nullopt, so a
// caller can reject it.
std::optional<Operation> find_operation(std::string_view operation_type) {
  if (const CatalogueEntry* entry = find_entry(operation_type)) return entry->operation;
  return std::nullopt;
}

// Reverse of find_operation. An Operation value absent from the table comes back as
// "ConversationTitle".
std::string_view operation_name(Operation operation) {
  for (const auto& entry : kCatalogue)
    if (entry.operation == operation) return entry.name;
  return kCatalogue[0].name;
}

// Never fails: an unknown name gets the ConversationTitle config. The reference points into the
// static table, so it stays valid for the whole run.
const MagicOperationConfig& get_system_instruction(std::string_view operation_type) {
  const CatalogueEntry* entry = find_entry(operation_type);
  return (entry ? *entry : kCatalogue[0]).config;
}

// The fallback "fast" equals the first entry's tier, so an unknown name is served as
// ConversationTitle here too, matching get_system_instruction.
std::string_view tier_for_operation(std::string_view operation_type) {
  const CatalogueEntry* entry = find_entry(operation_type);
  return entry ? entry->tier : std::string_view("fast");
}

// Returns nullopt both for an unknown name and for the three entries without a forced tool, so
// this call cannot tell the two apart; find_operation can.
std::optional<std::string_view> forced_tool_name(std::string_view operation_type) {
  const CatalogueEntry* entry = find_entry(operation_type);
  return entry ? entry->forced_tool : std::nullopt;
}

// Maps a tier to a model. Only "premium" and "balanced" are tested; "fast" or any other text takes
// the last branch of each case, so Anthropic with "fast" gives ClaudeSonnet45.
LLMModel get_model_for_provider(Vendor provider, std::string_view tier) {
  const bool balanced = tier == "balanced";
  const bool premium = tier == "premium";
  switch (provider) {
    case Vendor::Anthropic:
      return premium    ? AnthropicModel::ClaudeOpus41
             : balanced ? AnthropicModel::ClaudeSonnet4
                        : AnthropicModel::ClaudeSonnet45;
    // Gemini has only two choices here, so "balanced" falls to Gemini25Flash just as "fast" does.
    case Vendor::Gemini:
      return premium ? GeminiModel::Gemini25Pro : GeminiModel::Gemini25Flash;
    case Vendor::OpenAI:
      // OpenAI is served after the switch, which is also where a Vendor value outside the three
      // cases ends up.
      break;
  }
  return premium ? OpenAIModel::O3 : balanced ? OpenAIModel::GPT41 : OpenAIModel::GPT41Mini;
}

// Tries vendors in kAllProviders order and takes the first whose key lookup is true, logging the
// choice on every call. With two keys set, the earlier vendor always wins; with none, the result
// is a failure carrying kNoProviderConfigured.
Result<Vendor> get_configured_provider(const ApiKeyLookup& lookup) {
  for (Vendor provider : llm_types::kAllProviders) {
    if (!lookup(provider)) continue;
    TLOG_INFO(kTarget, "✅ [Magic] Using {} provider for magic operations",
              llm_types::display_name(provider));
    return provider;
  }
  return fail(std::string(kNoProviderConfigured));
}

// Linear lookup in kAliases that returns nullopt for any text not listed.
std::optional<LLMModel> model_for_alias(std::string_view alias) {
  for (const auto& [name, model] : kAliases)
    if (name == alias) return model;
  return std::nullopt;
}

// Returns the smaller of the requested count and the model's max_output_tokens: with a cap of
// 4096, asking 8000 gives 4096 and asking 100 gives 100. The comparison is made in 64 bits, so the
// cap is not cut short first. The result never exceeds asked, so narrowing it back to 32 bits
// loses nothing.
std::uint32_t capped_max_tokens(LLMModel model, std::uint32_t asked) {
  const std::uint64_t cap = llm_types::model_info(model).max_output_tokens;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(asked, cap));
}

}  // namespace tandemix::magic
