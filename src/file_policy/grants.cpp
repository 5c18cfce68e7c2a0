/*
 * Decides which files the page may open and on what grant. grant_of asks the current user's
 * FsScope first, then the help-desk documents, then the database's record of the signed-in user's
 * resources. granted_beyond_scope hands the last two checks to FsScope as a UserFileRule.
 * open_for_page opens a name through UserFiles and judges where the opened file really lies.
 */
#include "file_policy/grants.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "accounts/auth_state.hpp"
#include "db/database.hpp"
#include "logging/logger.hpp"
#include "support/files.hpp"
#include "support/log_text.hpp"
#include "workspace/help_desk.hpp"
#include "workspace/resources.hpp"

namespace tandemix::file_policy {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::file_policy::grants";

// Exactly the stored path of a resource recorded as the signed-in user's
// (any kind: a stored folder matches only itself).
bool is_signed_in_users_file(App& app, const fs::path& resolved) {
  const auto user_id = app.state<accounts::AuthState>().current_user_id.get();
  // With no one signed in, nothing is the user's and the database is not queried.
  if (!user_id) return false;
  auto found = [&]() -> Result<bool> {
    auto conn = TRY(db::get_connection(app));
    return workspace::is_user_resource_path(conn, *user_id, resolved.native());
  }();
  // A failed connection or query is logged and counts as not the user's, so a database fault
  // refuses rather than admits.
  if (!found) {
    TLOG_WARN(kLogTarget, "Could not look up the user's resources: {}",
              log_safe(found.error().message()));
    return false;
  }
  return *found;
}

bool is_application_document(const App& app, const fs::path& resolved) {
  const auto documents = workspace::help_desk_document_paths(app);
  // Exact comparison of the native path against each listed document path.
  return std::find(documents.begin(), documents.end(), resolved.native()) != documents.end();
}

// Where a name that opened nothing leads: made absolute against the working
// directory as the kernel would, its existing part's links resolved.
fs::path resolve_name(const std::string& name) {
  fs::path absolute(name);
  if (!absolute.is_absolute()) {
    auto cwd = files::current_dir();
    // Without a working directory the name is joined to "/", so "a.txt" becomes "/a.txt".
    absolute = fs::path(cwd ? *cwd : std::string("/")) / name;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // If resolution fails, the lexically normalised absolute path is judged instead, so ".." still
  // collapses.
  return ec ? absolute.lexically_normal() : resolved;
}

}  // namespace

void admit_chosen(App& app, const std::vector<std::string>& paths, bool recursive) {
  app.state<UserFiles>().admit_chosen(app.state<accounts::AuthState>().current_user_id.get(), paths,
                                      recursive);
}

FsScope& page_scope(App& app) {
  return app.state<UserFiles>().fs_scope_of(app.state<accounts::AuthState>().current_user_id.get());
}

Grant grant_of(App& app, const fs::path& resolved) {
  // The order sets the reported grant: a path both in scope and among the user's resources is
  // reported as kScope.
  if (page_scope(app).admits(resolved)) return Grant::kScope;
  if (is_application_document(app, resolved)) return Grant::kApplicationDocument;
  if (is_signed_in_users_file(app, resolved)) return Grant::kUsersFile;
  return Grant::kNone;
}

UserFileRule granted_beyond_scope(App& app) {
  // The rule holds a reference to app, so app must outlive every copy of it.
  return [&app](const fs::path& resolved) {
    return is_application_document(app, resolved) || is_signed_in_users_file(app, resolved);
  };
}

std::string not_chosen_text(std::string_view path) {
  return std::string(kNotChosenPrefix) + std::string(path);
}

Result<PageFile> open_for_page(App& app, const std::string& name, UserFileKind kind) {
  auto file = app.state<UserFiles>().open(name, kind);
  // Invalid input is passed on unchanged. Any other open failure still reaches the grant check on
  // the resolved name, so an unadmitted name is refused as not chosen.
  if (!file && file.error().is(ErrorKind::kInvalidInput)) return fail(file.error());
  // What was opened is judged, not what the name says: a link swapped
  // after the open changes nothing.
  std::string where = file ? path_of_open_file(file->get()) : std::string();
  fs::path resolved = file ? fs::path(where) : resolve_name(name);
  // If the opened file's location cannot be read, resolved is empty and the file is refused.
  const Grant grant = resolved.empty() ? Grant::kNone : grant_of(app, resolved);
  if (grant == Grant::kNone) return fail(not_chosen_text(name), ErrorKind::kInvalidInput);
  return PageFile{std::move(resolved), grant, std::move(file)};
}

}  // namespace tandemix::file_policy
