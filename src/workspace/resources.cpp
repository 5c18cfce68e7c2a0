#include "workspace/resources.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include "db/database.hpp"
#include "db/record_columns.hpp"
#include "logging/logger.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/log_text.hpp"
#include "support/path_check.hpp"
#include "support/time.hpp"
#include "workspace/chat_items.hpp"
#include "workspace/help_desk.hpp"

namespace tandemix::workspace {
namespace {

constexpr const char* kTarget = "quillmar_tandemix::commands::resources";

// Chunk of the streaming checksum: large enough for few system calls, small
// enough that memory does not grow with the file.
constexpr size_t kChecksumChunk = 1024 * 1024;
constexpr size_t kSniffBytes = 8192;

struct ExtensionKind {
  std::string_view extension;
  std::string_view mime_type;
  std::string_view file_type;
};

constexpr std::array kExtensionTable = {
    ExtensionKind{"c", "text/plain", "text"},
    ExtensionKind{"h", "text/plain", "text"},
    ExtensionKind{"r", "text/plain", "text"},
    ExtensionKind{"md", "text/plain", "text"},
    ExtensionKind{"rs", "text/plain", "text"},
    ExtensionKind{"js", "text/plain", "text"},
    ExtensionKind{"ts", "text/plain", "text"},
    ExtensionKind{"py", "text/plain", "text"},
    ExtensionKind{"go", "text/plain", "text"},
    ExtensionKind{"cs", "text/plain", "text"},
    ExtensionKind{"rb", "text/plain", "text"},
    ExtensionKind{"kt", "text/plain", "text"},
    ExtensionKind{"sh", "text/plain", "text"},
    ExtensionKind{"txt", "text/plain", "text"},
    ExtensionKind{"jsx", "text/plain", "text"},
    ExtensionKind{"tsx", "text/plain", "text"},
    ExtensionKind{"cpp", "text/plain", "text"},
    ExtensionKind{"hpp", "text/plain", "text"},
    ExtensionKind{"php", "text/plain", "text"},
    ExtensionKind{"sql", "text/plain", "text"},
    ExtensionKind{"css", "text/plain", "text"},
    ExtensionKind{"htm", "text/plain", "text"},
    ExtensionKind{"vue", "text/plain", "text"},
    ExtensionKind{"java", "text/plain", "text"},
    ExtensionKind{"bash", "text/plain", "text"},
    ExtensionKind{"scss", "text/plain", "text"},
    ExtensionKind{"sass", "text/plain", "text"},
    ExtensionKind{"less", "text/plain", "text"},
    ExtensionKind{"html", "text/plain", "text"},
    ExtensionKind{"swift", "text/plain", "text"},
    ExtensionKind{"scala", "text/plain", "text"},
    ExtensionKind{"svelte", "text/plain", "text"},
    ExtensionKind{"markdown", "text/plain", "text"},
    ExtensionKind{"png", "image/png", "image"},
    ExtensionKind{"jpg", "image/jpeg", "image"},
    ExtensionKind{"jpeg", "image/jpeg", "image"},
    ExtensionKind{"gif", "image/gif", "image"},
    ExtensionKind{"webp", "image/webp", "image"},
    ExtensionKind{"svg", "image/svg+xml", "image"},
    ExtensionKind{"pdf", "application/pdf", "pdf"},
    ExtensionKind{"csv", "text/csv", "data"},
    ExtensionKind{"tsv", "text/tab-separated-values", "data"},
    ExtensionKind{"json", "application/json", "data"},
    ExtensionKind{"xml", "application/xml", "text"},
    ExtensionKind{"yml", "text/yaml", "text"},
    ExtensionKind{"yaml", "text/yaml", "text"},
    ExtensionKind{"toml", "text/toml", "text"},
    ExtensionKind{"doc", "application/msword", "binary"},
    ExtensionKind{"docx", "application/msword", "binary"},
    ExtensionKind{"xls", "application/vnd.ms-excel", "binary"},
    ExtensionKind{"xlsx", "application/vnd.ms-excel", "binary"},
    ExtensionKind{"ppt", "application/vnd.ms-powerpoint", "binary"},
    ExtensionKind{"pptx", "application/vnd.ms-powerpoint", "binary"},
};

// Full Unicode lower case, independent of the user's locale.
std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

const ExtensionKind* lookup_extension(const std::string& path) {
  auto ext = files::extension(path);
  if (!ext || !files::is_valid_utf8(*ext)) return nullptr;
  std::string lowered = unicode_lower(*ext);
  for (const auto& entry : kExtensionTable)
    if (entry.extension == lowered) return &entry;
  return nullptr;
}

// "SELECT {every column} FROM resources {rest}"
std::string select_resources(std::string_view rest) {
  static const std::string columns = db::column_list<Resource>();
  return fmt::format("SELECT {} FROM resources {}", columns, rest);
}

Result<db::Connection> connect(App& app) {
  auto conn = db::open_connection(db::get_db_path(app));
  if (!conn) return fail("Failed to connect to database: " + conn.error().message());
  return std::move(*conn);
}

Error prefixed(std::string_view prefix, const Error& error) {
  return Error(std::string(prefix) + error.message(), error.kind());
}

}  // namespace

// Brings a row in line with its file as it is now: there or gone, and the
// size of a file rewritten since (a preview, a chip and the listing show the
// file's size now, not the one it had when first added). Writes only when
// something changed; a file that is not a regular one keeps its size.
Result<bool> follow_file(db::Connection& conn, Resource& record, const std::string& now) {
  auto st = files::stat_path(record.path);
  const bool exists = st.has_value();
  std::optional<int64_t> size = record.size_bytes;
  if (exists && S_ISREG(st->st_mode)) size = static_cast<int64_t>(st->st_size);
  if (exists == record.is_available && size == record.size_bytes) return false;
  record.is_available = exists;
  record.size_bytes = size;
  record.last_verified = now;
  TRY(conn.execute(
      "UPDATE resources SET is_available = ?1, size_bytes = ?2, last_verified = ?3 WHERE id = ?4",
      {exists, size, now, record.id}));
  return true;
}

std::string describe_filter(const std::optional<ResourceFilter>& filter) {
  if (!filter) return "None";
  switch (filter->kind) {
    case ResourceFilter::Kind::kRecent:
      return fmt::format("Some(Recent {{ limit: {} }})", filter->limit);
    case ResourceFilter::Kind::kPopular:
      return fmt::format("Some(Popular {{ limit: {} }})", filter->limit);
    case ResourceFilter::Kind::kType:
      return fmt::format("Some(Type {{ resource_type: {} }})",
                         files::debug_quoted(filter->resource_type));
  }
  return "None";
}

std::string generate_resource_id(const std::string& path) {
  auto canonical = files::canonicalize(path);
  const std::string& chosen = canonical ? *canonical : path;
  return sha256_hex(files::utf8_lossy(chosen));
}

Result<std::string> calculate_file_checksum(const std::string& path) {
  Sha256 hasher;
  TRY(files::read_file_chunks(path, kChecksumChunk,
                              [&](std::string_view piece) { hasher.update(piece); }));
  return hasher.finish_hex();
}

Result<FileAnalysis> analyze_file(const std::string& path) {
  auto st = files::stat_path(path);
  if (!st) return fail("Failed to read file metadata: " + os_error_text(st.error()));
  FileAnalysis out;
  out.size = static_cast<uint64_t>(st->st_size);

  if (const ExtensionKind* kind = lookup_extension(path)) {
    out.mime_type = std::string(kind->mime_type);
    out.file_type = std::string(kind->file_type);
    return out;
  }

  // Only the head is sniffed: a named pipe or a device answers what it has
  // at hand, without waiting and without end.
  auto file = files::open_for_reading(path);
  if (!file) return fail(file.error().wrap("Failed to open file"));
  auto head = files::read_head(*file, kSniffBytes);
  if (!head) return fail(head.error().wrap("Failed to read file"));
  const bool ascii = std::all_of(head->begin(), head->end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  out.file_type = ascii ? "text" : "binary";
  return out;
}

Result<Resource> get_existing_resource(db::Connection& conn, const std::string& id) {
  return conn.query_row(select_resources("WHERE id = ?1"), {id}, db::read_record<Resource>);
}

Result<ResourceSummary> get_resource_summary(db::Connection& conn, const std::string& id) {
  return conn.query_row(
      "SELECT name, resource_type, path, file_type, is_available FROM resources WHERE id = ?1",
      {id}, [](const db::Row& r) -> Result<ResourceSummary> {
        return ResourceSummary{TRY(r.get_text(0)), TRY(r.get_text(1)), TRY(r.get_opt_text(2)),
                               TRY(r.get_opt_text(3)), TRY(r.get_i64(4)) != 0};
      });
}

Result<void> insert_resource(db::Connection& conn, const Resource& record) {
  TRY(db::insert_record(conn, "resources", record));
  return {};
}

Result<AddedResource> add_or_get_resource(App& app, const std::string& file_path,
                                          const std::optional<ResourceOwner>& owner) {
  TLOG_DEBUG(kTarget, "Processing resource: {}", log_safe(file_path));
  // The C library would end the path at a NUL and register another file
  // under this name's type.
  TRY(check_path_argument(file_path));
  // The page words a gone file from the fact ("… is no longer on disk").
  if (!files::path_exists(file_path)) return tl::unexpected(files::file_missing_error(file_path));
  auto canonical = files::canonicalize(file_path);
  if (!canonical) return fail("Failed to resolve path: " + canonical.error().message());
  std::string id = generate_resource_id(*canonical);
  // A name that leads elsewhere than where the choice was checked (a link
  // swapped since) makes a row, but nobody's own file.
  std::optional<int64_t> user_id;
  if (owner && owner->checked_path == *canonical) user_id = owner->user_id;
  auto conn = TRY(connect(app));

  // The lookup and the write of each step run under one write lock, so the
  // answered access count is the stored one, and two adds of a new file at
  // once insert it once (the second finds the first's row and reuses it).
  auto reuse = [&](Resource record) -> Result<AddedResource> {
    std::string now = files::now_local_rfc3339();
    auto updated = conn.execute(
        "UPDATE resources \n"
        "             SET last_accessed = ?1, \n"
        "                 access_count = access_count + 1,\n"
        "                 last_verified = ?2,\n"
        "                 is_available = 1,\n"
        "                 updated_at = ?3\n"
        "             WHERE id = ?4",
        {now, now, now, id});
    if (!updated) return fail(prefixed("Failed to update resource: ", updated.error()));
    // A file deleted and written again under its name is added with the
    // size it has now.
    record.is_available = true;
    if (auto followed = follow_file(conn, record, now); !followed)
      return fail(prefixed("Failed to update resource: ", followed.error()));
    if (user_id)
      if (auto mine = record_user_resource(conn, id, *user_id); !mine)
        return fail(prefixed("Failed to update resource: ", mine.error()));
    record.last_accessed = now;
    record.last_verified = now;
    record.updated_at = now;
    record.access_count += 1;
    record.is_available = true;
    TLOG_DEBUG(kTarget, "Reusing existing resource: {} (accessed {} times)", record.name,
               record.access_count);
    return AddedResource{std::move(record), false};
  };

  {
    auto tx = TRY(db::Transaction::begin(conn));
    if (auto existing = get_existing_resource(conn, id)) {
      auto reused = TRY(reuse(std::move(*existing)));
      TRY(tx.commit());
      return reused;
    }
  }

  // The file is read without holding the lock.
  auto analysis = analyze_file(file_path);
  if (!analysis) return tl::unexpected(analysis.error());
  auto checksum = calculate_file_checksum(file_path);
  std::string now = files::now_local_rfc3339();

  Resource record;
  record.id = id;
  record.path = files::utf8_lossy(*canonical);
  record.name = files::utf8_lossy(files::file_name(file_path).value_or(""));
  record.resource_type = "file_path";
  record.file_type = analysis->file_type;
  record.mime_type = analysis->mime_type;
  record.size_bytes = static_cast<int64_t>(analysis->size);
  if (checksum) record.checksum = *checksum;
  record.last_verified = now;
  record.last_accessed = now;
  record.access_count = 1;
  record.is_available = true;
  record.created_at = now;
  record.updated_at = now;

  auto tx = TRY(db::Transaction::begin(conn));
  if (auto existing = get_existing_resource(conn, id)) {
    auto reused = TRY(reuse(std::move(*existing)));
    TRY(tx.commit());
    return reused;
  }
  auto inserted = insert_resource(conn, record);
  if (inserted && user_id) inserted = record_user_resource(conn, id, *user_id);
  if (!inserted) return fail(prefixed("Failed to insert resource: ", inserted.error()));
  if (auto committed = tx.commit(); !committed)
    return fail(prefixed("Failed to insert resource: ", committed.error()));
  TLOG_DEBUG(kTarget, "New resource added: {} ({})", record.name, record.id);
  return AddedResource{std::move(record), true};
}

Result<Resource> get_resource(App& app, const std::string& resource_id) {
  TLOG_DEBUG(kTarget, "Loading resource metadata: {}", resource_id);
  auto conn = TRY(connect(app));
  auto found = get_existing_resource(conn, resource_id);
  if (!found) return fail(prefixed("Resource not found: ", found.error()));
  Resource record = std::move(*found);
  if (auto followed = follow_file(conn, record, files::now_local_rfc3339()); !followed)
    return fail(prefixed("Failed to update resource: ", followed.error()));
  return record;
}

namespace {

// The Help Desk's documents as their rows store them, a JSON array for
// json_each().
std::string help_desk_documents_json(const App& app) {
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& path : help_desk_document_paths(app)) paths.push_back(files::utf8_lossy(path));
  return paths.dump();
}

}  // namespace

Result<std::vector<Resource>> list_resources(App& app, const std::optional<ResourceFilter>& filter,
                                             int64_t user_id) {
  TLOG_DEBUG(kTarget, "Listing resources with filter: {}", describe_filter(filter));
  auto conn = TRY(connect(app));

  Result<std::vector<Resource>> rows;
  // The user's own files and the Help Desk's documents, which every user
  // has. ?1 is the user and ?2 the documents' paths (a JSON array) in every
  // variant.
  const std::string documents = help_desk_documents_json(app);
  auto select = [&](std::string_view condition, std::string_view order, db::Params params) {
    return conn.query_map(select_resources(fmt::format(
                              "WHERE (id IN (SELECT resource_id FROM user_resources WHERE "
                              "user_id = ?1) OR path IN (SELECT value FROM json_each(?2))){} {}",
                              condition, order)),
                          params, db::read_record<Resource>);
  };
  if (!filter) {
    rows = select("", "ORDER BY COALESCE(last_accessed, created_at) DESC", {user_id, documents});
  } else {
    switch (filter->kind) {
      case ResourceFilter::Kind::kRecent:
        // The limit is a parsed u32, written as decimal digits only.
        rows = select("",
                      fmt::format("ORDER BY COALESCE(last_accessed, created_at) DESC LIMIT {}",
                                  filter->limit),
                      {user_id, documents});
        break;
      case ResourceFilter::Kind::kPopular:
        rows = select(" AND access_count > 0",
                      fmt::format("ORDER BY access_count DESC LIMIT {}", filter->limit),
                      {user_id, documents});
        break;
      case ResourceFilter::Kind::kType:
        rows =
            select(" AND resource_type = ?3", "ORDER BY COALESCE(last_accessed, created_at) DESC",
                   {user_id, documents, filter->resource_type});
        break;
    }
  }
  if (!rows) return tl::unexpected(rows.error());
  // A file deleted or moved since it was added is listed as gone (the page
  // marks it), one that came back as there again, one rewritten with its
  // size now; the rows follow.
  const std::string now = files::now_local_rfc3339();
  for (auto& record : *rows) {
    if (auto followed = follow_file(conn, record, now); !followed)
      TLOG_WARN(kTarget, "⚠️ Failed to update resource: {}", followed.error().message());
  }
  TLOG_DEBUG(kTarget, "Found {} resources", rows->size());
  return std::move(*rows);
}

Result<uint32_t> verify_resources(App& app) {
  TLOG_DEBUG(kTarget, "Verifying recent resources...");
  auto conn = TRY(connect(app));
  const auto now_point = std::chrono::system_clock::now();
  const std::string cutoff = format_rfc3339_local(now_point - std::chrono::seconds(604800));
  constexpr const char* kQuery =
      "SELECT id, path FROM resources \n"
      "         WHERE last_accessed > ?1 OR last_accessed IS NULL\n"
      "         LIMIT 100";
  // Prepared once on its own so a bad statement is told apart from a failure
  // while stepping, which only ends the loop.
  if (auto probe = conn.prepare_for_query(kQuery, {cutoff}); !probe)
    return fail(prefixed("Database query failed: ", probe.error()));

  const std::string now = format_rfc3339_local(now_point);
  // The updates are written while the query steps; taking the write lock
  // first means they never have to upgrade the query's read snapshot, which
  // fails at once when another connection has written since.
  auto tx = TRY(db::Transaction::begin(conn));
  uint32_t verified = 0;
  std::optional<Error> update_error;
  // Each row is checked and written while the query is being stepped; an
  // unreadable row is skipped and not counted.
  auto stepped = conn.query_map(kQuery, {cutoff}, [&](const db::Row& row) -> Result<bool> {
    auto id = row.get_text(0);
    auto path = row.get_text(1);
    if (!id || !path) return false;
    bool exists = files::path_exists(*path);
    auto updated = conn.execute(
        "UPDATE resources \n"
        "                 SET is_available = ?1, last_verified = ?2 \n"
        "                 WHERE id = ?3",
        {exists, now, *id});
    if (!updated) {
      update_error = updated.error();
      return tl::unexpected(updated.error());
    }
    ++verified;
    return true;
  });
  if (update_error) return fail(prefixed("Failed to update resource: ", *update_error));
  if (!stepped) return fail(prefixed("Failed to process query results: ", stepped.error()));
  if (auto committed = tx.commit(); !committed)
    return fail(prefixed("Failed to update resource: ", committed.error()));
  TLOG_DEBUG(kTarget, "Verified {} recent resources", verified);
  return verified;
}

Result<void> remove_resource(App& app, const std::string& resource_id, int64_t user_id) {
  const std::string documents = help_desk_documents_json(app);
  auto is_document = [&](db::Connection& conn, const std::string& id) -> Result<bool> {
    return TRY(conn.query_row(
               "SELECT EXISTS (SELECT 1 FROM resources WHERE id = ?1 AND path IN (SELECT value "
               "FROM json_each(?2)))",
               {id, documents}, [](const db::Row& row) { return row.get_i64(0); })) != 0;
  };
  TLOG_DEBUG(kTarget, "Removing resource: {}", resource_id);
  auto conn = TRY(connect(app));
  // Both steps under one write lock: a second user adding the file between
  // them keeps the row. Once the row goes, nobody reads its file any more
  // (its user_resources rows went with it, ON DELETE CASCADE, or before,
  // and their grants with them).
  auto removed = [&]() -> Result<void> {
    auto tx = TRY(db::Transaction::begin(conn));
    const auto mine =
        TRY(conn.execute("DELETE FROM user_resources WHERE user_id = ?1 AND resource_id = ?2",
                         {user_id, resource_id}));
    // A Help Desk document is everybody's: its row goes as before, and the
    // next start registers it again.
    if (mine > 0 || TRY(is_document(conn, resource_id))) {
      // The messages that carried the file go on naming it.
      TRY(keep_attachment_names(conn, resource_id));
      TRY(
          conn.execute("DELETE FROM resources WHERE id = ?1 "
                       "AND NOT EXISTS (SELECT 1 FROM user_resources WHERE resource_id = ?1)",
                       {resource_id}));
    }
    return tx.commit();
  }();
  if (!removed) return fail(prefixed("Failed to remove resource: ", removed.error()));
  TLOG_DEBUG(kTarget, "Resource removed");
  return {};
}

Result<void> record_user_resource(db::Connection& conn, const std::string& resource_id,
                                  int64_t user_id) {
  TRY(conn.execute("INSERT OR IGNORE INTO user_resources (user_id, resource_id) VALUES (?1, ?2)",
                   {user_id, resource_id}));
  TRY(conn.execute(
      "INSERT OR IGNORE INTO user_resource_grants (user_id, resource_id) VALUES (?1, ?2)",
      {user_id, resource_id}));
  return {};
}

Result<bool> is_user_resource_path(db::Connection& conn, int64_t user_id, const std::string& path) {
  auto found = TRY(conn.query_row(
      "SELECT EXISTS (SELECT 1 FROM resources r JOIN user_resources u ON u.resource_id = r.id "
      "JOIN user_resource_grants g ON g.user_id = u.user_id AND g.resource_id = u.resource_id "
      "WHERE r.path = ?1 AND u.user_id = ?2)",
      {path, user_id}, [](const db::Row& row) { return row.get_i64(0); }));
  return found != 0;
}

Result<std::vector<Resource>> get_conversation_resources(App& app, int64_t conversation_id) {
  TLOG_DEBUG(kTarget, "Loading resources for conversation: {}", conversation_id);
  auto conn = TRY(connect(app));
  constexpr const char* kQuery =
      "SELECT DISTINCT file_resource_ids \n"
      "         FROM chat_message_items \n"
      "         WHERE conversation_id = ?1 \n"
      "         AND item_type = 'user' \n"
      "         AND file_resource_ids IS NOT NULL";
  if (auto probe = conn.prepare_for_query(kQuery, {conversation_id}); !probe)
    return fail(prefixed("Database query failed: ", probe.error()));

  std::set<std::string> ids;
  auto stepped = conn.query_map(kQuery, {conversation_id}, [&](const db::Row& row) -> Result<bool> {
    auto text = row.get_text(0);
    if (!text) return false;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return false;
    std::vector<std::string> found;
    for (const auto& element : *parsed) {
      if (!element.is_string()) return false;
      found.push_back(element.get<std::string>());
    }
    ids.insert(found.begin(), found.end());
    return true;
  });
  (void)stepped;  // a stepping error ends the loop without a message

  std::vector<Resource> out;
  for (const auto& id : ids)
    if (auto record = get_existing_resource(conn, id)) out.push_back(std::move(*record));
  TLOG_DEBUG(kTarget, "Loaded {} resources for conversation", out.size());
  return out;
}

}  // namespace tandemix::workspace

