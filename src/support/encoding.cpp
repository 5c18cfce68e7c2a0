#include "support/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace tandemix {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_decode_table(kUrlAlphabet);

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 0x3F];
    out += alphabet[(n >> 12) & 0x3F];
    out += alphabet[(n >> 6) & 0x3F];
    out += alphabet[n & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 0x3F];
    out += alphabet[(n >> 12) & 0x3F];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 0x3F];
    out += alphabet[(n >> 12) & 0x3F];
    out += alphabet[(n >> 6) & 0x3F];
    if (pad) out += '=';
  }
  return out;
}

tl::unexpected<Error> invalid(std::string message) {
  return fail(std::move(message), ErrorKind::kInvalidInput);
}

tl::unexpected<Error> invalid_symbol(unsigned char byte, std::size_t offset) {
  return invalid(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

// Decodes `data` (no padding), whose length is already known not to be 4n + 1.
// Every character must be in the table and the bits of the last character that
// fall beyond the final byte must be zero, so only canonical text decodes.
Result<std::string> decode_unpadded(std::string_view data, const DecodeTable& table) {
  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    const std::uint8_t v = table[c];
    if (v == kInvalid) return invalid_symbol(c, i);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      acc &= (1u << bits) - 1;
    }
  }
  if (bits > 0 && acc != 0) {
    const std::size_t last = data.size() - 1;
    return invalid(fmt::format("Invalid last symbol {}, offset {}.",
                               static_cast<unsigned char>(data[last]), last));
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode_with(bytes, kStandardAlphabet, true);
}

std::string base64url_encode(std::string_view bytes) {
  return encode_with(bytes, kUrlAlphabet, false);
}

Result<std::string> base64_decode(std::string_view text) {
  // A stray character anywhere is reported first, by position, so that the
  // description points at the real fault rather than at the length.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '=' && kStandardTable[c] == kInvalid) return invalid_symbol(c, i);
  }
  if (text.size() % 4 != 0) return invalid("Invalid input length.");
  std::size_t padding = 0;
  while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::string_view data = text.substr(0, text.size() - padding);
  // "=" inside the data, or three of them at the end, is padding out of place.
  if (padding > 2 || data.find('=') != std::string_view::npos) {
    return invalid("Invalid padding");
  }
  // With the total length a multiple of 4 and at most two "=", the padding is
  // exactly what the data length implies (2 chars in the last quantum take
  // "==", 3 take "="); only the leftover bits remain to be checked.
  return decode_unpadded(data, kStandardTable);
}

Result<std::string> base64url_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') return invalid("Invalid padding");
    if (kUrlTable[c] == kInvalid) return invalid_symbol(c, i);
  }
  if (text.size() % 4 == 1) return invalid("Invalid input length.");
  return decode_unpadded(text, kUrlTable);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return invalid("Odd number of digits");
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]);
    const int lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const std::size_t at = hi < 0 ? i : i + 1;
      return invalid(fmt::format("Invalid character {}, offset {}.",
                                 static_cast<unsigned char>(text[at]), at));
    }
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace tandemix
