#include "db/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "app/app.hpp"
#include "db/schema.hpp"
#include "logging/logger.hpp"
#include "support/os.hpp"
#include "support/private_folder.hpp"

namespace tandemix::db {
namespace {
constexpr const char* kTarget = "quillmar_tandemix::db";

// WAL lets readers go on while another connection writes (the rollback
// journal makes them queue behind every commit). The mode is stored in the
// file, so only the first start of an older file pays for the switch; later
// starts read it without writing anything.
Result<void> use_wal(Connection& conn) {
  auto text_of = [](const Row& row) { return row.get_text(0); };
  auto mode = TRY(conn.query_row("PRAGMA journal_mode", {}, text_of));
  if (mode == "wal") return {};
  mode = TRY(conn.query_row("PRAGMA journal_mode = WAL", {}, text_of));
  // A file system without shared memory for the WAL index keeps the old
  // mode; the database still works, only with readers waiting for writers.
  if (mode != "wal") TLOG_WARN(kTarget, "⚠️ Database stays in journal mode {}", mode);
  return {};
}

}  // namespace

Result<void> make_data_folder(const std::filesystem::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    // A failure shows when the database file cannot be opened in it.
    if (errno == ENOENT) (void)files::make_private_folder(dir);
    return {};
  }
  TRY(files::open_own_folder(dir, "the data folder", "start again"));
  return {};
}

std::filesystem::path get_db_path(const App& app) { return app.data_dir() / kDatabaseFileName; }

Result<Connection> open_connection(const std::filesystem::path& path) {
  // The file holds user data: create it private before SQLite opens it.
  // Only when it is missing: closing any descriptor of the file drops every
  // POSIX lock this process holds on it, including the shared lock by which
  // the other connections of the process say they still use the WAL; the
  // next connection to close would then take itself for the last one and
  // delete the WAL under them.
  UniqueFd created(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  created.reset();
  return Connection::open(path);
}

Result<Connection> get_connection(const App& app) { return open_connection(get_db_path(app)); }

int parse_schema_version(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<int>(value);
}

Result<Connection> init_db(App& app) {
  auto path = get_db_path(app);
  TRY(make_data_folder(path.parent_path()));
  auto conn = TRY(open_connection(path));
  TRY(use_wal(conn));
  if (!app.has_state<WalKeeper>())
    app.manage(std::make_shared<WalKeeper>(WalKeeper{TRY(open_connection(path))}));

  int stored = 0;
  auto has_settings = conn.query_row(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='app_settings'", {},
      [](const Row& row) { return row.get_i64(0); });
  if (has_settings && *has_settings > 0) {
    auto version = conn.query_row("SELECT value FROM app_settings WHERE key = 'schema_version'", {},
                                  [](const Row& row) { return row.get_opt_text(0); });
    if (version) stored = parse_schema_version(*version);
  }

  // The schema's upgrade and the fill land together: a start that ends
  // between them would leave the items written before the upgrade ungranted.
  auto tx = TRY(Transaction::begin(conn));
  bool grant_sent = false;
  if (stored >= kSchemaVersion) {
    TLOG_DEBUG(kTarget, "📊 Database schema up to date (version {})", stored);
  } else {
    TLOG_INFO(kTarget, "📊 Initializing database schema (version {} -> {})", stored, kSchemaVersion);
    // Tables, indexes, default settings and the version land together: a
    // process starting beside this one sees the old schema or the whole new one.
    // "schema_version" is the schema's own row, kept here with the schema it
    // describes; every other app_settings row belongs to the settings service.
    TRY(conn.execute_batch(kSchemaScript));
    TRY(conn.execute(
        "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('schema_version', ?1)",
        {std::to_string(kSchemaVersion)}));
    // The fill trusts the attachments of items written before it ran only
    // when no build that recorded users' files wrote them: from version 3
    // on, the page could name the files an item lists, so those items
    // grant nothing and the files they name stay listed only. The grants
    // are made at this upgrade alone; items written later (by an older
    // build run on this folder again) are listed only.
    auto marked = TRY(conn.execute(
        "INSERT OR IGNORE INTO user_files_read_up_to (id, last_item_id) SELECT 1, CASE WHEN ?1 "
        ">= 3 THEN COALESCE((SELECT MAX(id) FROM chat_message_items), 0) ELSE 0 END",
        {static_cast<int64_t>(stored)}));
    grant_sent = stored < 3 && marked > 0;
  }
  TRY(conn.execute_batch(kUserFilesFillScript));
  if (grant_sent) TRY(conn.execute_batch(kUpgradeGrantsScript));
  TRY(conn.execute_batch(kUserFilesFillEndScript));
  TRY(tx.commit());
  if (stored < kSchemaVersion) TLOG_INFO(kTarget, "✅ Database schema initialized successfully");
  return conn;
}

}  // namespace tandemix::db
