/*
 * Reads output styles, Markdown files in the "output-styles" folder of the current working
 * directory, and turns each into a name, description, body and file name. list_output_styles walks
 * the folder with opendir/readdir, reads each ".md" entry as UTF-8 and hands the text to
 * parse_output_style_file, which splits the front matter from the body. get_output_style does the
 * same for one named file after refusing names that could leave the folder. The folder path is
 * recomputed on every call, so a change of working directory between calls changes where styles
 * are looked for.
 */
#include "commands/output_styles.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "logging/logger.hpp"
#include "support/files.hpp"
#include "support/log_text.hpp"
#include "support/path_check.hpp"

namespace tandemix::commands {
namespace {

constexpr const char* kTarget = "quillmar_tandemix::commands::output_styles";
constexpr std::string_view kSeparator = "---";

// A line holding "---" and nothing else (but its line break and trailing
// blanks).
bool is_separator_line(std::string_view line) {
  // Only the end is stripped, so "  ---" with leading blanks is not a separator.
  while (!line.empty() &&
         (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line == kSeparator;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr(0, n) clamps to the text's length, so a text shorter than the prefix compares unequal
  // instead of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

// The whole file as UTF-8 text; the error is the os error text, or the
// decoding failure.
Result<std::string> read_utf8_file(const std::string& path) {
  auto bytes = TRY(files::read_file_bytes(path));
  // Any invalid byte fails the whole file; nothing is replaced.
  if (!files::is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

// Lets unique_ptr close the directory on every return path, including the early failures inside
// the readdir loop.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<std::string> get_output_styles_dir() {
  auto cwd = files::current_dir();
  if (!cwd) return fail("Failed to get current directory: " + cwd.error().message());
  return *cwd + "/output-styles";
}

Result<OutputStyle> parse_output_style_file(std::string_view content, const std::string& filename) {
  // Only the first two separator lines delimit the front matter: "---"
  // inside a value ("description: A --- B"), and a rule or a table row
  // further down, belong to their text.
  struct Line {
    size_t start;
    size_t next;  // where the following line starts
  };
  std::vector<Line> separators;
  // Text before the first separator line is skipped, and the scan stops at the second one. For
  // "---\nname: A\n---\nbody" the separators are {0,4} and {12,16}, so the front matter is "name:
  // A" and the body is "body".
  for (size_t start = 0; start < content.size() && separators.size() < 2;) {
    size_t end = content.find('\n', start);
    // A last line without a line break ends at the text's end.
    size_t next = end == std::string_view::npos ? content.size() : end + 1;
    if (is_separator_line(content.substr(start, next - start))) separators.push_back({start, next});
    start = next;
  }
  if (separators.size() < 2) return fail("Invalid output style file format: missing frontmatter");

  std::string_view front =
      files::trim(content.substr(separators[0].next, separators[1].start - separators[0].next));
  std::string_view body = files::trim(content.substr(separators[1].next));
  std::string name;
  std::string description;
  size_t pos = 0;
  while (pos < front.size()) {
    size_t end = front.find('\n', pos);
    // Because only the block as a whole is trimmed, an indented "  name:" on any line but the
    // first is not matched. A repeated key keeps its last value.
    std::string_view line = front.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? front.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with(line, "name:"))
      name = files::trim(line.substr(5));
    else if (starts_with(line, "description:"))
      description = files::trim(line.substr(12));
  }
  // The description may be empty; only the name is required.
  if (name.empty()) return fail("Output style file missing 'name' field");
  return OutputStyle{std::move(name), std::move(description), std::string(body), filename};
}

Result<std::vector<OutputStyleMetadata>> list_output_styles() {
  TLOG_INFO(kTarget, "📋 [OutputStyles] Listing available output styles");
  std::string dir = TRY(get_output_styles_dir());
  TLOG_INFO(kTarget, "🔍 [OutputStyles] Looking for styles in: {}", files::debug_quoted(dir));
  // A missing folder answers an empty list, not an error.
  if (!files::path_exists(dir)) {
    TLOG_WARN(kTarget, "⚠️ [OutputStyles] Output styles directory not found");
    return std::vector<OutputStyleMetadata>{};
  }
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return fail("Failed to read output styles directory: " + os_error_text(errno));

  std::vector<OutputStyleMetadata> styles;
  while (true) {
    // errno is cleared so that a null from readdir can be told apart: errno still 0 means the end
    // of the listing.
    errno = 0;
    dirent* entry = ::readdir(handle.get());
    if (!entry) {
      if (errno != 0) return fail("Failed to read directory entry: " + os_error_text(errno));
      break;
    }
    std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (files::extension(entry_name) != std::optional<std::string>("md")) continue;
    // A name that is not valid UTF-8 is reported as "unknown.md", but the path below keeps the
    // real bytes, so the file is still read.
    std::string filename = files::is_valid_utf8(entry_name) ? entry_name : "unknown.md";
    std::string path = dir + "/" + entry_name;
    auto text = read_utf8_file(path);
    // A read failure ends the whole listing, while a parse failure only logs a warning and skips
    // that file.
    if (!text)
      return fail("Failed to read file " + files::debug_quoted(path) + ": " +
                  text.error().message());
    auto style = parse_output_style_file(*text, filename);
    if (!style) {
      TLOG_WARN(kTarget, "⚠️ [OutputStyles] Failed to parse {}: {}", files::debug_quoted(path),
                style.error().message());
      continue;
    }
    TLOG_INFO(kTarget, "✅ [OutputStyles] Found style: {}", style->name);
    styles.push_back({style->name, style->description, filename});
  }
  TLOG_INFO(kTarget, "✅ [OutputStyles] Found {} output styles", styles.size());
  return styles;
}

Result<OutputStyle> get_output_style(std::string filename) {
  TLOG_INFO(kTarget, "📖 [OutputStyles] Loading output style: {}", log_safe(filename));
  TRY(check_path_argument(filename));
  // Any name holding two dots is refused, such as "a..md", not only parent references.
  if (filename.find("..") != std::string::npos || filename.find('/') != std::string::npos ||
      filename.find('\\') != std::string::npos)
    return fail("Invalid filename");
  std::string dir = TRY(get_output_styles_dir());
  std::string path = dir + "/" + filename;
  // Checked first so that a missing file gets its own message, separate from read failures.
  if (!files::path_exists(path)) return fail("Output style file not found: " + filename);
  auto text = read_utf8_file(path);
  if (!text) return fail("Failed to read output style file: " + text.error().message());
  auto style = TRY(parse_output_style_file(*text, filename));
  TLOG_INFO(kTarget, "✅ [OutputStyles] Loaded output style: {}", style.name);
  return style;
}

}  // namespace tandemix::commands
