#pragma once
// Small helpers shared by the three providers: log previews, body decoding,
// header checks, secret redaction and timing (pure functions; thread-safe),
// and the request log and send of the Gemini and OpenAI calls.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "models/llm_types.hpp"
#include "support/cancel.hpp"
#include "support/http.hpp"
#include "support/json_parse.hpp"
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
Result<void> check_header_value(std::string_view name, std::string_view value);

// Replaces every occurrence of `secret` in `text` with a masked form, so an
// API that echoes a request header cannot leak the key into an error text.
std::string redact_secret(std::string text, std::string_view secret);
// "sk-a…wxyz (51 chars)" style mask for log lines.
std::string mask_secret(std::string_view secret);

// Seconds since `start`, with one decimal place ("1.3").
std::string elapsed_seconds(std::chrono::steady_clock::time_point start);

// The catalogue model of that provider whose wire id is exactly `model_id`.
std::optional<llm_types::LLMModel> find_catalogue_model(llm_types::Vendor provider,
                                                        std::string_view model_id);

// The base address without trailing slashes.
std::string trim_trailing_slashes(std::string_view url);

// Lookups into untrusted reply/conversation JSON that never throw: the
// member (or text member) under `key` of an object, else null.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key);
const std::string* find_string(const nlohmann::json& object, std::string_view key);
// A JSON string equal to `text`.
bool is_text(const nlohmann::json& value, std::string_view text);

// The tool choice that defines the tools but lets the model call none of
// them, as the providers take it ({"type":"none"}); each provider says it
// its own way on the wire.
nlohmann::json no_tool_choice();
bool is_no_tool_choice(const nlohmann::json& tool_choice);

// Whether `value` nests arrays and objects deeper than `limit` levels.
// Iterative, so it is safe on a value of any depth.
bool json_deeper_than(const nlohmann::json& value, size_t limit);
// Parses JSON text from outside (a reply body, a tool call's arguments)
// with the shared parser: nesting past kMaxJsonDepth is refused (kind
// kTooLarge) while parsing, so later copies and dumps of the value never
// recurse without bound; a syntax error is "Response body is not valid JSON
// (at byte N)".
Result<nlohmann::json> parse_outside_json(std::string_view text);

// What a failed reply names as its cause, read from the vendors' own error
// bodies. Most reasons come from the body's codes alone; two also read the
// error's message text, where the vendor gives no code of its own:
//   kInvalidKey     codes only: Anthropic error.type "authentication_error",
//                   OpenAI error.code "invalid_api_key", Gemini an ErrorInfo
//                   of error.details whose reason is "API_KEY_INVALID";
//   kRegion         OpenAI's code "unsupported_country_region_territory", or
//                   from message text: Gemini error.status
//                   "FAILED_PRECONDITION" with a message that starts "User
//                   location is not supported";
//   kModelNotFound  status 404 and OpenAI's code "model_not_found", or from
//                   message text: an error.message that contains "model" in
//                   any letter case (Anthropic "model: ...", Gemini
//                   "models/... is not found");
//   kNotVendor      the status alone: one no model API answers with
//                   (http::status_reason).
// Nothing when the body names none.
std::optional<FailureReason> reply_reason(long status, std::string_view body);
// Whether an error reply says the requested model does not exist or is not
// open to the key (reply_reason is kModelNotFound).
bool reply_names_missing_model(long status, std::string_view body);
// "The model {id} is not available for this key" (kind kNotFound), so the
// interface can point the user to the model selector.
Error model_unavailable(std::string_view model_id);
// The error of a reply with a failing status, with that status and the
// reason reply_reason() reads: model_unavailable() when the reply says the
// model does not exist, reply_not_json() when its body is empty, else
// "{lead}{body as text}". `secret` is masked out of the text.
Error failed_reply(const http::Response& response, std::string_view vendor, std::string_view lead,
                   std::string_view model_id, std::string_view secret);
