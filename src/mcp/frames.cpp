/*
 * Converts protocol messages between text and JSON and prepares server text for logs. parse_frame
 * and serialize_frame handle single messages. bounded_text cuts text to a byte limit at a UTF-8
 * boundary and escapes it, and SecretMask first replaces known secret values with "***" before
 * that cut. EventStreamReader takes an event stream in chunks of any size, splits it into lines
 * and events, and hands the data of each message event to a callback.
 */
#include "mcp/frames.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/log_text.hpp"
#include "support/utf8.hpp"

namespace tandemix::mcp {

Result<Json> parse_frame(std::string_view text) {
  auto value = parse_free_json_ordered(text);
  if (value) return value;
  // A depth overflow, which the parser reports as kTooLarge, becomes invalid input with its own
  // message; every other parse error gets the generic one.
  if (value.error().kind() == ErrorKind::kTooLarge)
    return fail(fmt::format("Message nested deeper than {} levels", kMaxJsonDepth),
                ErrorKind::kInvalidInput);
  return fail("Message is not valid JSON", ErrorKind::kInvalidInput);
}

std::string serialize_frame(const Json& message) {
  // Compact output (indent -1) with non-ASCII kept as is; invalid UTF-8 in strings is replaced
  // instead of throwing.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string bounded_text(std::string_view text, size_t max_bytes) {
  // Cut at a character boundary of the raw text, then escape.
  size_t cut = 0;
  while (cut < text.size() && cut < max_bytes) {
    const size_t length = utf8_sequence_at(text, cut);
    // Steps by the length utf8_sequence_at reports, or by one byte when it reports zero. A
    // sequence that starts before max_bytes is kept whole, so the cut can pass max_bytes.
    cut += length == 0 ? 1 : length;
  }
  std::string out = log_safe(text.substr(0, cut));
  // The ellipsis marks only text that was actually dropped.
  if (cut < text.size()) out += "…";
  return out;
}

namespace {

constexpr size_t kMaskedAnywhere = 8;
constexpr size_t kMaskedAsWord = 4;
constexpr std::string_view kMask = "***";

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

SecretMask::SecretMask(std::vector<std::string> values) {
  // Values shorter than four bytes are dropped and never masked.
  std::erase_if(values, [](const std::string& value) { return value.size() < kMaskedAsWord; });
  // Longest first, so a value that contains a shorter one is masked whole.
  std::sort(values.begin(), values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  m_longest = values.empty() ? 0 : values.front().size();
  m_values = std::move(values);
}

std::string SecretMask::bounded(std::string_view text, size_t max_bytes) const {
  if (m_values.empty()) return bounded_text(text, max_bytes);
  // Masked up to a few bytes past the cut (a character may straddle it);
  // values are matched against the whole text, so one that starts before the
  // cut is masked whole.
  std::string masked;
  size_t at = 0;
  while (at < text.size() && masked.size() < max_bytes + 4) {
    bool replaced = false;
    for (const std::string& value : m_values) {
      if (text.compare(at, value.size(), value) != 0) continue;
      const size_t end = at + value.size();
      // Values under eight bytes are masked only when no ASCII letter or digit touches either end.
      // With "abcd", "x abcd." is masked but "abcde" is not; values of eight bytes or more are
      // masked anywhere.
      if (value.size() < kMaskedAnywhere && ((at > 0 && is_word_byte(text[at - 1])) ||
                                             (end < text.size() && is_word_byte(text[end]))))
        continue;
      masked += kMask;
      at = end;
      replaced = true;
      break;
    }
    if (!replaced) masked += text[at++];
  }
  return bounded_text(masked, max_bytes);
}

EventStreamReader::EventStreamReader(std::function<void(std::string_view)> on_data,
                                     size_t max_event_bytes)
    : m_on_data(std::move(on_data)), m_max_event_bytes(max_event_bytes) {}

bool EventStreamReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t newline = chunk.find('\n');
    std::string_view piece = chunk.substr(0, newline);
    // The pending part of the line from earlier chunks counts toward the limit; going over it
    // makes feed return false.
    if (m_line.size() + piece.size() > m_max_event_bytes) return false;
    m_line.append(piece);
    // Without a newline, the rest waits in m_line for the next chunk.
    if (newline == std::string_view::npos) return true;
    chunk.remove_prefix(newline + 1);
    // A rejected line, one whose data would exceed the limit, stops feed with false.
    if (!line(m_line)) return false;
    m_line.clear();
  }
  return true;
}

void EventStreamReader::finish() {
  // An unterminated last line is still processed, and pending data is delivered even without a
  // closing blank line.
  if (!m_line.empty()) line(m_line);
  dispatch();
}

bool EventStreamReader::line(std::string& text) {
  // Strips the CR of a CRLF ending; a lone CR does not end a line here.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    dispatch();
    return true;
  }
  if (text.front() == ':') return true;  // a comment (keep-alive)
  std::string_view view(text);
  size_t colon = view.find(':');
  std::string_view field = view.substr(0, colon);
  // A line without a colon is a field name with an empty value.
  std::string_view value = colon == std::string_view::npos ? "" : view.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // The +1 counts the newline that joins data lines. With a limit of 10, "abcd" then "efghi"
    // gives 5, then 4+5+1=10, which passes and yields "abcd\nefghi".
    if (m_data.size() + value.size() + 1 > m_max_event_bytes) return false;
    if (m_has_data) m_data += '\n';
    m_data.append(value);
    m_has_data = true;
  } else if (field == "event") {
    m_event.assign(value);
  } else if (field == "id") {
    // An id holding NUL is ignored, as the event-stream format says.
    if (value.find('\0') == std::string_view::npos) m_last_event_id.assign(value);
  } else if (field == "retry") {
    // At most nine digits, so stol cannot overflow; any other value is ignored.
    if (!value.empty() && value.size() <= 9 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      m_retry = std::chrono::milliseconds(std::stol(std::string(value)));
  }
  return true;
}

void EventStreamReader::dispatch() {
  // Only untyped or "message" events reach the callback, including ones whose data is empty. The
  // data of any other event type is dropped, and the state is reset either way.
  if (m_has_data && (m_event.empty() || m_event == "message")) m_on_data(m_data);
  m_data.clear();
  m_event.clear();
  m_has_data = false;
}

Json sort_keys(const Json& value) { return normalize_json(value, KeyOrder::kSorted); }

}  // namespace tandemix::mcp
