#include "db/connection.hpp"

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <thread>
#include <utility>

namespace tandemix::db {
namespace {

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

Error sqlite_error(sqlite3* db) {
  return Error(db ? sqlite3_errmsg(db) : "out of memory", ErrorKind::kDatabase);
}

}  // namespace

Error no_rows_error() { return Error("Query returned no rows", ErrorKind::kNotFound); }

// ----- Row -----

int Row::column_count() const { return sqlite3_column_count(m_stmt); }
bool Row::is_null(int index) const { return sqlite3_column_type(m_stmt, index) == SQLITE_NULL; }

Error Row::type_error(int index) const {
  const char* name = sqlite3_column_name(m_stmt, index);
  return Error(
      fmt::format("Invalid column type {} at index: {}, name: {}",
                  storage_name(sqlite3_column_type(m_stmt, index)), index, name ? name : ""),
      ErrorKind::kDatabase);
}

Result<int64_t> Row::get_i64(int index) const {
  if (index >= column_count())
    return fail(fmt::format("Invalid column index: {}", index), ErrorKind::kDatabase);
  if (sqlite3_column_type(m_stmt, index) != SQLITE_INTEGER)
    return tl::unexpected(type_error(index));
  return static_cast<int64_t>(sqlite3_column_int64(m_stmt, index));
}

Result<int32_t> Row::get_i32(int index) const {
  int64_t v = TRY(get_i64(index));
  if (v < INT32_MIN || v > INT32_MAX)
    return fail(fmt::format("Integer {} out of range at index {}", v, index), ErrorKind::kDatabase);
  return static_cast<int32_t>(v);
}

Result<bool> Row::get_bool(int index) const {
  int64_t v = TRY(get_i64(index));
  return v != 0;
}

Result<double> Row::get_f64(int index) const {
  if (index >= column_count())
    return fail(fmt::format("Invalid column index: {}", index), ErrorKind::kDatabase);
  int type = sqlite3_column_type(m_stmt, index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return tl::unexpected(type_error(index));
  return sqlite3_column_double(m_stmt, index);
}

Result<std::string> Row::get_text(int index) const {
  if (index >= column_count())
    return fail(fmt::format("Invalid column index: {}", index), ErrorKind::kDatabase);
  if (sqlite3_column_type(m_stmt, index) != SQLITE_TEXT) return tl::unexpected(type_error(index));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
  int size = sqlite3_column_bytes(m_stmt, index);
  return std::string(text ? text : "", static_cast<size_t>(size));
}

Result<std::optional<int64_t>> Row::get_opt_i64(int index) const {
  if (index < column_count() && is_null(index)) return std::optional<int64_t>();
  return TRY(get_i64(index));
}
Result<std::optional<int32_t>> Row::get_opt_i32(int index) const {
  if (index < column_count() && is_null(index)) return std::optional<int32_t>();
  return TRY(get_i32(index));
}
Result<std::optional<bool>> Row::get_opt_bool(int index) const {
  if (index < column_count() && is_null(index)) return std::optional<bool>();
  return TRY(get_bool(index));
}
Result<std::optional<std::string>> Row::get_opt_text(int index) const {
  if (index < column_count() && is_null(index)) return std::optional<std::string>();
  return TRY(get_text(index));
}

Result<std::string_view> Row::get_text_view(int index) const {
  if (index >= column_count())
    return fail(fmt::format("Invalid column index: {}", index), ErrorKind::kDatabase);
  if (sqlite3_column_type(m_stmt, index) != SQLITE_TEXT) return tl::unexpected(type_error(index));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
  int size = sqlite3_column_bytes(m_stmt, index);
  return text ? std::string_view(text, static_cast<size_t>(size)) : std::string_view();
}

Result<std::optional<std::string_view>> Row::get_opt_text_view(int index) const {
  if (index < column_count() && is_null(index)) return std::optional<std::string_view>();
  return TRY(get_text_view(index));
}

// ----- Connection -----

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : "out of memory";
    return fail(fmt::format("{}: {}", message, path.string()), ErrorKind::kDatabase);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, &Connection::wait_while_busy, conn.m_busy.get());
  // A commit is on the disk when it returns, also in WAL mode (where the
  // compiled default may be NORMAL): an answer never reports a write that a
  // power cut can take back.
  if (sqlite3_exec(raw, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return tl::unexpected(sqlite_error(raw));
  // Debian's SQLite compiles foreign keys off; the schema's cascades rely on them.
  int enabled = 0;
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled) != SQLITE_OK || !enabled)
    return tl::unexpected(sqlite_error(raw));
  return conn;
}

Connection::Connection(sqlite3* db) : m_busy(std::make_unique<BusyState>()), m_db(db) {
  // Seeds differ between connections and processes, so their naps do not
  // line up.
  m_busy->jitter =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      reinterpret_cast<uintptr_t>(db);
}

