#pragma once
// The start-up database step: the schema (db::init_db), then the Help Desk
// migration as its last step. Runs once on the start-up thread (and in tests
// that start from a fresh data folder).
#include "app/app.hpp"
#include "db/connection.hpp"
#include "support/result.hpp"

namespace tandemix::workspace {

// Creates or migrates the schema, then seeds the tutorial conversations of
// every user who lacks them; returns the open connection.
Result<db::Connection> init_workspace_db(App& app);

}  // namespace tandemix::workspace
