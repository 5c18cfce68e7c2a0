#pragma once
// Runs one read-only query and tells which step failed (preparing it, running
// it, or reading its rows), since the magic prompts and the feedback report
// answer each step with its own text. Blocking; the caller owns the
// connection for the length of the call.
#include <type_traits>
#include <vector>

#include "db/connection.hpp"
#include "support/result.hpp"

namespace tandemix::magic {

enum class QueryStage { kPrepare, kQuery, kCollect };

struct QueryFailure {
  QueryStage stage;
  Error error;
};

// Every row mapped by `map` (Row -> Result<T>). A failure of the first step
// is a kQuery failure; a later step or a row that cannot be read fails the
// whole list as kCollect.
template <class F>
auto read_rows(db::Connection& conn, std::string_view sql, db::Params params, F&& map)
    -> tl::expected<std::vector<typename std::invoke_result_t<F, const db::Row&>::value_type>,
                    QueryFailure> {
  using T = typename std::invoke_result_t<F, const db::Row&>::value_type;
  auto stmt = conn.prepare_for_query(sql, params);
  if (!stmt) return tl::unexpected(QueryFailure{QueryStage::kPrepare, stmt.error()});
  std::vector<T> rows;
  for (bool first = true;; first = false) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW)
      return tl::unexpected(
          QueryFailure{first ? QueryStage::kQuery : QueryStage::kCollect, conn.step_error()});
    auto row = map(db::Row(stmt->get()));
    if (!row) return tl::unexpected(QueryFailure{QueryStage::kCollect, row.error()});
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace tandemix::magic
