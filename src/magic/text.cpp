/*
 * Escapes, repairs, renders and case-maps text for prompts and log output. One UTF-8 decoder
 * drives both escaping and lossy repair, so the two agree on which byte runs are valid. A run that
 * fails to decode is handled one byte at a time, and the walk resumes at the next byte. The JSON
 * renderers turn the library's exception on bad UTF-8 into an empty optional, while the log
 * renderer swaps in replacement characters instead. The float formatters start from the shortest
 * round-trip scientific form, then rewrite its exponent or place its digits.
 */
#include "magic/text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace tandemix::magic {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there
// are not one.
size_t utf8_sequence_length(std::string_view text, size_t i, char32_t& code_point) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    // Each branch keeps the payload bits of the lead byte and records the smallest code point that
    // needs this length, so overlong forms fail later; e.g. C0 80 decodes to 0, which is below
    // 0x80, and gives 0.
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    // A stray continuation byte (10xxxxxx) or a lead of 11111xxx cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and no byte past the end is read.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    // Each following byte must have the form 10xxxxxx; its six low bits are appended to the code
    // point.
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, values beyond U+10FFFF and UTF-16 surrogate halves are rejected even when the
  // byte pattern fits.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  code_point = cp;
  return length;
}

bool is_control(char32_t cp) {
  // C0 controls, DEL with the C1 controls, and the Unicode line and paragraph separators.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Which quote characters get a backslash: none for log lines; double quote and backslash for the
// debug form; the single quote as well for quoted_text.
enum class Quotes { kNone, kDouble, kBoth };

void append_escaped(std::string& out, std::string_view text, Quotes quotes) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t length = utf8_sequence_length(text, i, cp);
    // An undecodable byte is shown as \xHH and the walk advances by one byte, so a valid sequence
    // right after it is still kept.
    if (length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\\':
      case '"':
        // In log form, backslash and double quote pass through unescaped.
        if (quotes != Quotes::kNone) out += '\\';
        out += static_cast<char>(cp);
        break;
      case '\'':
        if (quotes == Quotes::kBoth) out += '\\';
        out += '\'';
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_control(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(text.substr(i, length));
    }
    i += length;
  }
}

std::optional<std::string> dump(const nlohmann::json& value, int indent) {
  try {
    // Under the default strict error handler, dump() throws on a string that is not valid UTF-8;
    // that exception becomes an empty result.
    return value.dump(indent);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string shortest(float value, std::chars_format format) {
  char buffer[64];
  // With no precision given, to_chars writes the shortest digits that read back as the same float.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, Quotes::kBoth);
  out += '"';
  return out;
}

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, Quotes::kDouble);
  out += '"';
  return out;
}

std::string quoted_path(const std::filesystem::path& path) { return quoted_text(path.native()); }

std::string log_safe(std::string_view text) {
  std::string out;
  append_escaped(out, text, Quotes::kNone);
  return out;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t length = utf8_sequence_length(text, i, cp);
    if (length == 0) {
      // One U+FFFD per undecodable byte, so a truncated prefix E2 82 followed by A becomes two
      // replacement characters and then A.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
  auto value = parse_free_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> pretty_json(const nlohmann::json& value) { return dump(value, 2); }
std::optional<std::string> compact_json_text(const nlohmann::json& value) {
  return dump(value, -1);
}

std::string json_for_log(const nlohmann::json& value) {
  // The replace handler puts U+FFFD in place of bad UTF-8 instead of throwing, indent -1 keeps the
  // output on one line, and ensure_ascii false leaves other characters unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_upper(std::string_view text) {
  std::string out;
  // The root locale gives language-neutral mappings; full mapping can change the length, e.g. ß
  // upper-cases to SS.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string f32_debug(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const float magnitude = std::fabs(value);
  // Zero stays in plain form even though it is below 1e-4; 1.5e-5f takes the exponent branch,
  // 0.0001f does not.
  if (magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f)) {
    // "1.5e-05" -> "1.5e-5", "1e+16" -> "1e16"
    std::string text = shortest(value, std::chars_format::scientific);
    size_t e = text.find('e');
    if (e == std::string::npos) return text;
    // stoi drops the exponent's plus sign and leading zeros: "+16" gives 16, "-05" gives -5.
    int exponent = std::stoi(text.substr(e + 1));
    return text.substr(0, e) + "e" + std::to_string(exponent);
  }
  std::string text = f32_plain(value);
  // A whole number gets ".0", e.g. 2 becomes "2.0"; -0.0f arrives as "-0" and becomes "-0.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string f32_plain(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest significant digits, placed without exponent: 1e16f is
  // "10000000000000000", not the float's exact 10000000272564224.
  std::string text = shortest(value, std::chars_format::scientific);
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const size_t e = text.find('e');
  int exponent = std::stoi(text.substr(e + 1));
  std::string digits = text.substr(0, e);
  // The mantissa digits without their point: "1.5e-05" gives digits "15" and exponent -5.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // Zero of either sign has the single digit "0"; -0.0f keeps its minus and gives "-0".
  if (digits == "0") return sign + "0";
  // The decimal point goes after digit number exponent + 1.
  const int point = exponent + 1;
  std::string out;
  // E.g. digits "15" with exponent -5 give point -4, so four zeros after "0." make "0.000015";
  // digits "3" with exponent -1 give point 0 and "0.3".
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

}  // namespace tandemix::magic
