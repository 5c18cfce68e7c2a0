#pragma once
#include <string_view>

namespace tandemix::db {

// The one definition of the database: fifteen tables, their indexes and
// the default settings rows. Every statement is idempotent.
extern const std::string_view kSchemaScript;
inline constexpr int kSchemaVersion = 4;

// Brings the users' lists up to date with what builds without the grants
// table wrote: run at every start, after the schema, in one transaction,
// kUserFilesFillScript then kUserFilesFillEndScript. Idempotent; it reads
// only chat items newer than the last one it accounted for, and this build
// accounts for the items it stores itself. Their files are listed for the
// item's sender and granted to nobody: an older build's page could name any
// path. Only the upgrade of a folder that a build without grants kept runs
// kUpgradeGrantsScript between the two, in the same transaction, granting
// to each sender the files of the items written before that upgrade.
extern const std::string_view kUserFilesFillScript;
extern const std::string_view kUpgradeGrantsScript;
extern const std::string_view kUserFilesFillEndScript;

}  // namespace tandemix::db
