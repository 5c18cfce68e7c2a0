#pragma once
#include <string_view>

namespace tandemix::db {

// The one definition of the database: fifteen tables, their indexes and
// the default settings rows. Every statement is idempotent.
extern const std::string_view kSchemaScript;
inline constexpr int kSchemaVersion = 4;

// Brings the users' lists and grants up to date with what builds without
// the grants table wrote: run at every start, after the schema, in one
// transaction. Idempotent; it reads only chat items newer than the last one
// it accounted for, and this build accounts for the items it stores itself.
extern const std::string_view kUserFilesFillScript;

}  // namespace tandemix::db
