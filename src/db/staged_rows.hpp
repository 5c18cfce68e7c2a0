#pragma once
// Runs one read-only query and tells which step failed (preparing it, running
// it, or reading its rows), for callers that answer each step with its own
// text (the magic prompts and the feedback report). The services that own the
// tables run their statements through it; blocking; the caller owns the
// connection for the length of the call.
#include <type_traits>
#include <vector>

#include "db/connection.hpp"
#include "support/result.hpp"

namespace tandemix::db {

enum class QueryStage { kPrepare, kQuery, kCollect };

struct QueryFailure {
  QueryStage stage;
  Error error;
};

template <class T>
using StagedRows = Result<std::vector<T>, QueryFailure>;

// Every row mapped by `map` (Row -> Result<T>). A failure of the first step
// is a kQuery failure; a later step or a row that cannot be read fails the
// whole list as kCollect.
template <class F>
auto read_rows(Connection& conn, std::string_view sql, Params params, F&& map)
    -> StagedRows<typename std::invoke_result_t<F, const Row&>::value_type> {
  using T = typename std::invoke_result_t<F, const Row&>::value_type;
  auto stmt = conn.prepare_for_query(sql, params);
  if (!stmt) return tl::unexpected(QueryFailure{QueryStage::kPrepare, stmt.error()});
  std::vector<T> rows;
  for (bool first = true;; first = false) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW)
      return tl::unexpected(
          QueryFailure{first ? QueryStage::kQuery : QueryStage::kCollect, conn.step_error()});
    auto row = map(Row(stmt->get()));
    if (!row) return tl::unexpected(QueryFailure{QueryStage::kCollect, row.error()});
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace tandemix::db
