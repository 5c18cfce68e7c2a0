#pragma once
// Output styles: named Markdown texts that shape a model's answers, one per
// file in "output-styles" under the process's current working directory.
// The files carry a front-matter block ("---", "name: …", "description: …",
// "---") before the body. Read-only: nothing here writes or caches a style.
//
// Both commands are asynchronous and stateless; any worker thread.
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

struct OutputStyle {
  std::string name;
  std::string description;
  std::string content;
  std::string filename;
};
inline auto json_fields(const OutputStyle*) {
  return std::make_tuple(
      json_field("name", &OutputStyle::name), json_field("description", &OutputStyle::description),
      json_field("content", &OutputStyle::content), json_field("filename", &OutputStyle::filename));
}

struct OutputStyleMetadata {
  std::string name;
  std::string description;
  std::string filename;
};
inline auto json_fields(const OutputStyleMetadata*) {
  return std::make_tuple(json_field("name", &OutputStyleMetadata::name),
                         json_field("description", &OutputStyleMetadata::description),
                         json_field("filename", &OutputStyleMetadata::filename));
}

// "{cwd}/output-styles", computed anew on every call.
Result<std::string> get_output_styles_dir();

// Splits the text at its first two lines holding just "---": between them the
// front matter, after the second the body. Errors: "Invalid output style file format: missing
// frontmatter", "Output style file missing 'name' field".
Result<OutputStyle> parse_output_style_file(std::string_view content, const std::string& filename);

// ----- commands -----

Result<std::vector<OutputStyleMetadata>> list_output_styles();
// Refuses names with "..", "/" or "\" ("Invalid filename") before touching
// the disk, so a name can never leave the styles directory.
Result<OutputStyle> get_output_style(std::string filename);

}  // namespace tandemix::commands
