#pragma once
// Byte <-> text encodings. Bytes travel in std::string (no terminator
// semantics). Decoders are strict: anything other than the single canonical
// text of some byte string is refused, so a stored or received text has
// exactly one meaning. Pure functions; safe from any thread.
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tandemix {

// Standard Base64 (RFC 4648 section 4: "+", "/", "=" padding).
std::string base64_encode(std::string_view bytes);
// Refuses characters outside the alphabet (whitespace included), a length that
// is not a multiple of 4, misplaced or missing padding, and non-zero bits left
// over in the last character. Errors are kInvalidInput and describe the fault
// by position and byte value only.
Result<std::string> base64_decode(std::string_view text);

// URL-safe Base64 without padding (RFC 4648 section 5: "-", "_", no "=").
std::string base64url_encode(std::string_view bytes);
// Refuses "=", "+", "/", any other stray character, an impossible length
// (4n + 1) and non-zero trailing bits.
Result<std::string> base64url_decode(std::string_view text);

// Lowercase hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);
// Accepts upper- and lowercase digits; refuses odd lengths and other characters.
Result<std::string> hex_decode(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged (for header values,
// charsets and URL schemes, which are ASCII case-insensitive).
std::string lower_ascii(std::string_view text);

}  // namespace tandemix
