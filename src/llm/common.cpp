/*
 * Implements the shared provider helpers: UTF-8 checking, previews and trimming, decoding and
 * classifying reply bodies, secret masking, JSON lookups, and the ProviderCall request cycle. One
 * private decoder, utf8_sequence_length, underlies the previews, the trimming and the lossy
 * decoding. A failing reply goes send → failed_reply, which calls body_text, redact_secret and
 * reply_reason, and falls back to reply_not_json for a blank body. A successful reply goes send →
 * parse_reply_json → finish. ProviderCall takes its number from the shared counter and its start
 * time at construction, so every later log line of one call shares them.
 */
#include "llm/common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "logging/logger.hpp"
#include "support/encoding.hpp"
#include "support/files.hpp"

namespace tandemix::llm {

namespace {

// The three-byte UTF-8 form of U+FFFD, which lossy_utf8 writes for each byte that starts no valid
// sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `at`, or 0 when the bytes
// there do not form one (overlong forms and surrogates included).
size_t utf8_sequence_length(std::string_view text, size_t at, char32_t* code_point = nullptr) {
  // The cast to unsigned char keeps the comparisons with 0x80 and above correct whatever the
  // signedness of char.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    if (code_point) *code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // Leads 0xC0 and 0xC1 fall through to the final else, since they can only begin overlong
    // two-byte forms.
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    // Leads 0xF5 and above are refused because they would start values past U+10FFFF; 0xF4 still
    // needs the range check below.
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, so lossy_utf8 turns each of its
  // bytes into one U+FFFD.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // For example, E0 80 80 decodes to 0, below 0x800, and is refused as overlong; ED A0 80 decodes
  // to 0xD800, a surrogate, and is refused too.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  // The code point is written only on success, so callers must check the returned length before
  // reading it.
  if (code_point) *code_point = value;
  return length;
}

// Start of the character that contains byte `at` (or `at` itself for a
// stray continuation byte run longer than a character).
size_t char_boundary_at_or_before(std::string_view text, size_t at) {
  // At most three steps back, the most continuation bytes one character has. For example, "aé" is
  // 61 C3 A9; with limit 2, byte 2 (A9) is a continuation, so the cut moves to 1 and the prefix is
  // "a".
  size_t back = 0;
  while (at > 0 && back < 3 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
    --at;
    ++back;
  }
  return at;
}

// The Unicode White_Space set: it includes NEL (0x85) and no-break space (0xA0) but not zero-width
// space (0x200B).
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  // Decoding resumes at the next byte after each invalid one, so "a\xFFb" becomes "a", U+FFFD,
  // "b".
  while (at < bytes.size()) {
    size_t length = utf8_sequence_length(bytes, at);
    if (length == 0) {
      out += kReplacement;
      ++at;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  // Every byte of 0x80 or above becomes two bytes, hence the doubled reserve.
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Latin-1 byte values equal their code points, so 0xE9 is written as C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string byte_prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The cut is at byte `limit` itself, which exists because the text is longer than `limit`.
  return std::string(text.substr(0, char_boundary_at_or_before(text, limit)));
}

std::string byte_preview(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return byte_prefix(text, limit) + "...";
}

std::string char_preview(std::string_view text, size_t limit) {
  size_t at = 0;
  size_t count = 0;
  while (at < text.size() && count < limit) {
    size_t length = utf8_sequence_length(text, at);
    // An invalid byte counts as one character, so the loop always advances.
    at += length == 0 ? 1 : length;
    ++count;
  }
  // A text that ends exactly at the limit gets no "..." marker.
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "...";
}

std::string_view trim_start_unicode(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    char32_t c = 0;
    size_t length = utf8_sequence_length(text, at, &c);
    // Trimming stops at the first invalid byte, which is kept as content.
    if (length == 0 || !is_unicode_white_space(c)) break;
    at += length;
  }
  return text.substr(at);
}

std::string_view trim_unicode(std::string_view text) {
  text = trim_start_unicode(text);
  // Walk forward remembering where the last non-space character ended, since
  // UTF-8 cannot be decoded backwards without care.
  size_t end = 0;
  size_t at = 0;
  while (at < text.size()) {
    char32_t c = 0;
    size_t length = utf8_sequence_length(text, at, &c);
    // An invalid byte is treated as content, so trailing invalid bytes are kept.
    if (length == 0) {
      ++at;
      end = at;
      continue;
    }
    at += length;
    if (!is_unicode_white_space(c)) end = at;
  }
  return text.substr(0, end);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string body_text(const http::Response& response) {
  std::string charset;
  if (auto type = response.header("Content-Type")) {
    // Lower-casing makes the match case-insensitive: "text/html; Charset=\"ISO-8859-1\"" yields
    // "\"iso-8859-1\"", and erasing the quotes leaves "iso-8859-1".
    std::string lowered = lower_ascii(*type);
    if (auto at = lowered.find("charset="); at != std::string::npos) {
      charset = lowered.substr(at + 8);
      if (auto end = charset.find_first_of("; \t"); end != std::string::npos) charset.resize(end);
      std::erase(charset, '"');
    }
  }
  // US-ASCII bodies also take the Latin-1 path, so a stray high byte becomes a Latin-1 character
  // rather than U+FFFD; any other charset is decoded as UTF-8.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" ||
      charset == "us-ascii") {
    return latin1_to_utf8(response.body);
  }
  return lossy_utf8(response.body);
}

Result<void> check_header_value(std::string_view name, std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // C0 controls (tab, CR and LF included) and DEL are refused; bytes of 0x80 and above pass.
    if (c < 0x20 || c == 0x7F) {
      return fail(
          fmt::format("Invalid value for header \"{}\": control characters are not allowed", name),
          ErrorKind::kInvalidInput);
    }
  }
  return {};
}

std::string mask_secret(std::string_view secret) {
  // A key of 8 bytes or fewer shows only its length; a longer one shows its first and last four
  // bytes, e.g. "abcd...wxyz (20 chars)".
  if (secret.size() <= 8) return fmt::format("*** ({} chars)", secret.size());
  return fmt::format("{}...{} ({} chars)", byte_prefix(secret, 4),
                     std::string(secret.substr(secret.size() - 4)), secret.size());
}

std::string redact_secret(std::string text, std::string_view secret) {
  // Very short "secrets" would blank out ordinary words; real keys are long.
  if (secret.size() < 8) return text;
  const std::string mask = "[redacted key]";
  // The search resumes after the inserted mask, so the mask's own text is never scanned again.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), mask);
    at += mask.size();
  }
  return text;
}

