/*
 * Makes text safe for a log line. append_escaped walks the text one UTF-8 sequence at a time and
 * writes each sequence either as is or as an escape; log_safe uses it unquoted, and debug_quoted
 * wraps it in quotes with `"` and `\` escaped too.
 */
#include "support/log_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "support/utf8.hpp"

namespace tandemix {
namespace {

void append_escaped(std::string& out, std::string_view text, bool quoted) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const size_t length = utf8_sequence_at(text, i, &c);
    // A byte that starts no well-formed sequence is written as \x and two hex digits, and the walk
    // moves on by one byte only, so 0xFF becomes "\xff".
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (c) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case U'"':
        out += quoted ? "\\\"" : "\"";
        break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          out.append(text.substr(i, length));
    }
    i += length;
  }
}

}  // namespace

std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  append_escaped(out, text, true);
  out += '"';
  return out;
}

}  // namespace tandemix
