#include "db/connection.hpp"

#include <fmt/format.h>

#include <climits>

namespace tandemix::db {
namespace {

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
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
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}",
                           storage_name(sqlite3_column_type(m_stmt, index)), index,
                           name ? name : ""),
               ErrorKind::kDatabase);
}

Result<int64_t> Row::get_i64(int index) const {
  if (index >= column_count()) return fail(fmt::format("Invalid column index: {}", index), ErrorKind::kDatabase);
  if (sqlite3_column_type(m_stmt, index) != SQLITE_INTEGER) return tl::unexpected(type_error(index));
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
  if (index >= column_count()) return fail(fmt::format("Invalid column index: {}", index), ErrorKind::kDatabase);
  int type = sqlite3_column_type(m_stmt, index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return tl::unexpected(type_error(index));
  return sqlite3_column_double(m_stmt, index);
}

Result<std::string> Row::get_text(int index) const {
  if (index >= column_count()) return fail(fmt::format("Invalid column index: {}", index), ErrorKind::kDatabase);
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
  sqlite3_busy_timeout(raw, 5000);
  // Debian's SQLite compiles foreign keys off; the schema's cascades rely on them.
  int enabled = 0;
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled) != SQLITE_OK || !enabled)
    return tl::unexpected(sqlite_error(raw));
  return conn;
}

Error Connection::last_error() const { return sqlite_error(m_db.get()); }

VoidResult Connection::execute_batch(std::string_view sql) {
  std::string script(sql);
  const char* tail = script.c_str();
  while (tail && *tail) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), tail, -1, &raw, &next) != SQLITE_OK) return tl::unexpected(last_error());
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
  if (sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return tl::unexpected(last_error());
  StmtPtr stmt(raw, sqlite3_finalize);
  if (!raw) return fail("Execute returned results - did you mean to call query?", ErrorKind::kDatabase);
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
          if constexpr (std::is_same_v<V, std::nullptr_t>) return sqlite3_bind_null(raw, index);
          else if constexpr (std::is_same_v<V, int64_t>) return sqlite3_bind_int64(raw, index, v);
          else if constexpr (std::is_same_v<V, double>) return sqlite3_bind_double(raw, index, v);
          else return sqlite3_bind_text(raw, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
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
  if (rc == SQLITE_ROW) return fail("Execute returned results - did you mean to call query?", ErrorKind::kDatabase);
  if (rc != SQLITE_DONE) return tl::unexpected(last_error());
  return static_cast<int64_t>(sqlite3_changes64(m_db.get()));
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db.get()); }

VoidResult Connection::transaction(const std::function<VoidResult(Connection&)>& body) {
  TRY(execute_batch("BEGIN IMMEDIATE"));
  auto result = body(*this);
  if (!result) {
    (void)execute_batch("ROLLBACK");
    return result;
  }
  auto commit = execute_batch("COMMIT");
  if (!commit) {
    (void)execute_batch("ROLLBACK");
    return commit;
  }
  return {};
}

}  // namespace tandemix::db
