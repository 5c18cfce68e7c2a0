#include "commands/file_preview.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "file_policy/grants.hpp"
#include "support/files.hpp"
#include "support/path_check.hpp"

namespace tandemix::commands {

Result<std::string> read_file_content(App& app, std::string file_path) {
  TRY(check_path_argument(file_path));
  // The file is judged as it was opened (a name swapped meanwhile changes
  // nothing); a name that does not open gets the texts of its own state.
  auto page = TRY(file_policy::open_for_page(app, file_path, file_policy::UserFileKind::kAnyKind));
  auto& file = page.file;
  if (!file) {
    if (!files::path_exists(file_path)) return tl::unexpected(files::file_missing_error(file_path));
    return fail("Failed to read file: " + file.error().message());
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return fail("Failed to read file: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Path is not a file: " + file_path);
  if (static_cast<uint64_t>(st.st_size) > files::kMaxWholeFileBytes)
    return fail(files::too_large_text(static_cast<uint64_t>(st.st_size)));
  // read_whole holds the size limit on what is really read.
  auto bytes = files::read_whole(*file);
  if (!bytes) return fail("Failed to read file: " + bytes.error().message());
  if (!files::is_valid_utf8(*bytes))
    return fail("Failed to read file: stream did not contain valid UTF-8");
  return std::move(*bytes);
}

Result<void> open_file_external(App& app, std::string file_path) {
  TRY(check_path_argument(file_path));
  // A file that exists but does not open (no read permission) is still the
  // desktop's to open, when the page may have it.
  TRY(file_policy::open_for_page(app, file_path, file_policy::UserFileKind::kAnyKind));
  if (!files::path_exists(file_path)) return tl::unexpected(files::file_missing_error(file_path));
  platform::Opener* opener = app.opener();
  if (!opener) return fail("Failed to open file: no desktop opener is available in this session");
  // The desktop launcher knows nothing of our working directory: hand it an
  // absolute path (links left as they are, the file is opened as named).
  std::string absolute = file_path;
  if (absolute.empty() || absolute.front() != '/') {
    auto cwd = files::current_dir();
    if (!cwd) return fail("Failed to open file: " + cwd.error().message());
    absolute = *cwd + "/" + file_path;
  }
  auto opened = opener->open_path(absolute);
  if (!opened) return fail("Failed to open file: " + opened.error().message());
  return {};
}

}  // namespace tandemix::commands
