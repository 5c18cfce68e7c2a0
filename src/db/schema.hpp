#pragma once
#include <string_view>

namespace tandemix::db {

// The one definition of the database: thirteen tables, their indexes and
// the default settings rows. Every statement is idempotent.
extern const std::string_view kSchemaScript;
inline constexpr int kSchemaVersion = 3;

}  // namespace tandemix::db
