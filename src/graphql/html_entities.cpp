/*
 * Decodes HTML character references into UTF-8. Decimal (&#65;), hexadecimal (&#x41;) and named
 * (&amp;) forms are handled, and named references are looked up in the sorted named_references()
 * table. decode_html_entities copies the text between '&' signs and lets read_reference append
 * each replacement to the same output buffer. Any '&' that does not start a complete, acceptable
 * reference stays literal. decode_html_entities_in_strings applies this to every string inside a
 * Json value.
 */
#include "graphql/html_entities.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace tandemix::graphql {
namespace {

// Largest Unicode scalar value. A numeric reference above it is rejected as a whole rather than
// clamped.
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes cp as 1 to 4 UTF-8 bytes. Callers pass only values up to kMaxCodePoint that lie outside
// the surrogate range. Example: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::string_view> lookup(std::string_view name) {
  // lower_bound needs the table sorted ascending by name, in the same order as string_view
  // comparison. The exact-match test below rejects a neighbouring entry that is only a prefix or
  // successor. Matching is case-sensitive.
  auto table = named_references();
  auto it =
      std::lower_bound(table.begin(), table.end(), name,
                       [](const NamedReference& ref, std::string_view n) { return ref.name < n; });
  if (it == table.end() || it->name != name) return std::nullopt;
  return it->text;
}

// Tries to read one reference starting at text[amp] == '&'. On success
// appends its replacement and returns the index just past the ";".
std::optional<size_t> read_reference(std::string_view text, size_t amp, std::string& out) {
  size_t i = amp + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    int base = 10;
    if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
      base = 16;
      ++i;
    }
    size_t digits_start = i;
    uint32_t value = 0;
    bool too_big = false;
    // Digits are still consumed after the value passes the limit, so the ';' check sees where the
    // number really ends. Accumulation stops there, so the value never wraps: it is at most
    // 0x10FFFF*16+15, which fits in 32 bits.
    while (i < text.size()) {
      int digit =
          base == 16 ? hex_value(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
      if (digit < 0) break;
      if (!too_big) {
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
        if (value > kMaxCodePoint) too_big = true;
      }
      ++i;
    }
    // At least one digit and a closing ';' are required, so "&#65", "&#;" and "&#x;" all stay
    // literal.
    if (i == digits_start || i >= text.size() || text[i] != ';') return std::nullopt;
    // Surrogate code points have no UTF-8 form, so they are rejected. A value of 0 passes and
    // appends a NUL byte.
    if (too_big || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    append_utf8(out, value);
    return i + 1;
  }
  size_t name_start = i;
  while (i < text.size() && is_ascii_alnum(text[i])) ++i;
  // Names are ASCII letters and digits only and must end in ';'. On any failure nothing has been
  // appended to out yet.
  if (i == name_start || i >= text.size() || text[i] != ';') return std::nullopt;
  auto replacement = lookup(text.substr(name_start, i - name_start));
  if (!replacement) return std::nullopt;
  out += *replacement;
  return i + 1;
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // Resuming just past the ';' means a decoded '&' is never read again. So "&amp;lt;" becomes
    // "&lt;", not "<".
    if (auto next = read_reference(text, amp, out)) {
      i = *next;
    } else {
      // Only the '&' is consumed, and the scan restarts on the next byte. Trace of "&&amp;": the
      // first '&' fails (no name follows) and is copied; the second decodes, giving "&&".
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

void decode_html_entities_in_strings(Json& value) {
  // An explicit stack instead of recursion: the catalogue answer comes from
  // outside, and its depth must not decide the native stack's.
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      auto& text = current->get_ref<std::string&>();
      // Strings without '&' are left untouched, which avoids rebuilding them.
      if (text.find('&') != std::string::npos) text = decode_html_entities(text);
    } else if (current->is_structured()) {
      // Iterating an object yields its values, so member values are decoded and keys are not.
      for (auto& element : *current) pending.push_back(&element);
    }
  }
}

}  // namespace tandemix::graphql
