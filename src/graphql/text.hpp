#pragma once
// Text helpers for data that arrives from the network: UTF-8 checks, lossy
// decoding of answer bodies, and the debug quoting of error messages. Pure
// functions; safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace tandemix::graphql {

// Empty when `bytes` is valid UTF-8; otherwise a description of the first
// fault ("invalid utf-8 sequence of 1 bytes from index 5", "incomplete utf-8
// byte sequence from index 7").
std::optional<std::string> utf8_error(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes); }

// Decodes an answer body by its declared charset (the "charset" parameter of
// a Content-Type value; UTF-8 when there is none or it is unknown). Invalid
// sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// `text` between double quotes with backslash escapes: \" \\ \n \r \t \0,
// and \u{hex} for other control and format characters and combining marks.
std::string debug_quote(std::string_view text);

}  // namespace tandemix::graphql
