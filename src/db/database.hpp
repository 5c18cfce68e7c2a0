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
// Makes the data folder `dir` when it is missing, private
// (files::make_private_folder: never through a link); a failure to make it
// is left to the opening of the files in it. One that exists is where its
// owner put it: a link the user made to keep the data elsewhere is followed
// (one another account made is refused), and what it leads to is judged
// like a folder standing there (files::open_own_folder): one others could
// write in is tightened, one of another account (who could put a database
// of their own there) is refused with a sentence.
Result<void> make_data_folder(const std::filesystem::path& dir);
// Opens a connection on the application's database file.
Result<Connection> get_connection(const App& app);
// Opens a connection on `path`, creating the file 0600 when it is missing.
Result<Connection> open_connection(const std::filesystem::path& path);
// Puts the file in WAL mode, creates or migrates the schema; returns the
// open connection. Start-up
// runs it through workspace::init_workspace_db, which adds the data
// migrations.
Result<Connection> init_db(App& app);

// Held by the application (as managed state, registered by init_db) for its
// whole life and never used for a statement. SQLite checkpoints the WAL
// into the database file and deletes it whenever the last connection to the
// file closes; with every command on a short-lived connection of its own
// that would happen after nearly every write, at several extra syncs each.
// While this one stays open, commits cost one sync and the WAL is folded in
// by SQLite's automatic checkpoints; it is folded in and removed when the
// application ends.
struct WalKeeper {
  Connection connection;
};

// Parses a stored schema version ("+2", "-1", "2"); anything else is 0.
int parse_schema_version(const std::optional<std::string>& text);

}  // namespace tandemix::db
