#include "mcp/frames.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tandemix::mcp {

namespace {

// The nesting depth of JSON text, counted outside strings; stops counting
// once the limit is passed.
bool depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

size_t utf8_sequence_length(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(at);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else return 0;
  if (at + need >= text.size()) return 0;
  for (size_t k = 1; k <= need; ++k) {
    unsigned char b = byte(at + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return need + 1;
}

}  // namespace

Result<Json> parse_frame(std::string_view text) {
  if (!depth_within(text, kMaxJsonDepth))
    return fail("Message nested deeper than " + std::to_string(kMaxJsonDepth) + " levels",
                ErrorKind::kInvalidInput);
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return fail("Message is not valid JSON", ErrorKind::kInvalidInput);
  return value;
}

std::string serialize_frame(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string bounded_text(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  size_t at = 0;
  while (at < text.size()) {
    if (out.size() >= max_bytes) {
      out += "…";
      break;
    }
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++at;
      continue;
    }
    size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++at;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

EventStreamReader::EventStreamReader(std::function<void(std::string_view)> on_data,
                                     size_t max_event_bytes)
    : m_on_data(std::move(on_data)), m_max_event_bytes(max_event_bytes) {}

bool EventStreamReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t newline = chunk.find('\n');
    std::string_view piece = chunk.substr(0, newline);
    if (m_line.size() + piece.size() > m_max_event_bytes) return false;
    m_line.append(piece);
    if (newline == std::string_view::npos) return true;
    chunk.remove_prefix(newline + 1);
    if (!line(m_line)) return false;
    m_line.clear();
  }
  return true;
}

void EventStreamReader::finish() {
  if (!m_line.empty()) line(m_line);
  dispatch();
}

bool EventStreamReader::line(std::string& text) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    dispatch();
    return true;
  }
  if (text.front() == ':') return true;  // a comment (keep-alive)
  std::string_view view(text);
  size_t colon = view.find(':');
  std::string_view field = view.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : view.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (m_data.size() + value.size() + 1 > m_max_event_bytes) return false;
    if (m_has_data) m_data += '\n';
    m_data.append(value);
    m_has_data = true;
  } else if (field == "event") {
    m_event.assign(value);
  }
  return true;
}

void EventStreamReader::dispatch() {
  if (m_has_data && (m_event.empty() || m_event == "message")) m_on_data(m_data);
  m_data.clear();
  m_event.clear();
  m_has_data = false;
}

Json sort_keys(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Json out = Json::object();
    for (const auto& key : keys) out[key] = sort_keys(value[key]);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sort_keys(element));
    return out;
  }
  return value;
}

}  // namespace tandemix::mcp
