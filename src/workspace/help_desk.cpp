/*
 * Creates and maintains the Help Desk: the desk row, each user's seed conversations taken from an
 * embedded document, and the registration of its documentation files as resources.
 * ensure_help_desk is the per-user entry point: in one connection transaction it finds or creates
 * the desk and seeds the user, and only after that commits does it register the documents.
 * run_help_desk_migration handles existing databases, seeding each user that
 * accounts::user_ids_without_help_desk_seed reports and checking that list again under a write
 * lock for each user. An unreadable prompt or suggestions file falls back to defaults, and a
 * missing documentation file is logged rather than failing the call.
 */
#include "workspace/help_desk.hpp"

#include <algorithm>

#include "accounts/users.hpp"
#include "db/database.hpp"
#include "logging/logger.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/ids.hpp"
#include "support/time.hpp"
#include "workspace/resources.hpp"

namespace tandemix::workspace {
namespace {

constexpr const char* kTarget = "quillmar_tandemix::commands::chat";
constexpr const char* kMigrationTarget = "quillmar_tandemix::db::migrations";

// Names of the documentation files to register and locate; it holds one entry.
const std::vector<std::string_view> kDocumentationFiles = {kHelpDeskDocName};

// Reads the whole file and rejects content that is not valid UTF-8 with a fixed message; the bytes
// are returned as the string.
Result<std::string> read_text_file(std::string_view path) {
  auto bytes = TRY(files::read_file_bytes(std::string(path)));
  if (!files::is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

// Fallback starters, used only when the suggestions file cannot be read at all.
Json default_workflow_starters() {
  return Json::array({"How do I add a tool server to a desk?", "Help me create my first workspace",
                      "What can Quillmar Tandemix help me with?"});
}
Json default_conversation_starters() {
  return Json::array({"What tools do you have access to?", "What can you help me with?",
                      "Show me how to use your tools"});
}

// Any read or UTF-8 failure falls back to kHelpDeskDefaultSystemPrompt after logging a warning.
std::string load_system_prompt() {
  auto text = read_text_file(kHelpDeskSystemPromptFile);
  if (!text) {
    TLOG_WARN(kTarget, "⚠️ Could not read Help Desk system prompt from file, using default");
    return std::string(kHelpDeskDefaultSystemPrompt);
  }
  return std::move(*text);
}

// The compact JSON text of the desk's enriched data: contextKeys (always
// empty), conversationStarters and workflowStarters, in that order.
std::string load_enriched_data() {
  // Both lists start empty: when the file reads but holds invalid JSON, is not an object, or lacks
  // a key, that list stays empty instead of taking the defaults.
  Json workflow = Json::array();
  Json conversation = Json::array();
  auto text = read_text_file(kHelpDeskSuggestionsFile);
  if (!text) {
    TLOG_WARN(kTarget,
              "⚠️ Could not read Help Desk prompt suggestions from file, using defaults");
    workflow = default_workflow_starters();
    conversation = default_conversation_starters();
  } else if (auto parsed = parse_json(*text); !parsed) {
    TLOG_WARN(kTarget, "⚠️ Invalid JSON in prompt-suggestions.json: {}",
              parsed.error().message());
  } else {
    // The document is normalized before the keys are looked up; the values found are copied as
    // they are, without checking that they are arrays.
    Json document = normalize_json(*parsed);
    if (document.is_object()) {
      if (auto it = document.find("workflowStarters"); it != document.end()) workflow = *it;
      if (auto it = document.find("conversationStarters"); it != document.end()) conversation = *it;
    }
  }
  Json enriched = Json::object();
  enriched["contextKeys"] = Json::array();
  enriched["conversationStarters"] = std::move(conversation);
  enriched["workflowStarters"] = std::move(workflow);
  // Values come from a parsed document or our own literals: always valid
  // UTF-8, so the dump cannot fail.
  return dump_json(enriched).value_or("{}");
}

// Parses the embedded seed text and maps it onto SeedConversationsConfig; a parse error is passed
// on as is, a mapping error goes through fail.
Result<SeedConversationsConfig> load_seed_document() {
  auto parsed = parse_json(help_desk_seed_document());
  if (!parsed) return tl::unexpected(parsed.error());
  auto config = read_json<SeedConversationsConfig>(*parsed);
  if (!config) return fail(config.error());
  return std::move(*config);
}

Result<void> write_seed(db::Connection& conn, const SeedConversationsConfig& seed,
                        const std::string& desk_id, int64_t user_id) {
  // Each conversation row stores its message count up front, equal to the number of items written
  // for it below.
  for (const auto& conversation : seed.conversations) {
    // One time stamp per conversation serves as both created_at and updated_at.
    std::string now = now_rfc3339_utc();
    auto inserted = conn.execute(
        "INSERT INTO conversations (user_id, desk_id, title, created_at, updated_at, "
        "message_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {user_id, desk_id, conversation.title, now, now,
         static_cast<int64_t>(conversation.messages.size())});
    if (!inserted)
      return fail("Failed to create conversation '" + conversation.title +
                  "': " + inserted.error().message());
    int64_t conversation_id = conn.last_insert_rowid();
    for (size_t i = 0; i < conversation.messages.size(); ++i) {
      const auto& message = conversation.messages[i];
      // The message index is appended so items made in the same millisecond stay distinct; the
      // third message gets the suffix -2.
      std::string item_id =
          "item-" + std::to_string(next_unique_millis()) + "-" + std::to_string(i);
      auto item = conn.execute(
          "INSERT INTO chat_message_items (item_id, conversation_id, item_type, sequence, content, "
          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {item_id, conversation_id, message.role, static_cast<int64_t>(i), message.content,
           now_rfc3339_utc()});
      // Returning here leaves the enclosing transaction uncommitted, so the seed of this call is
      // not kept in part.
      if (!item) return fail("Failed to insert message: " + item.error().message());
    }
    TLOG_INFO(kTarget, "  📝 Created conversation: '{}'", conversation.title);
  }
  return {};
}

// Opens the document and reads it whole, telling the two failures apart.
struct ReadFailure {
  bool at_open;
  Error error;
};
// Separates open failures from read failures through at_open, so the caller can log which step
// failed.
Result<std::string, ReadFailure> read_document(const std::string& path) {
  auto file = files::open_for_reading(path);
  if (!file) return tl::unexpected(ReadFailure{true, file.error()});
  auto bytes = files::read_whole(*file);
  if (!bytes) return tl::unexpected(ReadFailure{false, bytes.error()});
  return std::move(*bytes);
}

}  // namespace

Result<void> seed_help_desk_conversations(db::Connection& conn, const std::string& desk_id,
                                          int64_t user_id) {
  // An unusable embedded document is logged and answered as success with nothing seeded.
  auto seed = load_seed_document();
  if (!seed) {
    TLOG_WARN(kTarget, "⚠️ Invalid embedded seed-conversations: {}", seed.error().message());
    return {};
  }
  TLOG_INFO(kTarget, "📚 Loaded {} seed conversations", seed->conversations.size());

  // Nests inside a caller's transaction and is one of its own otherwise:
  // either every row of this user's seed lands, or none.
  auto tx = TRY(db::Transaction::begin(conn));
  TRY(write_seed(conn, *seed, desk_id, user_id));
  return tx.commit();
}

namespace {

// With no resource directory configured, the relative kHelpDeskDocsDir is used, which resolves
// against the process's working directory.
std::string help_desk_docs_dir(const App& app) {
  const auto& resource_dir = app.paths().resource_dir;
  return resource_dir.empty() ? std::string(kHelpDeskDocsDir)
                              : (resource_dir / kHelpDeskDocsDir).string();
}

}  // namespace

// A file whose path cannot be canonicalized is left out without a log line.
std::vector<std::string> help_desk_document_paths(const App& app) {
  const std::string docs_dir = help_desk_docs_dir(app);
  std::vector<std::string> paths;
  for (std::string_view name : kDocumentationFiles)
    if (auto canonical = files::canonicalize(docs_dir + "/" + std::string(name)))
      paths.push_back(std::move(*canonical));
  return paths;
}

Result<void> register_help_desk_docs_as_resources(db::Connection& conn, const App& app) {
  const std::string docs_dir = help_desk_docs_dir(app);
  // A missing docs directory is logged and answered as success.
  if (!files::path_exists(docs_dir)) {
    TLOG_WARN(kTarget, "⚠️ Help Desk docs directory not found at {}",
              files::debug_quoted(docs_dir));
    return {};
  }
  for (std::string_view name_view : kDocumentationFiles) {
    std::string name(name_view);
    std::string path = docs_dir + "/" + name;
    if (!files::path_exists(path)) {
      TLOG_WARN(kTarget, "⚠️ Help Desk doc not found: {}", name);
      continue;
    }
    auto canonical = files::canonicalize(path);
    if (!canonical) {
      TLOG_WARN(kTarget, "⚠️ Could not resolve path for {}: {}", name,
                canonical.error().message());
      continue;
    }
    // The canonical path in lossy UTF-8 is both the duplicate key and, hashed, the resource id.
    std::string path_text = files::utf8_lossy(*canonical);
    // Check and insert under one write lock: two starts at once register
    // the file once.
    auto tx = db::Transaction::begin(conn);
    if (!tx) {
      TLOG_WARN(kTarget, "⚠️ Failed to register resource {}: {}", name, tx.error().message());
      continue;
    }
    // Any row found means the path is already registered and the file is skipped.
    auto registered = conn.query_row("SELECT 1 FROM resources WHERE path = ?1", {path_text},
                                     [](const db::Row& row) { return row.get_i64(0); });
    if (registered) {
      TLOG_DEBUG(kTarget, "📄 Resource already exists: {}", name);
      continue;
    }
    // Reads through the canonical path, so the size and checksum describe the file the stored path
    // names.
    auto bytes = read_document(*canonical);
    if (!bytes) {
      if (bytes.error().at_open)
        TLOG_WARN(kTarget, "⚠️ Could not open {}: {}", name, bytes.error().error.message());
      else
        TLOG_WARN(kTarget, "⚠️ Could not read {}: {}", name, bytes.error().error.message());
      continue;
    }
    std::string now = now_rfc3339_utc();
    Resource record;
    // The id is the SHA-256 hex of the path and the checksum that of the content, so one path
    // always maps to one id.
    record.id = sha256_hex(path_text);
    record.path = path_text;
    record.name = name;
    record.resource_type = "file";
    record.file_type = "md";
    record.mime_type = "text/markdown";
    record.size_bytes = static_cast<int64_t>(bytes->size());
    record.checksum = sha256_hex(*bytes);
    record.last_verified = now;
    record.last_accessed = now;
    record.access_count = 0;
    record.is_available = true;
    record.tags = "help-desk,documentation";
    record.description = "Help Desk documentation";
    record.created_at = now;
    record.updated_at = now;
    auto inserted = insert_resource(conn, record);
    // Commits only after a successful insert; a commit failure is folded into inserted, so one log
    // line reports either failure.
    if (inserted) {
      if (auto committed = tx->commit(); !committed) inserted = tl::unexpected(committed.error());
    }
    if (inserted)
      TLOG_INFO(kTarget, "✅ Registered Help Desk resource: {}", name);
    else
      TLOG_WARN(kTarget, "⚠️ Failed to register resource {}: {}", name,
                inserted.error().message());
  }
  // Per-file failures are only logged; the function answers success.
  return {};
}

Result<void> ensure_help_desk(App& app, int64_t user_id) {
  auto conn = TRY(db::get_connection(app));

  // The lookups and writes run in one immediate transaction: a second caller
  // waits instead of seeding the same user twice, and a failure leaves
  // neither a desk nor conversations behind.
  bool seeded = false;
  // seeded is set only when this call wrote a seed, and is read after the transaction returns.
  auto done = conn.transaction([&](db::Connection& tx) -> Result<void> {
    // Done means a Help Desk that already holds at least one of this user's conversations; the
    // desk alone does not count.
    auto existing = tx.query_row(
        "SELECT d.id FROM desks d INNER JOIN conversations c ON c.desk_id = d.id WHERE d.name = "
        "'Help Desk' AND c.user_id = ?1 LIMIT 1",
        {user_id}, [](const db::Row& row) { return row.get_text(0); });
    if (existing) {
      TLOG_INFO(kTarget, "✅ Help Desk already exists with conversations for user {}", user_id);
      return {};
    }
    // Only a no-row result goes on to create or seed; any other error ends the transaction with
    // that error.
    if (!existing.error().is(ErrorKind::kNotFound)) return tl::unexpected(existing.error());

    std::string desk_id;
    // LIMIT 1: when several desks have the name, the first one found receives the seed.
    auto any = tx.query_row("SELECT id FROM desks WHERE name = 'Help Desk' LIMIT 1", {},
                            [](const db::Row& row) { return row.get_text(0); });
    if (any) {
      TLOG_INFO(kTarget, "📝 Help Desk exists, adding conversations for user {}", user_id);
      desk_id = std::move(*any);
    } else if (!any.error().is(ErrorKind::kNotFound)) {
      return tl::unexpected(any.error());
    } else {
      TLOG_INFO(kTarget, "🏢 Creating Help Desk for user {}", user_id);
      desk_id = "desk-" + std::to_string(next_unique_millis());
      std::string system_prompt = load_system_prompt();
      std::string enriched_data = load_enriched_data();
      std::string created_at = now_rfc3339_utc();
      // position and theme are not given, so the table's column defaults apply to them.
      auto inserted = tx.execute(
          "INSERT INTO desks (id, name, description, category, system_prompt, integrations, "
          "enriched_data, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          {desk_id, kHelpDeskName, "Your onboarding and help center", "APP HQ", system_prompt, "[]",
           enriched_data, created_at});
      if (!inserted) return fail("Failed to create Help Desk: " + inserted.error().message());
      TLOG_INFO(kTarget, "✅ Created Help Desk with id: {}", desk_id);
    }
    // Runs nested in this transaction, so a seeding failure also undoes a desk just inserted.
    TRY(seed_help_desk_conversations(tx, desk_id, user_id));
    TLOG_INFO(kTarget, "📚 Added help conversations to Help Desk for user {}", user_id);
    seeded = true;
    return {};
  });
  // seeded stays false when the user already had conversations, so document registration follows
  // only a fresh seed.
  if (!done) return done;
  // Runs after the outer transaction on the same connection, with a short transaction for each
  // file.
  if (seeded) TRY(register_help_desk_docs_as_resources(conn, app));
  return {};
}

namespace {

// Seeds the user's conversations unless they appeared since the migration
// looked: the check runs again under the write lock. True when it seeded.
Result<bool> seed_if_still_missing(db::Connection& conn, const std::string& desk_id,
                                   int64_t user_id) {
  auto tx = TRY(db::Transaction::begin(conn));
  auto users = TRY(accounts::user_ids_without_help_desk_seed(conn));
  // A user missing from the fresh list was seeded by someone else since the migration's first
  // read: answer false without writing.
  if (std::find(users.begin(), users.end(), user_id) == users.end()) return false;
  TRY(seed_help_desk_conversations(conn, desk_id, user_id));
  TRY(tx.commit());
  return true;
}

}  // namespace

Result<void> run_help_desk_migration(db::Connection& conn, App& app) {
  auto desks = TRY(conn.query_map("SELECT id FROM desks WHERE name = 'Help Desk'", {},
                                  [](const db::Row& row) { return row.get_text(0); }));
  if (desks.empty()) {
    TLOG_DEBUG(kMigrationTarget, "📊 No Help Desk found - migration not needed");
    return {};
  }
  // Only the first Help Desk returned is used when several exist.
  const std::string& desk_id = desks.front();
  auto users = TRY(accounts::user_ids_without_help_desk_seed(conn));
  if (users.empty()) {
    TLOG_DEBUG(kMigrationTarget,
               "📊 All users already have seed conversations - migration not needed");
    return {};
  }
  TLOG_INFO(kMigrationTarget, "🔄 Migrating {} user(s) - adding seed conversations to Help Desk",
            users.size());
  for (int64_t user_id : users) {
    // Each user gets its own transaction, so one user's failure keeps the other users' seeds and
    // the loop goes on.
    auto seeded = seed_if_still_missing(conn, desk_id, user_id);
    if (!seeded) {
      TLOG_WARN(kMigrationTarget, "⚠️ Failed to seed conversations for user {}: {}", user_id,
                seeded.error().message());
      continue;
    }
    if (!*seeded) continue;  // another process starting beside this one did it
    // Registration repeats after each seeded user; paths already registered are skipped inside it.
    if (auto docs = register_help_desk_docs_as_resources(conn, app); !docs)
      TLOG_WARN(kMigrationTarget, "⚠️ Failed to register docs: {}", docs.error().message());
    TLOG_INFO(kMigrationTarget, "  ✅ Migrated Help Desk for user {}", user_id);
  }
  // The migration answers success even when every user failed to seed.
  return {};
}

}  // namespace tandemix::workspace
