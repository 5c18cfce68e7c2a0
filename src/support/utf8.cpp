/*
 * Validates UTF-8 strictly, one sequence at a time, and measures or cuts text already known to be
 * valid by counting each non-continuation byte as the start of a character.
 */
#include "support/utf8.hpp"

#include <cstdint>

namespace tandemix {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Lead bytes C0, C1 and F5 and above are refused outright. The decoded value must then reach the
// smallest value its length may encode, so "E0 80 80" (zero in three bytes) fails, as do
// surrogates and values above U+10FFFF.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at, char32_t* code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  if (c < 0x80) {
    if (code_point) *code_point = c;
    return 1;
  }
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text fails instead of reading past it.
  if (at + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if (!is_continuation(byte(at + k))) return 0;
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (code_point) *code_point = cp;
  return len;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_at(text, i);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

// Each step takes one lead byte plus the continuation bytes after it.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (i < text.size() && count > 0) {
    ++i;
    while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    --count;
  }
  return i;
}

std::size_t utf8_suffix_offset(std::string_view text, std::size_t count) {
  std::size_t i = text.size();
  while (i > 0 && count > 0) {
    --i;
    while (i > 0 && is_continuation(static_cast<unsigned char>(text[i]))) --i;
    --count;
  }
  return i;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  return n;
}

}  // namespace tandemix
