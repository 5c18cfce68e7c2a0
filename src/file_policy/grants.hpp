#pragma once
// Which files the page may have. The page is not trusted with files: a path
// it names (a command argument) grants nothing by being named. It may read,
// open outside the application or add to the resources a file that
//  - the compiled scope admits (FsScope: the well-known folders and the
//    items directly inside them);
//  - the native side saw the signed-in user choose in this run: picked in
//    the file dialog or dropped on the window (admit_chosen below);
//  - is granted to the signed-in user (table `user_resource_grants`): a
//    file is granted only when that user adds it while one of the two above
//    admits it, so a choice outlives the run for the user who made it and
//    for nobody else; or when that user sent it as an attachment from a
//    build that did not record grants (the start-up fill). A file the user
//    had before in any other way (the shared list of older builds, rows an
//    earlier build recorded for paths its page named) is listed and
//    removable but not read until the user chooses it again;
//  - is one of the application's own documents (the Help Desk's, which the
//    application registers itself).
// Everything else the page names is refused with not_chosen_text, or by the
// file-system commands with forbidden_path_text. The checks of
// user_files.hpp (process files, the application's own data) come first.
//
// Thread-safe: the scope guards what it admits at run time; the user's
// records are read through a connection of the caller's own per call.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "file_policy/fs_scope.hpp"
#include "file_policy/user_files.hpp"
#include "support/os.hpp"
#include "support/result.hpp"

namespace tandemix::file_policy {

// What the signed-in user chose in the native file dialog or dropped on the
// window (UserFiles::admit_chosen); the desktop's dialog and drop handlers
// call it, never the page.
void admit_chosen(App& app, const std::vector<std::string>& paths, bool recursive);

// The file-system scope as the signed-in user may use it (its run-time part
// holds that user's choices only).
FsScope& page_scope(App& app);

// What lets the page have a file.
enum class Grant {
  kNone,
  kScope,                // the compiled scope, or chosen by the user in this run
  kUsersFile,            // granted to the signed-in user
  kApplicationDocument,  // shipped with the application
};

// Whether adding the file records it as the signed-in user's own: only what
// the user chose (or the compiled scope holds) becomes theirs.
inline bool becomes_users_own(Grant grant) {
  return grant == Grant::kScope || grant == Grant::kUsersFile;
}

// What admits `resolved` (absolute, free of links and of "." and ".."). The
// user's records are asked at each call, so sign-in, sign-out, adds and
// removals count at once; a store that cannot be read admits nothing.
Grant grant_of(App& app, const std::filesystem::path& resolved);

// The rule the file-system scope asks beyond itself (FsScope::check's
// `also_admit`): the signed-in user's own files and the application's
// documents.
UserFileRule granted_beyond_scope(App& app);

// "This file was not chosen in the file dialog or dropped on the window:
// {path}": the refusal of a file the page names and may not have.
inline constexpr std::string_view kNotChosenPrefix =
    "This file was not chosen in the file dialog or dropped on the window: ";
std::string not_chosen_text(std::string_view path);

// A file the page names, as the commands that act on it see it.
struct PageFile {
  std::filesystem::path resolved;  // where the name led: the opened file, else the name resolved
  Grant grant = Grant::kNone;      // never kNone in an answer
  Result<UniqueFd> file;  // UserFiles::open's outcome when it opened nothing (missing, unreadable)
};

// Opens the named file the way UserFiles::open does (its refusals first, as
// it words them), then judges where the opened file really lies, or, when
// nothing opened, where the name leads: a file the page may not have fails
// with not_chosen_text (kind kInvalidInput), whether or not it exists.
Result<PageFile> open_for_page(App& app, const std::string& name, UserFileKind kind);

}  // namespace tandemix::file_policy
