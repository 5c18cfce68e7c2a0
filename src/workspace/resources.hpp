#pragma once
// File resources: one pool of files the users attached or the application
// registered (table `resources`), one row per file whoever added it, shared
// by every desk. Each user's own files are the rows listed as theirs
// (table `user_resources`); the list and the removal act on those, and the
// page reads only those granted to them besides. A file's
// id is the SHA-256 of its canonical path text, so the same file reached
// through a relative path or a symbolic link always maps to one row.
//
// Every operation taking the application handle opens a connection of its
// own (an open failure reads "Failed to connect to database: {cause}") and
// shares no state in memory with other calls; the resource commands run them
// on task-runner workers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::workspace {

// One row of `resources`. Its fields are the table's columns, in column
// order, and their JSON keys the column names: json_fields is the one table
// of both (db/record_columns.hpp). Time stamps are RFC 3339 texts (or
// SQLite's CURRENT_TIMESTAMP form for rows written by column defaults).
struct Resource {
  std::string id;
  std::string path;
  std::string name;
  std::string resource_type;
  std::optional<std::string> file_type;
  std::optional<std::string> mime_type;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> checksum;
  std::optional<std::string> last_verified;
  std::optional<std::string> last_accessed;
  int32_t access_count = 0;
  bool is_available = true;
  std::optional<std::string> tags;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
};

constexpr auto json_fields(const Resource*) {
  return std::make_tuple(
      json_field("id", &Resource::id), json_field("path", &Resource::path),
      json_field("name", &Resource::name), json_field("resource_type", &Resource::resource_type),
      json_field("file_type", &Resource::file_type), json_field("mime_type", &Resource::mime_type),
      json_field("size_bytes", &Resource::size_bytes), json_field("checksum", &Resource::checksum),
      json_field("last_verified", &Resource::last_verified),
      json_field("last_accessed", &Resource::last_accessed),
      json_field("access_count", &Resource::access_count),
      json_field("is_available", &Resource::is_available), json_field("tags", &Resource::tags),
      json_field("description", &Resource::description),
      json_field("created_at", &Resource::created_at),
      json_field("updated_at", &Resource::updated_at));
}

// The optional filter of list_resources. Wire form: an object with exactly
// one key naming the variant, whose value is an object of its fields:
// {"Recent": {"limit": 20}}, {"Popular": {"limit": 5}},
// {"Type": {"resource_type": "file_path"}}.
struct ResourceFilter {
  // The variants' keys and their one field each, as the reader and the
  // writer spell them.
  static constexpr std::string_view kRecentKey = "Recent";
  static constexpr std::string_view kPopularKey = "Popular";
  static constexpr std::string_view kTypeKey = "Type";
  static constexpr std::string_view kLimitKey = "limit";
  static constexpr std::string_view kResourceTypeKey = "resource_type";
  enum class Kind { kRecent, kPopular, kType };
  Kind kind = Kind::kRecent;
  uint32_t limit = 0;         // kRecent, kPopular
  std::string resource_type;  // kType
};

// The filter as the log line shows it: `Some(Recent { limit: 20 })`, `None`.
std::string describe_filter(const std::optional<ResourceFilter>& filter);

// Size, coarse kind and MIME type of a file.
struct FileAnalysis {
  std::string file_type;  // "text", "image", "pdf", "data" or "binary"
  std::optional<std::string> mime_type;
  uint64_t size = 0;
};

// SHA-256 hex of the canonical path text (invalid UTF-8 replaced by U+FFFD);
// a path that cannot be canonicalised is hashed as given. Never fails.
std::string generate_resource_id(const std::string& path);

// SHA-256 hex of the file's content. Streams the file in fixed-size chunks,
// so memory stays bounded whatever the file's size. The error is the I/O
// error's text.
Result<std::string> calculate_file_checksum(const std::string& path);

