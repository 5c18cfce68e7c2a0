#pragma once
// Message framing helpers shared by the transports: bounded parsing of one
// message from a server, serialising one message, and making outside text
// safe for a log line. Pure functions; callable from any thread.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_parse.hpp"
#include "support/result.hpp"

namespace tandemix::mcp {

// One message: the text must be one JSON value no deeper than kMaxJsonDepth.
// Of a repeated key the last one counts. The error never quotes the text.
Result<Json> parse_frame(std::string_view text);

// Reads a server-sent event stream as it arrives (chunks cut anywhere) and
// hands the data of every complete "message" event (or one without a type)
// on. A line or an event's data longer than `max_event_bytes` stops the
// stream. One reader per response; not thread-safe.
class EventStreamReader {
 public:
  EventStreamReader(std::function<void(std::string_view)> on_data, size_t max_event_bytes);

  // False when an event grows past the limit (the stream must end).
  bool feed(std::string_view chunk);
  // The stream ended: a last line without its newline and a last event
  // without its blank line still count.
  void finish();

  // The last "id" field seen ("" before any), from which a dropped stream
  // can be resumed, and the last "retry" field in milliseconds.
  const std::string& last_event_id() const { return m_last_event_id; }
  std::optional<std::chrono::milliseconds> retry() const { return m_retry; }

 private:
  bool line(std::string& text);
  void dispatch();

  std::function<void(std::string_view)> m_on_data;
  size_t m_max_event_bytes;
  std::string m_line;
  std::string m_data;
  std::string m_event;
  bool m_has_data = false;
  std::string m_last_event_id;
  std::optional<std::chrono::milliseconds> m_retry;
};

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown.
std::string serialize_frame(const Json& message);

// Outside text for a log line or an error: cut at `max_bytes` of the text
// (at a character boundary) with "…" appended, then escaped by log_safe().
std::string bounded_text(std::string_view text, size_t max_bytes);

// The same JSON value with every object's members in ascending key order
// (free JSON values are held that way); of a repeated key the last counts.
// Iterative, so any depth is safe.
Json sort_keys(const Json& value);

}  // namespace tandemix::mcp
