/*
 * Reads one text column for the diagnostic dump, failing the row with a conversion error that
 * names the column and the offset first_invalid_utf8 reports.
 */
#include "db/row_dump.hpp"

#include "support/utf8.hpp"

namespace tandemix::db {

Result<std::string> dump_text(const Row& row, int index) {
  std::string text = TRY(row.get_text(index));
  if (auto bad = first_invalid_utf8(text))
    return fail(
        fmt::format("Conversion error from type Text at index: {}, invalid utf-8 "
                    "sequence from index {}",
                    index, *bad));
  return text;
}

}  // namespace tandemix::db
