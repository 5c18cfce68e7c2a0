/*
 * Checks, repairs and decodes text from the network. valid_sequence_length applies the well-formed
 * UTF-8 byte ranges, rejecting overlong forms, surrogates and anything above U+10FFFF. It is
 * shared by utf8_error and lossy_utf8, so the validity check and the lossy repair always agree on
 * what is valid. decode_body_text picks the charset from a Content-Type value and converts through
 * ICU, falling back to the lossy UTF-8 path. debug_quote builds the escaped quoted form used in
 * error reports.
 */
#include "graphql/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "support/encoding.hpp"

namespace tandemix::graphql {
namespace {

// Length of the valid sequence starting at bytes[i], or 0 with `complete`
// false when the input ends inside an otherwise valid prefix.
size_t valid_sequence_length(std::string_view bytes, size_t i, bool& truncated) {
  // lo and hi narrow only the second byte. E0 needs A0..BF (no overlong form), ED needs 80..9F (no
  // surrogates), F0 needs 90..BF, and F4 needs 80..8F (nothing past U+10FFFF). Example: E2 82 AC
  // gives 3.
  truncated = false;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Lone continuation bytes, C0, C1 and F5..FF cannot start a sequence.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // truncated is set only when the input ends before a needed byte and every byte so far was in
    // range. A wrong byte before the end returns 0 with truncated false.
    if (i + k >= bytes.size()) {
      truncated = true;
      return 0;
    }
    unsigned char cc = b(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (cc < min || cc > max) return 0;
  }
  return need + 1;
}

// Number of bytes of the maximal invalid prefix at i (at least 1).
size_t invalid_length(std::string_view bytes, size_t i) {
  // Counts the lead byte plus up to two following continuation bytes, for the error message only.
  // Example: C0 80 gives 2.
  size_t n = 1;
  while (i + n < bytes.size() && n < 3) {
    unsigned char cc = static_cast<unsigned char>(bytes[i + n]);
    if ((cc & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    bool truncated = false;
    size_t len = valid_sequence_length(bytes, i, truncated);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // A truncated tail becomes a single U+FFFD and ends the loop. Any other bad byte becomes one
      // U+FFFD per byte, so "a\xFF\xFEb" yields a, U+FFFD, U+FFFD, b.
      i += truncated ? bytes.size() - i : 1;
    }
  }
  return out;
}

// Returns the charset parameter in lower case: text after the first "charset=", cut at ';',
// trimmed of spaces and tabs, and stripped of one pair of quotes. Example: `text/html;
// Charset="ISO-8859-1"` gives iso-8859-1. Returns empty when there is no parameter.
std::string charset_of(std::string_view content_type) {
  std::string lower = lower_ascii(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  if (auto end = value.find(';'); end != std::string::npos) value.resize(end);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    bool truncated = false;
    size_t len = valid_sequence_length(bytes, i, truncated);
    if (len == 0) {
      if (truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                         invalid_length(bytes, i), i);
    }
    i += len;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  // UTF-8 and an absent charset skip ICU and go through the same validation as utf8_error.
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return lossy_utf8(body);
  icu::UnicodeString decoded(body.data(), static_cast<int32_t>(body.size()), charset.c_str());
  // ICU marks the string bogus when it cannot convert with the named charset, so an unknown name
  // falls back to lossy UTF-8.
  if (decoded.isBogus()) return lossy_utf8(body);
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // moveIndex32 steps by code point, so a surrogate pair is handled as one character. fromUTF8 has
  // already replaced malformed input with U+FFFD.
  for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
    UChar32 c = unicode.char32At(i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR ||
        u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
      continue;
    }
    std::string piece;
    icu::UnicodeString(c).toUTF8String(piece);
    out += piece;
  }
  out += '"';
  return out;
}

}  // namespace tandemix::graphql
