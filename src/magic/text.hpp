#pragma once
// Text helpers of the magic operations and feedback reports: quoting for
// log files and log lines, bounded JSON parsing of stored texts, JSON
// rendering that reports failure instead of throwing, Unicode case mapping
// and the two number forms of the phase log. Pure functions; thread-safe.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_parse.hpp"

namespace tandemix::magic {

// The text between double quotes with \\, \', \", \t, \r, \n and \0
// escaped, other control characters as \u{hex} and bytes that are not UTF-8
// as \xHH (upper-case hex).
std::string quoted_text(std::string_view text);
std::string quoted_path(const std::filesystem::path& path);
// Like quoted_text() but a single quote stays as it is (a string's debug form).
std::string debug_string(std::string_view text);
// The same escapes, except quotes and backslashes, without the surrounding
// quotes: outside text placed in a log line can never start a new line or
// carry a terminal control sequence.
std::string log_safe(std::string_view text);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Parses a whole text as one JSON value; nothing when it is not valid JSON
// or nests deeper than kMaxJsonDepth.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// Two-space pretty form / compact form; nothing when a string inside is not
// valid UTF-8.
std::optional<std::string> pretty_json(const nlohmann::json& value);
std::optional<std::string> compact_json_text(const nlohmann::json& value);
// A one-line rendering for log lines that never fails (bad UTF-8 replaced).
std::string json_for_log(const nlohmann::json& value);

// Full Unicode case mapping (one character may become several).
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// A 32-bit float as an optional's debug form shows it: the shortest
// decimal that reads back as the same float, with at least one digit after
// the point ("0.3", "2.0"), in exponent form below 1e-4 and from 1e16 up
// ("1e-5", "1e16").
std::string f32_debug(float value);
// The shortest decimal without exponent and without a forced point
// ("0.3", "2").
std::string f32_plain(float value);

}  // namespace tandemix::magic
