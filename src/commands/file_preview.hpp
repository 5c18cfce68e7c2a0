#pragma once
// File preview: a text file's content for the in-app preview, and handing a
// file to the desktop's default application. Paths come exactly as the
// interface sends them; a relative path resolves against the process's
// current working directory. Both act only on a file the page may have
// (file_policy/grants.hpp: chosen by the user, in the compiled scope, the
// signed-in user's own, or a Help Desk document); any other path is refused
// with file_policy::not_chosen_text, whether or not it exists.
//
// Both commands are asynchronous and stateless; any worker thread.
#include <string>

#include "app/app.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

// The whole file as UTF-8 text, unchanged. Errors: "File not found: {path}",
// "Path is not a file: {path}", "Failed to read file: {e}", and the
// refusals of file_policy::open_for_page (process files, the application's
// own data, a file not chosen; the same for open_file_external).
Result<std::string> read_file_content(App& app, std::string file_path);

// Opens the file (or folder) with the default application through the
// platform Opener (GIO on the desktop): no shell, the absolute path as the
// only argument, not waited for. Headless runs have no Opener and fail with
// "Failed to open file: …".
Result<void> open_file_external(App& app, std::string file_path);

}  // namespace tandemix::commands