std::string elapsed_seconds(std::chrono::steady_clock::time_point start) {
  // The steady clock is used, so changes to the wall clock do not distort the timing.
  auto elapsed = std::chrono::steady_clock::now() - start;
  double seconds = std::chrono::duration<double>(elapsed).count();
  return fmt::format("{:.1f}", seconds);
}

std::optional<llm_types::LLMModel> find_catalogue_model(llm_types::Vendor provider,
                                                        std::string_view model_id) {
  // A linear scan of the vendor's catalogue in which the first exact id match wins.
  for (const auto& model : llm_types::provider_models(provider)) {
    if (model.model_id() == model_id) return model;
  }
  return std::nullopt;
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer refers into `object` and stays valid only while that value is unchanged.
  return it == object.end() ? nullptr : &*it;
}

const std::string* find_string(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = find_member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

nlohmann::json no_tool_choice() { return {{"type", "none"}}; }

bool is_no_tool_choice(const nlohmann::json& tool_choice) {
  const std::string* type = find_string(tool_choice, "type");
  return type && *type == "none";
}

bool is_text(const nlohmann::json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool json_deeper_than(const nlohmann::json& value, size_t limit) {
  // Counts levels of arrays and objects, as parse_outside_json does.
  if (!value.is_structured()) return false;
  // An explicit stack of (node, depth) pairs with the root at depth 1; for example, [[1]] reaches
  // depth 2, so json_deeper_than([[1]], 1) is true. Scalars are never pushed.
  std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [at, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return true;
    for (const auto& child : *at) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

Result<nlohmann::json> parse_outside_json(std::string_view text) {
  auto parsed = parse_free_json(text);
  // kTooLarge is passed through unchanged so callers can tell a depth refusal from bad syntax;
  // every other failure is reworded as kInvalidInput.
  if (parsed || parsed.error().kind() == ErrorKind::kTooLarge) return parsed;
  return fail(fmt::format("Response body is not valid JSON ({})", parsed.error().message()),
              ErrorKind::kInvalidInput);
}

std::optional<FailureReason> reply_reason(long status, std::string_view body) {
  // A reason from the status alone comes first; the body is read only when the status names none.
  if (auto reason = http::status_reason(status)) return reason;
  auto parsed = parse_outside_json(body);
  if (!parsed) return std::nullopt;
  const nlohmann::json* error = find_member(*parsed, "error");
  // A body that does not parse, or has no "error" member, names no reason.
  if (!error) return std::nullopt;
  const std::string* type = find_string(*error, "type");
  const std::string* code = find_string(*error, "code");
  const std::string* state = find_string(*error, "status");
  const std::string* message = find_string(*error, "message");
  auto is = [](const std::string* text, std::string_view wanted) {
    return text && *text == wanted;
  };
  // Key failures are checked first, then the Gemini details array, then region, then missing
  // model, so a body matching several gets the earliest.
  if (is(type, "authentication_error") || is(code, "invalid_api_key"))
    return FailureReason::kInvalidKey;
  if (const nlohmann::json* details = find_member(*error, "details");
      details && details->is_array()) {
    for (const auto& detail : *details)
      if (is(find_string(detail, "reason"), "API_KEY_INVALID")) return FailureReason::kInvalidKey;
  }
  if (is(code, "unsupported_country_region_territory")) return FailureReason::kRegion;
  if (is(state, "FAILED_PRECONDITION") && message &&
      message->starts_with("User location is not supported"))
    return FailureReason::kRegion;
  // The model check needs status 404; for example, a 404 whose message is "model: x" gives
  // kModelNotFound, while the same message under 400 gives nothing.
  if (status == 404 && (is(code, "model_not_found") ||
                        (message && lower_ascii(*message).find("model") != std::string::npos)))
    return FailureReason::kModelNotFound;
  return std::nullopt;
}

bool reply_names_missing_model(long status, std::string_view body) {
  // An empty optional compares unequal to kModelNotFound, so a body with no reason gives false.
  return reply_reason(status, body) == FailureReason::kModelNotFound;
}

Error model_unavailable(std::string_view model_id) {
  return Error(fmt::format("The model {} is not available for this key", model_id),
               ErrorKind::kNotFound);
}

Error failed_reply(const http::Response& response, std::string_view vendor, std::string_view lead,
                   std::string_view model_id, std::string_view secret) {
  // The key is masked before the text is classified or quoted, so no branch below can carry it.
  const std::string text = redact_secret(body_text(response), secret);
  const auto reason = reply_reason(response.status, text);
  // A missing model wins first, then a blank body; otherwise the lead is followed by the whole
  // redacted body.
  Error error = reason == FailureReason::kModelNotFound ? model_unavailable(model_id)
                : files::trim(text).empty()             ? reply_not_json(vendor, response)
                                                        : Error(std::string(lead) + text);
  // The HTTP status is attached in every branch, the reason only when one was read.
  error = error.with_http_status(static_cast<int>(response.status));
  return reason ? error.with_reason(*reason) : error;
}

Error not_a_message(std::string_view vendor) {
  return Error(fmt::format("Unexpected response from {}: not a message", vendor));
}

Error reply_not_json(std::string_view vendor, const http::Response& response) {
  const std::string lead =
      fmt::format("Unexpected response from the {} API: HTTP {} with ", vendor, response.status);
  if (files::trim(response.body).empty())
    return Error(lead + "an empty body", ErrorKind::kInvalidInput);
  // Where JSON was due, a page of another kind came from whatever stands
  // between (a portal, a proxy), not from the vendor's API.
  const auto foreign = [&response](Error error) {
    // kNotVendor is given only on a 2xx status; a failing status with a foreign page keeps no
    // reason.
    return response.ok() ? error.with_reason(FailureReason::kNotVendor) : error;
  };
  const std::string media = http::media_type(response.header("Content-Type").value_or(""));
  // The media type appears in the text only when it is a non-empty token of these characters; e.g.
  // "text/html" gives "a text/html body, not JSON".
  const bool plain = !media.empty() && media.size() <= 100 &&
                     media.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789!#$&^_.+-/") ==
                         std::string::npos;
  if (!plain) return foreign(Error(lead + "a body, not JSON", ErrorKind::kInvalidInput));
  // front() is reached only when `plain` holds, which needs a non-empty media type.
  const bool vowel = std::string_view("aeiou").find(media.front()) != std::string_view::npos;
  const std::string body = (vowel ? "an " : "a ") + media + " body";
  // A body that says it is JSON and is not: what is wrong with it is the
  // news ("at byte 0" is an HTML page, the end of the body a cut-off one).
  const bool says_json = media == "application/json" || media.ends_with("+json");
  if (!says_json) return foreign(Error(lead + body + ", not JSON", ErrorKind::kInvalidInput));
  std::string fault = "it does not parse";
  bool cut_off = false;
  if (auto parsed = parse_free_json_detailed(response.body); !parsed) {
    const auto& failure = parsed.error();
    fault = failure.error.message();
    // An error position past the last byte means the parser ran out of input, which is read as a
    // body cut short.
    cut_off = failure.at_byte && *failure.at_byte > response.body.size();
    if (failure.at_byte)
      fault = cut_off ? "it ends before the JSON value does" : "it stops being JSON " + fault;
  }
  Error error(lead + body + " that is not valid JSON: " + fault, ErrorKind::kInvalidInput);
  return cut_off ? error.with_reason(FailureReason::kCutOff) : error;
}

Result<nlohmann::json> parse_reply_json(std::string_view vendor, const http::Response& response) {
  auto parsed = parse_outside_json(response.body);
  // Same split as parse_outside_json, but the syntax failure is replaced by the fuller
  // reply_not_json description.
  if (parsed || parsed.error().kind() == ErrorKind::kTooLarge) return parsed;
  return fail(reply_not_json(vendor, response));
}

void warn_if_cut_off(const char* target, std::string_view name, const std::string* finish_reason) {
  if (!finish_reason) return;
  // The three spellings of a token-limit stop; any other finish reason, such as "stop", logs
  // nothing.
  if (*finish_reason == "max_tokens" || *finish_reason == "length" ||
      *finish_reason == "MAX_TOKENS") {
    TLOG_WARN(target, "⚠️ {} answer was cut off at the token limit (finish reason {})", name,
              *finish_reason);
  }
}

http::Request json_post(std::string url, const nlohmann::json& body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  // A zero timeout stands for no limit here, so only the cancel token ends a slow call.
  request.timeout = std::chrono::milliseconds(0);
  request.set_json_body(body);
  return request;
}

ProviderCall::ProviderCall(const char* target, std::string_view name, std::string_view model_id,
                           std::atomic<std::uint32_t>& counter)
    : m_target(target),
      m_name(name),
      m_model_id(model_id),
      m_number(counter.fetch_add(1) + 1),
      m_start(std::chrono::steady_clock::now()) {}

void ProviderCall::log_start(size_t tool_count) const {
  TLOG_INFO(m_target, "🚀 {} API Request #{}:", m_name, m_number);
  TLOG_INFO(m_target, "🤖 Model: {}", m_model_id);
  TLOG_INFO(m_target, "📊 Tools: {} available", tool_count);
}

tl::unexpected<Error> ProviderCall::cancelled() const {
  TLOG_INFO(m_target, "🛑 {} API Request #{} cancelled after {}s", m_name, m_number,
            elapsed_seconds(m_start));
  return fail(std::string(provider::kCancelledByUser), ErrorKind::kCancelled);
}

Result<nlohmann::json> ProviderCall::send(const http::Request& request, std::string_view api_key,
                                          const CancelToken& cancel) const {
  // Checking before sending means a token that has already fired costs no request.
  if (cancel.is_cancelled()) return cancelled();
  auto response = http::send(request, cancel);
  // Rechecked after the send, so a cancel that fired while the reply arrived, or a transport error
  // of kind kCancelled, reports cancellation rather than the outcome.
  if (cancel.is_cancelled() || (!response && response.error().is(ErrorKind::kCancelled))) {
    return cancelled();
  }
  if (!response) {
    // retold keeps the transport error's kind and replaces its message with a redacted copy.
    return fail(response.error().retold(redact_secret(response.error().message(), api_key)));
  }
  if (!response->ok()) {
    TLOG_ERROR(m_target, "❌ {} API Request #{} failed after {}s", m_name, m_number,
               elapsed_seconds(m_start));
    return fail(failed_reply(*response, m_name, m_name + " API error: ", m_model_id, api_key));
  }
  return parse_reply_json(m_name, *response);
}

Result<provider::LLMResponse> ProviderCall::finish(std::string content,
                                                   std::vector<provider::ToolCall> tool_calls,
                                                   nlohmann::json reply,
                                                   ToolCallsFormatter format_tool_calls,
                                                   const CancelToken& cancel) const {
  // Checked again so a cancel that fired during parsing returns the cancelled error instead of the
  // answer.
  if (cancel.is_cancelled()) return cancelled();

  TLOG_INFO(m_target, "✅ {} API Response #{}", m_name, m_number);
  // The preview uses char_preview's default of 50 characters.
  TLOG_INFO(m_target, "📝 Content: \"{}\"", char_preview(content));
  TLOG_INFO(m_target, "🔧 Tool Calls ({}):", tool_calls.size());
  // The formatters escape the names they show: their lines are their own.
  TLOG_INFO(m_target, "{}", logging::Lines{format_tool_calls(tool_calls)});
  TLOG_INFO(m_target, "⏱️  Response time: {}s", elapsed_seconds(m_start));

  provider::LLMResponse out;
  out.content = std::move(content);
  out.tool_calls = std::move(tool_calls);
  // The whole parsed reply is kept alongside the extracted content and tool calls.
  out.raw_response = std::move(reply);
  return out;
}

}  // namespace tandemix::llm
