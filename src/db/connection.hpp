#pragma once
// One SQLite connection, owned by one command on one thread and dropped
// before the command answers. Opened read-write/create with extended result
// codes, a 5 s busy timeout, synchronous FULL and foreign keys enforced.
//
// Many connections write the same file at once: the commands' threads, the
// engine, tool servers and the invoke tool in another process. The file is
// in WAL mode (set once by init_db and kept in the file), so readers never
// wait for writers; writers take the write lock up front with a
// Transaction (BEGIN IMMEDIATE) so that a read-then-write never has to
// upgrade a read snapshot, which SQLite can only refuse.
//
// Errors carry SQLite's own message text ("FOREIGN KEY constraint failed",
// "Query returned no rows", "Invalid column type Null at index: 2, name:
// command"); callers show them unchanged unless they add a prefix.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace tandemix::db {

// How long a statement waits for another connection's lock before failing
// with "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// A bound parameter (?1, ?2, ... in order).
class SqlParam {
 public:
  SqlParam(std::nullptr_t) : m_value(nullptr) {}
  SqlParam(const char* v) : m_value(std::string(v)) {}
  SqlParam(std::string v) : m_value(std::move(v)) {}
  SqlParam(std::string_view v) : m_value(std::string(v)) {}
  SqlParam(int v) : m_value(static_cast<int64_t>(v)) {}
  SqlParam(int64_t v) : m_value(v) {}
  SqlParam(uint32_t v) : m_value(static_cast<int64_t>(v)) {}
  SqlParam(bool v) : m_value(static_cast<int64_t>(v ? 1 : 0)) {}
  SqlParam(double v) : m_value(v) {}
  template <class T>
  SqlParam(const std::optional<T>& v) : m_value(nullptr) {
    if (v) *this = SqlParam(*v);
  }
  const std::variant<std::nullptr_t, int64_t, double, std::string>& value() const {
    return m_value;
  }

 private:
  std::variant<std::nullptr_t, int64_t, double, std::string> m_value;
};
using Params = std::initializer_list<SqlParam>;

class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : m_stmt(stmt) {}

  // Typed reads with SQLite's storage class checked: integers from INTEGER,
  // text from TEXT, reals from REAL or INTEGER, optionals accept NULL.
  Result<int64_t> get_i64(int index) const;
  Result<int32_t> get_i32(int index) const;
  Result<bool> get_bool(int index) const;
  Result<double> get_f64(int index) const;
  Result<std::string> get_text(int index) const;
  Result<std::optional<int64_t>> get_opt_i64(int index) const;
  Result<std::optional<int32_t>> get_opt_i32(int index) const;
  Result<std::optional<bool>> get_opt_bool(int index) const;
  Result<std::optional<std::string>> get_opt_text(int index) const;
  // The same checks without a copy: the view lives until the next step.
  Result<std::string_view> get_text_view(int index) const;
  Result<std::optional<std::string_view>> get_opt_text_view(int index) const;
  int column_count() const;
  bool is_null(int index) const;

  // The database layer's type error for a column.
  Error type_error(int index) const;

 private:
  sqlite3_stmt* m_stmt;
};

class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs every statement of the script in order, each committing by itself.
  Result<void> execute_batch(std::string_view sql);
  // One statement; returns the number of changed rows.
  Result<int64_t> execute(std::string_view sql, Params params = {});
  // Exactly one row mapped by `map`; none gives "Query returned no rows".
  template <class F>
  auto query_row(std::string_view sql, Params params, F&& map)
      -> Result<typename std::invoke_result_t<F, const Row&>::value_type>;
  // Every row mapped by `map`; the first failing row fails the query.
  template <class F>
  auto query_map(std::string_view sql, Params params, F&& map)
      -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>>;
  // Every row handed to `visit` (returning Result<void>) in order, nothing
  // collected; the first failing visit fails the query.
  template <class F>
  Result<void> query_each(std::string_view sql, Params params, F&& visit);

  int64_t last_insert_rowid() const;
  sqlite3* raw() const { return m_db.get(); }

  // Runs `body` inside a Transaction; rolls back when it fails.
  Result<void> transaction(const std::function<Result<void>(Connection&)>& body);

  // True while a transaction is open on this connection.
  bool in_transaction() const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  // The busy handler's clock for the lock it is waiting on now.
  struct BusyState {
    std::chrono::steady_clock::time_point since;
    uint64_t jitter = 0;
  };
  explicit Connection(sqlite3* db);
  static int wait_while_busy(void* state, int attempts);

  using StmtPtr = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
  Result<StmtPtr> prepare_bound(std::string_view sql, Params params);
  Error last_error() const;

  // Heap-held so the handler's pointer survives moves of the connection;
  // declared first so it outlives the handle.
  std::unique_ptr<BusyState> m_busy;
  std::unique_ptr<sqlite3, Closer> m_db;

 public:
  // Internal helpers for the templates below.
  Result<StmtPtr> prepare_for_query(std::string_view sql, Params params) {
    return prepare_bound(sql, params);
  }
  Error step_error() const { return last_error(); }
};

Error no_rows_error();

// The write transaction of one command: every statement run on the
// connection between begin() and commit() lands together or not at all.
// Outside a transaction it is BEGIN IMMEDIATE, which waits (up to the busy
// timeout) for the write lock before the first read, so what the body reads
// is still true when it commits. Inside another one it is a savepoint, so
// helpers that need atomicity can be called on their own or from a caller's
// transaction. Destroying it uncommitted rolls back. The connection must
// outlive it; one thread, like the connection.
class [[nodiscard]] Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  // Undoes everything since begin(); also what the destructor does.
  void rollback();

 private:
  Transaction(Connection* conn, std::string savepoint)
      : m_conn(conn), m_savepoint(std::move(savepoint)) {}

  Connection* m_conn;       // null once committed, rolled back or moved from
  std::string m_savepoint;  // empty for the outermost transaction
};

template <class F>
auto Connection::query_row(std::string_view sql, Params params, F&& map)
    -> Result<typename std::invoke_result_t<F, const Row&>::value_type> {
  auto stmt = TRY(prepare_for_query(sql, params));
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return tl::unexpected(no_rows_error());
  if (rc != SQLITE_ROW) return tl::unexpected(step_error());
  return map(Row(stmt.get()));
}

template <class F>
auto Connection::query_map(std::string_view sql, Params params, F&& map)
    -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Row&>::value_type;
  auto stmt = TRY(prepare_for_query(sql, params));
  std::vector<T> out;
  while (true) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return tl::unexpected(step_error());
    out.push_back(TRY(map(Row(stmt.get()))));
  }
  return out;
}

template <class F>
Result<void> Connection::query_each(std::string_view sql, Params params, F&& visit) {
  auto stmt = TRY(prepare_for_query(sql, params));
  while (true) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return tl::unexpected(step_error());
    TRY(visit(Row(stmt.get())));
  }
}

}  // namespace tandemix::db
