#pragma once
// A record stored one field a column: its json_fields table (names and
// order) is also its table's column list, so one declaration drives the
// SELECT list, the row reader and the INSERT's columns and parameters, and
// a field added to the record cannot be left out of one of them. Column i of
// a row read with the SELECT list holds field i; each column is read by its
// member's type, with the row's checks (a NULL or a mistyped value is the
// column's error). Header-only; no state.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "db/connection.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::db {

template <class Record>
inline constexpr auto kRecordFields = json_fields(static_cast<const Record*>(nullptr));

template <class Record>
inline constexpr std::size_t kColumnCount = std::tuple_size_v<decltype(kRecordFields<Record>)>;

// visit(field, index) for each field, in order.
template <class Record, class F>
void for_each_column(F&& visit) {
  std::apply(
      [&](const auto&... field) {
        int index = 0;
        (visit(field, index++), ...);
      },
      kRecordFields<Record>);
}

// The column names joined by ", ", without the one at `skip` (the default
// skips none).
template <class Record>
std::string column_list(std::size_t skip = kColumnCount<Record>) {
  std::string out;
  for_each_column<Record>([&](const auto& field, int index) {
    if (static_cast<std::size_t>(index) == skip) return;
    if (!out.empty()) out += ", ";
    out += field.name;
  });
  return out;
}

// "?1, ?2, ... ?{count}"
inline std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 1; i <= count; ++i) out += fmt::format("{}?{}", i > 1 ? ", " : "", i);
  return out;
}

// One column into a member, read by the member's type.
template <class Member>
Result<void> read_column(const Row& row, int index, Member& out) {
  if constexpr (std::is_same_v<Member, std::string>) {
    out = TRY(row.get_text(index));
  } else if constexpr (std::is_same_v<Member, int64_t>) {
    out = TRY(row.get_i64(index));
  } else if constexpr (std::is_same_v<Member, int32_t>) {
    out = TRY(row.get_i32(index));
  } else if constexpr (std::is_same_v<Member, bool>) {
    out = TRY(row.get_bool(index));
  } else if constexpr (std::is_same_v<Member, std::optional<int64_t>>) {
    out = TRY(row.get_opt_i64(index));
  } else {
    static_assert(std::is_same_v<Member, std::optional<std::string>>);
    out = TRY(row.get_opt_text(index));
  }
  return {};
}

// A row of the record's SELECT list; the first column that fails is the
// row's error.
template <class Record>
Result<Record> read_record(const Row& row) {
  Record record;
  Result<void> status;
  for_each_column<Record>([&](const auto& field, int index) {
    if (status) status = read_column(row, index, record.*(field.member));
  });
  if (!status) return tl::unexpected(status.error());
  return record;
}

// "INSERT INTO {table} ({every column}) VALUES (?1, ...)" with the record's
// fields bound in order; the statement's error as SQLite gives it.
template <class Record>
Result<int64_t> insert_record(Connection& conn, std::string_view table, const Record& record) {
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table,
                                      column_list<Record>(), placeholders(kColumnCount<Record>));
  return std::apply(
      [&](const auto&... field) {
        return conn.execute(sql, {SqlParam(record.*(field.member))...});
      },
      kRecordFields<Record>);
}

}  // namespace tandemix::db
