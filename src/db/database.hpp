#pragma once
// Where the database lives, how a connection is opened, and the start-up
// schema step. Every command opens its own short-lived connection.
#include <filesystem>

#include "db/connection.hpp"

namespace tandemix {
class App;
}

namespace tandemix::db {

inline constexpr const char* kDatabaseFileName = "quillmar-tandemix.db";

std::filesystem::path get_db_path(const App& app);
// Opens a connection on the application's database file.
Result<Connection> get_connection(const App& app);
// Opens a connection on `path`, creating the file 0600 when it is missing.
Result<Connection> open_connection(const std::filesystem::path& path);
// Puts the file in WAL mode, creates or migrates the schema; returns the
// open connection. Start-up
// runs it through workspace::init_workspace_db, which adds the data
// migrations.
Result<Connection> init_db(App& app);

// Parses a stored schema version ("+2", "-1", "2"); anything else is 0.
int parse_schema_version(const std::optional<std::string>& text);

}  // namespace tandemix::db
