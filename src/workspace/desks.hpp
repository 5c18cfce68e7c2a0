#pragma once
// Desks: the rows of `desks`, their reading and their changes, and the
// reads of desks that join their tool servers.
//
// Every function taking an App opens its own short-lived connection on the
// application's database and drops it before returning; the others run on
// the caller's. Database failures are answered with SQLite's own text. They
// run on their caller's thread and hold no lock of their own; command
// handlers add the sign-in gate and the events.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::workspace {

// The log target of the workspace store's lines.
inline constexpr const char* kChatTarget = "quillmar_tandemix::commands::chat";

struct Desk {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string category;
  std::string integrations;  // stored JSON text, e.g. "[]"
  std::optional<std::string> theme;
  std::optional<std::string> enriched_data;
  std::optional<std::string> system_prompt;
  int32_t position = 0;
  std::string created_at;
};

inline auto json_fields(const Desk*) {
  return std::make_tuple(
      json_field("id", &Desk::id), json_field("name", &Desk::name),
      json_field("description", &Desk::description), json_field("category", &Desk::category),
      json_field("integrations", &Desk::integrations), json_field("theme", &Desk::theme),
      json_field("enrichedData", &Desk::enriched_data),
      json_field("systemPrompt", &Desk::system_prompt), json_field("position", &Desk::position),
      json_field("createdAt", &Desk::created_at));
}

struct DeskPosition {
  std::string id;
  int32_t position = 0;
};

inline auto json_fields(const DeskPosition*) {
  return std::make_tuple(json_field("id", &DeskPosition::id),
                         json_field("position", &DeskPosition::position));
}

// Every desk, by position, then by creation time.
Result<std::vector<Desk>> get_desks(App& app);
// A new desk at the end of the list, with a strictly increasing
// "desk-{ms}" id; answers the desk as stored.
Result<Desk> create_desk(App& app, std::string name, std::optional<std::string> description,
                         std::string category, std::optional<std::string> system_prompt,
                         std::optional<std::string> enriched_data);
// Stores the four fields and answers the desk read back; "Desk not found"
// (kind kNotFound) when no desk has the id.
Result<Desk> update_desk(App& app, const std::string& desk_id, const std::string& name,
                         const std::string& category, const std::optional<std::string>& description,
                         const std::optional<std::string>& system_prompt);
// All positions of one call are stored together or not at all.
Result<void> update_desk_positions(App& app, const std::vector<DeskPosition>& positions);
// Refuses the Help Desk, recognised by its exact name kHelpDeskName (not by
// id): "Cannot delete the Help Desk". The database then removes the desk's
// conversations, items, prompts and tool-server rows. `before_delete` runs
// once the desk is known to be deletable, before its row goes.
Result<void> delete_desk(App& app, const std::string& desk_id,
                         const std::function<void()>& before_delete = {});
// An absent desk is an empty result, not an error.
Result<std::optional<Desk>> get_desk_by_id(App& app, const std::string& desk_id);

// ----- on the caller's connection -----

// The desk's category ("Query returned no rows" for an unknown id).
Result<std::string> get_desk_category(db::Connection& conn, const std::string& desk_id);

// A desk whose tool server's variable ids match a LIKE pattern, with that
// server's name.
struct CredentialUse {
  std::string desk_name;
  std::string desk_id;
  std::string server_name;
};
// Names of the desks with a tool server whose variable ids match
// `ids_pattern` (a LIKE pattern), each name once, in no fixed order.
Result<std::vector<std::string>> desk_names_with_server_ids_like(db::Connection& conn,
                                                                 std::string_view ids_pattern);
// Each distinct (desk, server) pair of the same match.
Result<std::vector<CredentialUse>> desk_servers_with_ids_like(db::Connection& conn,
                                                              std::string_view ids_pattern);

}  // namespace tandemix::workspace
