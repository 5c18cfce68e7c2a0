#pragma once
// The application's own folders (its data folder, npm's cache and prefix and
// the folders below them): made and kept the user's alone, and never followed
// through a link. Everything here judges what stands at a path with lstat or
// fstatat(AT_SYMLINK_NOFOLLOW), opens folders with O_NOFOLLOW, changes modes
// through the opened descriptor and removes entries with unlinkat, so a link
// planted where a folder was (by another account, while a folder above was
// open to it) is removed itself and never leads anywhere.
//
// Error texts are "Failed to create directory {path}: {cause}" for the folder
// and "Failed to empty {path}: {cause}" for its content, where a cause names
// the entry that could not be removed and why (a permission, or folders
// nested deeper than the walk goes). Pure functions; any thread.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/os.hpp"
#include "support/result.hpp"

namespace tandemix::files {

// What make_private_folder found at the path.
enum class FoundFolder {
  kMade,       // nothing: made anew
  kKept,       // a folder of the user's that only the user could write
  kTightened,  // a folder of the user's that other accounts could write in
  kReplaced,   // a link, or another account's folder or file: removed, made anew
};

// Makes `dir` a folder of the effective user's, mode 0700 whatever the
// umask. Missing folders above it are made 0700 too; existing ones are left
// as they are. A link in its place is removed (never what it leads to), and
// so is a folder or file of another account, with everything in it; the
// folder is then made anew. A file of the user's own in its place is not
// removed: that fails with "Not a directory". A folder of the user's is
// tightened to 0700 through its descriptor. Trailing separators are left
// out ("…/cache/" is "…/cache"): with one, the name would reach what a link
// there leads to.
Result<FoundFolder> make_private_folder(const std::filesystem::path& dir);

// Removes everything inside the folder `dir`, which must be a folder (not a
// link to one); links inside are removed, never followed. Like every
// routine here that takes a folder, trailing separators are left out.
Result<void> empty_folder(const std::filesystem::path& dir);

// Removes the entry `name` (one step, no "/") of the folder `dir`, which
// must be a folder and no link: a folder with everything in it, anything
// else (a link among them) by itself, from descriptors. Answers whether
// there was anything to remove; a missing `dir` holds nothing.
Result<bool> remove_inside(const std::filesystem::path& dir, const std::string& name);

// Renames the folder `dir` to "{name}.set-aside-{n}" beside it (the first n
// not taken), never over anything; answers the new name. For a folder that
// must not be used any more but cannot be emptied.
Result<std::string> set_aside(const std::filesystem::path& dir);

// Opens a folder of the user's that the user chose where to keep (the data
// folder, ~/.mcp): a link the user put there is followed, and the folder it
// leads to is judged like one that stands there; a link another account
// made there is not followed. A folder others could write in is tightened
// to 0700 through its descriptor; one of another account (or that link) is
// refused with a sentence naming `what` ("the data folder") and what to do
// about it, ending "…, then {then}." ("start again"), worded for where it is
// said.
Result<UniqueFd> open_own_folder(const std::filesystem::path& dir, std::string_view what,
                                 std::string_view then);

// The same, first making the folder (make_private_folder) when nothing
// stands at `dir`.
Result<UniqueFd> make_own_folder(const std::filesystem::path& dir, std::string_view what,
                                 std::string_view then);

// Whether anything below the folder `dir` (not `dir` itself) matches, as
// lstat describes it. Links are looked at, never followed; a folder that
// cannot be opened counts as nothing.
bool any_below(const std::filesystem::path& dir,
               const std::function<bool(const struct stat&)>& matches);

// Whether only the effective user and root can change what the folder
// `dir` holds: `dir` is absolute, and at every step of its name (each link
// resolved where it stands) the folder reached and every folder above it
// belong to the user or to root and have no write bit for group or others.
// A folder that cannot be looked at counts as writable by others; the
// missing end of a name is judged by the last step that exists.
bool only_user_or_root_can_write(const std::filesystem::path& dir);

}  // namespace tandemix::files