namespace tandemix {

Result<workspace::ResourceFilter> JsonCodec<workspace::ResourceFilter>::read(const Json& value) {
  using workspace::ResourceFilter;
  constexpr const char* kExpected = "one of `Recent`, `Popular`, `Type`";
  if (value.is_string())
    return json_detail::refuse("invalid type: unit variant, expected struct variant (" +
                               value.get<std::string>() + ")");
  if (!value.is_object())
    return json_detail::refuse(json_detail::invalid_type(value, "a map with a single key"));
  if (value.size() != 1)
    return json_detail::refuse(
        json_detail::invalid_length(value.size(), "a map with a single key naming the variant"));
  const std::string& name = value.begin().key();
  const Json& fields = value.begin().value();

  ResourceFilter out;
  std::string_view field_name;
  if (name == ResourceFilter::kRecentKey) {
    out.kind = ResourceFilter::Kind::kRecent;
    field_name = ResourceFilter::kLimitKey;
  } else if (name == ResourceFilter::kPopularKey) {
    out.kind = ResourceFilter::Kind::kPopular;
    field_name = ResourceFilter::kLimitKey;
  } else if (name == ResourceFilter::kTypeKey) {
    out.kind = ResourceFilter::Kind::kType;
    field_name = ResourceFilter::kResourceTypeKey;
  } else {
    return json_detail::refuse("unknown variant `" + name + "`, expected " + kExpected);
  }
  // The variant's fields come as an object only; the array form is refused.
  if (!fields.is_object())
    return json_detail::refuse(json_detail::invalid_type(fields, "struct variant " + name));

  const Json* field = nullptr;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.key() != field_name) continue;
    if (field) return json_detail::refuse("duplicate field `" + std::string(field_name) + "`");
    field = &it.value();
  }
  if (!field) return json_detail::refuse("missing field `" + std::string(field_name) + "`");
  if (out.kind == ResourceFilter::Kind::kType) {
    auto text = JsonCodec<std::string>::read(*field);
    if (!text) return tl::unexpected(text.error());
    out.resource_type = std::move(*text);
  } else {
    auto limit = JsonCodec<uint32_t>::read(*field);
    if (!limit) return tl::unexpected(limit.error());
    out.limit = *limit;
  }
  return out;
}

