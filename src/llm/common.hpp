#pragma once
// Small helpers shared by the three providers: log previews, body decoding,
// header checks, secret redaction and timing. Pure functions; thread-safe.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "models/llm_types.hpp"
#include "support/http.hpp"
#include "support/result.hpp"

namespace tandemix::llm {

// The whole text when it has at most `limit` bytes, else its first `limit`
// bytes and "...". A cut that would split a UTF-8 sequence moves back to
// the start of that character.
std::string byte_preview(std::string_view text, size_t limit = 50);
// Same, counting characters (code points) instead of bytes.
std::string char_preview(std::string_view text, size_t limit = 50);
// The first `limit` bytes (cut on a character boundary), no marker.
std::string byte_prefix(std::string_view text, size_t limit);

// Unicode White_Space trimming of UTF-8 text.
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_unicode(std::string_view text);

// Compact JSON text that never throws: invalid UTF-8 inside strings becomes
// U+FFFD.
std::string compact_json(const nlohmann::json& value);

// The response body as text, decoded by the charset of its Content-Type
// (UTF-8 when none is given; ISO-8859-1 is converted; bytes that are not
// valid UTF-8 become U+FFFD), so error texts are always valid UTF-8.
std::string body_text(const http::Response& response);

// Refuses a header value holding any control character (tab included):
// keys are pasted by users and a stray line break must never reach the wire.
// The text names the header, never its value.
VoidResult check_header_value(std::string_view name, std::string_view value);

// Replaces every occurrence of `secret` in `text` with a masked form, so an
// API that echoes a request header cannot leak the key into an error text.
std::string redact_secret(std::string text, std::string_view secret);
// "sk-a…wxyz (51 chars)" style mask for log lines.
std::string mask_secret(std::string_view secret);

// Seconds since `start`, with one decimal place ("1.3").
std::string elapsed_seconds(std::chrono::steady_clock::time_point start);

// The catalogue model of that provider whose wire id is exactly `model_id`.
std::optional<llm_types::LLMModel> find_catalogue_model(llm_types::LLMProvider provider,
                                                        std::string_view model_id);

// The base address without trailing slashes.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace tandemix::llm