// Size from the metadata (links followed); MIME and file type from the
// extension table, else from a one-read sniff of the first 8 KiB. Error
// texts: "Failed to read file metadata: ", "Failed to open file: ",
// "Failed to read file: ", each with the os error text.
Result<FileAnalysis> analyze_file(const std::string& path);

// The row with that id; a missing row is "Query returned no rows" and an
// unreadable row the column read error.
Result<Resource> get_existing_resource(db::Connection& conn, const std::string& id);

// Inserts the record as a new row, every column from its field; the error
// is the statement's, as SQLite gives it.
Result<void> insert_resource(db::Connection& conn, const Resource& record);

// What a chat turn needs of an attached file's row.
struct ResourceSummary {
  std::string name;
  std::string resource_type;
  std::optional<std::string> path;
  std::optional<std::string> file_type;
  bool is_available = true;
};
// A missing row is "Query returned no rows" (kNotFound), an unreadable row
// the column read error.
Result<ResourceSummary> get_resource_summary(db::Connection& conn, const std::string& id);

struct AddedResource {
  Resource resource;
  bool created = false;  // a new row (not a known file used again)
};
// Who the added file becomes the own file of: the user who chose it, and
// the resolved path the choice was checked at.
struct ResourceOwner {
  int64_t user_id = 0;
  std::string checked_path;
};
// The file's row: a known file gets its access counted and is marked
// available again; a new file is analysed, checksummed and inserted. With an
// owner, the row is recorded as theirs in the same write
// (record_user_resource), when the name still leads to the checked path.
Result<AddedResource> add_or_get_resource(App& app, const std::string& file_path,
                                          const std::optional<ResourceOwner>& owner = std::nullopt);
// The row, with its availability brought up to date when the file appeared
// or vanished.
Result<Resource> get_resource(App& app, const std::string& resource_id);
// The rows of `user_id`'s own files (table `user_resources`) and of the
// Help Desk's documents, which every user has, each with its availability
// brought up to date (a file gone from disk is listed, not available).
Result<std::vector<Resource>> list_resources(App& app, const std::optional<ResourceFilter>& filter,
                                             int64_t user_id);
// Re-checks the availability of up to 100 recently used rows; answers how
// many were checked.
Result<uint32_t> verify_resources(App& app);
// Takes the resource out of `user_id`'s own files; the row itself goes
// only when no other user has it, so another account's attachments of the
// same file keep working. Another user's resource is left as it is; a Help
// Desk document's row goes (the next start registers it again).
Result<void> remove_resource(App& app, const std::string& resource_id, int64_t user_id);
// The rows named by the user items of the conversation (file_resource_ids).
Result<std::vector<Resource>> get_conversation_resources(App& app, int64_t conversation_id);

// Whose files the Resources list shows (table `user_resources`), and which
// of them the page's file reads reach (table `user_resource_grants`, see
// file_policy/grants.hpp). A listing goes with its resource, a grant with
// its listing. Rows that builds without grants recorded are listed only
// (db::kUserFilesFillScript), until the user chooses the file again.
//
// Lists the resource as `user_id`'s and grants it to them (a file the user
// chose and added); again is a no-op.
Result<void> record_user_resource(db::Connection& conn, const std::string& resource_id,
                                  int64_t user_id);
// Whether `path` is, byte for byte, the stored path of a resource listed as
// `user_id`'s and granted to them (no prefix or case folding: a stored
// folder matches only itself).
Result<bool> is_user_resource_path(db::Connection& conn, int64_t user_id, const std::string& path);

}  // namespace tandemix::workspace

namespace tandemix {

template <>
struct JsonCodec<workspace::ResourceFilter> {
  static Result<workspace::ResourceFilter> read(const Json& value);
  static Json write(const workspace::ResourceFilter& filter);
  // A record of the three variant keys, each holding its fields' record
  // (exactly one key is sent).
  static JsonShape shape();
};

}  // namespace tandemix
