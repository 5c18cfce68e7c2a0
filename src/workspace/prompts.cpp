/*
 * Stores, lists, edits and deletes the prompts of each desk in the `prompts` table. Every write
 * path serialises the variables to JSON text first, runs its statement, and then reads the row
 * back through `kSelectPrompt` and `read_prompt`. The answer therefore carries the id and
 * timestamps as the database holds them. Reading is lenient: a variables column that does not
 * parse yields an empty list instead of failing the prompt.
 */
#include "workspace/prompts.hpp"

#include "db/database.hpp"
#include "logging/logger.hpp"
#include "workspace/desks.hpp"

namespace tandemix::workspace {
namespace {

// The column order here is the index order `read_prompt` reads (0 to 6), so a column added or
// moved must change both; callers append their own WHERE and ORDER BY.
constexpr const char* kSelectPrompt =
    "SELECT id, desk_id, title, content, variables, created_at, updated_at FROM prompts";

// Stored form: the compact JSON array of the variables.
Result<std::string> variables_text(const std::vector<PromptVariable>& variables) {
  // Each variable is written through `json_fields`, with keys `name`, `description`,
  // `defaultValue` and `required`; no variables gives `[]`.
  return dump_json(write_json(variables));
}

// A variables text that is not a valid variable array reads as no variables.
std::vector<PromptVariable> parse_variables(const std::string& text) {
  // Text that is not JSON at all yields no variables instead of an error, so one damaged row never
  // stops a desk's prompt list from loading.
  auto json = parse_json(text);
  if (!json) return {};
  // Valid JSON whose shape `read_json` refuses, such as an object where an array is expected, also
  // reads as no variables.
  auto variables = read_json<std::vector<PromptVariable>>(*json);
  if (!variables) return {};
  return std::move(*variables);
}

// Any other column that fails to read fails the whole row through `TRY`; only the variables text
// is tolerated when malformed.
Result<Prompt> read_prompt(const db::Row& row) {
  Prompt prompt;
  prompt.id = TRY(row.get_i64(0));
  prompt.desk_id = TRY(row.get_text(1));
  prompt.title = TRY(row.get_text(2));
  prompt.content = TRY(row.get_text(3));
  prompt.variables = parse_variables(TRY(row.get_text(4)));
  prompt.created_at = TRY(row.get_text(5));
  prompt.updated_at = TRY(row.get_text(6));
  return prompt;
}

}  // namespace

Result<Prompt> create_prompt(App& app, const CreatePromptRequest& request) {
  auto conn = TRY(db::get_connection(app));

  // Serialised before the INSERT, so a failure here writes nothing.
  std::string variables = TRY(variables_text(request.variables));
  TRY(conn.execute(
      "INSERT INTO prompts (desk_id, title, content, variables) VALUES (?1, ?2, ?3, ?4)",
      {request.desk_id, request.title, request.content, variables}));
  // Read on the same connection right after the INSERT, before any other insert could replace it.
  int64_t id = conn.last_insert_rowid();
  // The INSERT supplies neither id nor timestamps, so the read-back is where `created_at` and
  // `updated_at` come from.
  Prompt prompt =
      TRY(conn.query_row(std::string(kSelectPrompt) + " WHERE id = ?1", {id}, read_prompt));
  TLOG_INFO(kChatTarget, "📝 Created prompt '{}' for desk {}", prompt.title, prompt.desk_id);
  return prompt;
}

Result<std::vector<Prompt>> get_prompts_for_desk(App& app, const std::string& desk_id) {
  auto conn = TRY(db::get_connection(app));
  // Newest first; rows of the same second fall back to insertion order.
  return conn.query_map(std::string(kSelectPrompt) +
                            " WHERE desk_id = ?1 ORDER BY julianday(created_at) DESC, id DESC",
                        {desk_id}, read_prompt);
}

Result<Prompt> update_prompt(App& app, const UpdatePromptRequest& request) {
  auto conn = TRY(db::get_connection(app));

  std::string variables = TRY(variables_text(request.variables));
  // `datetime('now')` is UTC text at second resolution; `desk_id` and `created_at` are left as
  // they were. An unknown id changes zero rows without failing, and the read-back below then
  // decides the answer.
  TRY(conn.execute(
      "UPDATE prompts SET title = ?1, content = ?2, variables = ?3, updated_at = datetime('now') "
      "WHERE id = ?4",
      {request.title, request.content, variables, request.id}));
  Prompt prompt =
      TRY(conn.query_row(std::string(kSelectPrompt) + " WHERE id = ?1", {request.id}, read_prompt));
  // Logs the requested title, which is what was just stored.
  TLOG_INFO(kChatTarget, "✏️ Updated prompt '{}'", request.title);
  return prompt;
}

Result<void> delete_prompt(App& app, int64_t prompt_id) {
  auto conn = TRY(db::get_connection(app));

  // Not passed through `TRY`: a missing row or a failed read only makes the log say "Unknown", and
  // deletion goes ahead.
  auto title = conn.query_row("SELECT title FROM prompts WHERE id = ?1", {prompt_id},
                              [](const db::Row& row) { return row.get_text(0); });
  // The title lookup and the DELETE are separate statements with no transaction, since the title
  // serves the log only; an absent id deletes zero rows and still succeeds.
  TRY(conn.execute("DELETE FROM prompts WHERE id = ?1", {prompt_id}));
  TLOG_INFO(kChatTarget, "🗑️ Deleted prompt '{}'", title ? *title : std::string("Unknown"));
  return {};
}

}  // namespace tandemix::workspace