Json JsonCodec<workspace::ResourceFilter>::write(const workspace::ResourceFilter& filter) {
  using F = workspace::ResourceFilter;
  auto variant = [](std::string_view key, std::string_view field, Json value) {
    return Json{{std::string(key), Json{{std::string(field), std::move(value)}}}};
  };
  switch (filter.kind) {
    case F::Kind::kRecent:
      return variant(F::kRecentKey, F::kLimitKey, filter.limit);
    case F::Kind::kPopular:
      return variant(F::kPopularKey, F::kLimitKey, filter.limit);
    case F::Kind::kType:
      return variant(F::kTypeKey, F::kResourceTypeKey, filter.resource_type);
  }
  return nullptr;
}

JsonShape JsonCodec<workspace::ResourceFilter>::shape() {
  using F = workspace::ResourceFilter;
  constexpr JsonShapeOf limit = [] { return JsonShape{"limit variant", {{F::kLimitKey}}, {}}; };
  constexpr JsonShapeOf type = [] {
    return JsonShape{"type variant", {{F::kResourceTypeKey}}, {}};
  };
  // Each variant key is optional: exactly one of them is sent.
  return {"ResourceFilter",
          {{F::kRecentKey, limit, true}, {F::kPopularKey, limit, true}, {F::kTypeKey, type, true}},
          {}};
}

}  // namespace tandemix
