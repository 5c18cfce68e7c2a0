#pragma once
// The diagnostic dump's rows: each table's section is written by the service
// that owns the table, in one format. A row that cannot be read (or a failing
// step) becomes an "  ERROR: …" line in its place, so one bad row never hides
// the others. The caller owns the connection for the length of the call.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "support/result.hpp"

namespace tandemix::db {

// A text column for the dump; bytes that are not UTF-8 make the row
// unreadable (an ERROR line), as a text read of the row would be.
Result<std::string> dump_text(const Row& row, int index);

// Appends "  {line}\n" for every row of `sql` (`line`: Row -> Result<string>).
// Fails only when the statement cannot be prepared.
template <class LineFn>
Result<void> dump_rows(Connection& conn, std::string_view sql, std::string& out, LineFn line) {
  auto stmt = TRY(conn.prepare_for_query(sql, {}));
  while (true) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      out += fmt::format("  ERROR: {}\n", conn.step_error().message());
      break;
    }
    Result<std::string> text = line(Row(stmt.get()));
    if (text)
      out += fmt::format("  {}\n", *text);
    else
      out += fmt::format("  ERROR: {}\n", text.error().message());
  }
  return {};
}

}  // namespace tandemix::db
