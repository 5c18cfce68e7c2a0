/*
 * Builds the start-up connection: the schema first, then the Help Desk migration on that
 * connection, returning early on either failure.
 */
#include "workspace/startup.hpp"

#include "db/database.hpp"
#include "workspace/help_desk.hpp"

namespace tandemix::workspace {

Result<db::Connection> init_workspace_db(App& app) {
  auto conn = TRY(db::init_db(app));
  TRY(run_help_desk_migration(conn, app));
  return conn;
}

}  // namespace tandemix::workspace
