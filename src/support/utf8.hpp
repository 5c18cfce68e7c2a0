#pragma once
// Strict UTF-8 checks (outside text, values coming out of the vault, log
// escaping) and cutting text at character boundaries. Pure; safe from any
// thread.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tandemix {

// Length of the well-formed UTF-8 sequence that starts at `at` (overlong
// forms, surrogates and values above U+10FFFF refused), storing its code
// point when asked; 0 when the byte there does not start one. `at` must be
// inside `text`.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at, char32_t* code_point = nullptr);

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF included), or
// nothing when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

// Byte length of the first `count` characters of valid UTF-8 `text` (all of
// it when it holds fewer).
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count);
// Byte offset where the last `count` characters of valid UTF-8 `text` begin
// (0 when it holds fewer).
std::size_t utf8_suffix_offset(std::string_view text, std::size_t count);
// Number of characters of valid UTF-8 `text`.
std::size_t utf8_length(std::string_view text);

}  // namespace tandemix