// SQLite's own timeout handler backs off to 100 ms naps, so a writer that
// has waited long polls far less often than one that just came, and under
// steady contention from other processes it can lose every release of the
// lock until its time is up. Short naps with jitter give every waiter about
// the same chance at each release; the wait still ends after kBusyTimeoutMs.
int Connection::wait_while_busy(void* state, int attempts) {
  auto* busy = static_cast<BusyState*>(state);
  auto now = std::chrono::steady_clock::now();
  if (attempts == 0) busy->since = now;
  if (now - busy->since >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  // Spread the naps over 1-3 ms, unsynchronised between connections.
  busy->jitter = busy->jitter * 6364136223846793005ULL + 1442695040888963407ULL;
  auto nap = std::chrono::microseconds(1000 + (busy->jitter >> 33) % 2000);
  std::this_thread::sleep_for(nap);
  return 1;
}

Error Connection::last_error() const { return sqlite_error(m_db.get()); }

Result<void> Connection::execute_batch(std::string_view sql) {
  std::string script(sql);
  const char* tail = script.c_str();
  while (tail && *tail) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), tail, -1, &raw, &next) != SQLITE_OK)
      return tl::unexpected(last_error());
    StmtPtr stmt(raw, sqlite3_finalize);
    tail = next;
    if (!raw) continue;  // whitespace or comment only
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return tl::unexpected(last_error());
  }
  return {};
}

Result<Connection::StmtPtr> Connection::prepare_bound(std::string_view sql, Params params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK)
    return tl::unexpected(last_error());
  StmtPtr stmt(raw, sqlite3_finalize);
  if (!raw)
    return fail("Execute returned results - did you mean to call query?", ErrorKind::kDatabase);
  int expected = sqlite3_bind_parameter_count(raw);
  if (static_cast<int>(params.size()) != expected)
    return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                            params.size(), expected),
                ErrorKind::kDatabase);
  int index = 1;
  for (const auto& param : params) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>)
            return sqlite3_bind_null(raw, index);
          else if constexpr (std::is_same_v<V, int64_t>)
            return sqlite3_bind_int64(raw, index, v);
          else if constexpr (std::is_same_v<V, double>)
            return sqlite3_bind_double(raw, index, v);
          else
            return sqlite3_bind_text(raw, index, v.data(), static_cast<int>(v.size()),
                                     SQLITE_TRANSIENT);
        },
        param.value());
    if (rc != SQLITE_OK) return tl::unexpected(last_error());
    ++index;
  }
  return stmt;
}

Result<int64_t> Connection::execute(std::string_view sql, Params params) {
  auto stmt = TRY(prepare_bound(sql, params));
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW)
    return fail("Execute returned results - did you mean to call query?", ErrorKind::kDatabase);
  if (rc != SQLITE_DONE) return tl::unexpected(last_error());
  return static_cast<int64_t>(sqlite3_changes64(m_db.get()));
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db.get()); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(m_db.get()) == 0; }

Result<void> Connection::transaction(const std::function<Result<void>(Connection&)>& body) {
  auto tx = TRY(Transaction::begin(*this));
  TRY(body(*this));
  return tx.commit();
}

// ----- Transaction -----

Result<Transaction> Transaction::begin(Connection& conn) {
  if (!conn.in_transaction()) {
    TRY(conn.execute_batch("BEGIN IMMEDIATE"));
    return Transaction(&conn, std::string());
  }
  // SQLite resolves a repeated savepoint name to the innermost one, so one
  // name serves every nesting depth.
  std::string name = "tandemix_nested";
  TRY(conn.execute_batch("SAVEPOINT " + name));
  return Transaction(&conn, std::move(name));
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_conn(std::exchange(other.m_conn, nullptr)), m_savepoint(std::move(other.m_savepoint)) {}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!m_conn) return fail("Transaction is no longer open", ErrorKind::kDatabase);
  auto done =
      m_conn->execute_batch(m_savepoint.empty() ? std::string("COMMIT") : "RELEASE " + m_savepoint);
  if (!done) {
    rollback();
    return done;
  }
  m_conn = nullptr;
  return {};
}

void Transaction::rollback() {
  Connection* conn = std::exchange(m_conn, nullptr);
  if (!conn) return;
  // A failed undo is told to no one: this runs on a failure path or in the
  // destructor, the caller sees the error that brought it here, and the outer
  // transaction that error reaches (or the closing connection) ends the rest.
  if (m_savepoint.empty()) {
    // Some failures (I/O, full disk) already ended the transaction.
    if (conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
    return;
  }
  if (conn->in_transaction()) {
    (void)conn->execute_batch("ROLLBACK TO " + m_savepoint);
    (void)conn->execute_batch("RELEASE " + m_savepoint);
  }
}

}  // namespace tandemix::db