// "Unexpected response from {vendor}: not a message": a successful reply
// whose body is not the vendor's message shape must not pass for an empty
// answer.
Error not_a_message(std::string_view vendor);
// A successful reply whose body is no JSON (an HTML page of a proxy or a
// wrong address, an empty body) says who answered what: "Unexpected response
// from the {vendor} API: HTTP {status} with an empty body" or "... with a
// {media type} body, not JSON" ("an" before a vowel). A body whose media
// type says JSON names its fault instead: "... with an application/json body
// that is not valid JSON: it ends before the JSON value does" or "...: it
// stops being JSON at byte {n}". The media type is shown only when it is a
// plain token of at most 100 characters ("a body" else). Kind kInvalidInput.
// Reasons: a successful status with a body of another media type is not the
// vendor's answer (kNotVendor: a portal's or a proxy's page), a JSON body
// that ends before its value was cut off (kCutOff).
Error reply_not_json(std::string_view vendor, const http::Response& response);
// The reply's JSON (parse_outside_json); a body that is not JSON fails with
// reply_not_json, nesting past the limit with parse_outside_json's error.
// A failed reply with an empty body fails with reply_not_json too (the
// status is all it says).
Result<nlohmann::json> parse_reply_json(std::string_view vendor, const http::Response& response);

// Logs a warning when the finish reason says the answer stopped at the
// token limit ("max_tokens", "length", "MAX_TOKENS"); the answer is still
// returned.
void warn_if_cut_off(const char* target, std::string_view name, const std::string* finish_reason);

// A POST of `body` as JSON with no time limit: a reply may take minutes and
// the caller ends a call through its cancel token. Headers are the caller's.
http::Request json_post(std::string url, const nlohmann::json& body);

// One Gemini or OpenAI call: takes the call's number from the provider's
// process-wide counter, writes the call's request log lines under the
// provider's target ("🚀 Gemini API Request #3:" ...), and turns the HTTP
// outcome into the provider's errors. One object per call, used only on the
// calling thread; `target` must outlive it (a string literal).
class ProviderCall {
 public:
  // Lines of the tool-call summary record, each outside piece escaped
  // (log_safe): they are logged as logging::Lines.
  using ToolCallsFormatter = std::string (*)(const std::vector<provider::ToolCall>&);

  // `name` is the provider as the log and error texts show it ("OpenAI").
  // `model_id` is the model the request asks for.
  ProviderCall(const char* target, std::string_view name, std::string_view model_id,
               std::atomic<std::uint32_t>& counter);

  // "🚀 {name} API Request #n:", "🤖 Model: {model_id}", "📊 Tools: N available".
  void log_start(size_t tool_count) const;
  // Logs "🛑 {name} API Request #n cancelled after Ns" and returns the
  // kCancelled error of the provider interface.
  tl::unexpected<Error> cancelled() const;
  // Sends `request` unless `cancel` already fired; a cancel that fires
  // during the send wins over its outcome. Transport errors keep their kind;
  // a non-2xx reply logs "❌ ... failed after Ns" and fails with
  // failed_reply() under the lead "{name} API error: ". `api_key` is masked
  // out of every error text. The body is parsed with parse_outside_json.
  Result<nlohmann::json> send(const http::Request& request, std::string_view api_key,
                              const CancelToken& cancel) const;
  // The answer of a parsed reply, after the "✅ {name} API Response #n"
  // lines (content preview, tool calls, response time); cancelled instead
  // when `cancel` fired meanwhile.
  Result<provider::LLMResponse> finish(std::string content,
                                       std::vector<provider::ToolCall> tool_calls,
                                       nlohmann::json reply, ToolCallsFormatter format_tool_calls,
                                       const CancelToken& cancel) const;

 private:
  const char* m_target;
  std::string m_name;
  std::string m_model_id;
  std::uint32_t m_number;
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace tandemix::llm
