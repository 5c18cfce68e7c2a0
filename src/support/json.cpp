#include "support/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "support/utf8.hpp"

namespace tandemix {
namespace {

std::string too_deep_text() {
  return fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth);
}

// Builds an ordered document without collapsing duplicate keys: the object
// storage is a vector of pairs, and we append to it directly.
class KeepDuplicatesSax : public nlohmann::json_sax<Json> {
 public:
  explicit KeepDuplicatesSax(Json& root) : m_root(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    if (!enter()) return false;
    Json* slot = place(Json::object());
    m_stack.push_back(slot);
    return true;
  }
  bool key(string_t& k) override {
    m_key = std::move(k);
    return true;
  }
  bool end_object() override {
    m_stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    Json* slot = place(Json::array());
    m_stack.push_back(slot);
    return true;
  }
  bool end_array() override {
    m_stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    m_error = ex.what();
    return false;
  }

  const std::string& error() const { return m_error; }
  bool too_deep() const { return m_too_deep; }

 private:
  // Refuses the container that would go past the nesting limit; the parser
  // stops at once, so nothing deeper is ever built.
  bool enter() {
    if (m_stack.size() < kMaxJsonDepth) return true;
    m_error = too_deep_text();
    m_too_deep = true;
    return false;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  Json* place(Json value) {
    if (m_stack.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    Json* parent = m_stack.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    auto* object = parent->get_ptr<Json::object_t*>();
    auto& storage = static_cast<std::vector<std::pair<const std::string, Json>>&>(*object);
    storage.emplace_back(std::move(m_key), std::move(value));
    return &storage.back().second;
  }

  Json& m_root;
  std::vector<Json*> m_stack;
  std::string m_key;
  std::string m_error;
  bool m_too_deep = false;
};

// The library's own document builder for free values (a repeated key keeps
// its last value), with the same nesting limit. The parser calls its SAX by
// name, not virtually. For the ordered form a repeated key keeps its first
// place.
template <class BasicJson>
class DepthLimitedDomSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<BasicJson>;
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  explicit DepthLimitedDomSax(BasicJson& root) : m_dom(root, false) {}

  bool null() { return m_dom.null(); }
  bool boolean(bool v) { return m_dom.boolean(v); }
  bool number_integer(number_integer_t v) { return m_dom.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return m_dom.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return m_dom.number_float(v, s); }
  bool string(string_t& v) { return m_dom.string(v); }
  bool binary(binary_t& v) { return m_dom.binary(v); }
  bool start_object(std::size_t n) { return enter() && m_dom.start_object(n); }
  bool key(string_t& k) { return m_dom.key(k); }
  bool end_object() {
    --m_depth;
    return m_dom.end_object();
  }
  bool start_array(std::size_t n) { return enter() && m_dom.start_array(n); }
  bool end_array() {
    --m_depth;
    return m_dom.end_array();
  }
  // The library's text quotes the input near the fault, and free values
  // (response bodies) may hold keys: only the offset is kept.
  // A number beyond a double's range ("1e400") is well-formed text the
  // library still refuses (out_of_range 406); it gets its own text.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (ex.id == 406) {
      m_error = "number out of range";
    } else {
      m_error = fmt::format("at byte {}", position);
      m_at_byte = position;
    }
    return false;
  }

  const std::string& error() const { return m_error; }
  std::optional<std::size_t> at_byte() const { return m_at_byte; }
  bool too_deep() const { return m_too_deep; }

 private:
  bool enter() {
    if (m_depth >= kMaxJsonDepth) {
      m_error = too_deep_text();
      m_too_deep = true;
      return false;
    }
    ++m_depth;
    return true;
  }

  Dom m_dom;
  std::size_t m_depth = 0;
  std::string m_error;
  std::optional<std::size_t> m_at_byte;
  bool m_too_deep = false;
};

template <class BasicJson>
Result<BasicJson, FreeJsonFailure> parse_free(std::string_view text) {
  auto refuse = [](std::string message, ErrorKind kind,
                   std::optional<std::size_t> at_byte = std::nullopt) {
    return tl::unexpected(FreeJsonFailure{Error(std::move(message), kind), at_byte});
  };
  BasicJson root;
  DepthLimitedDomSax<BasicJson> sax(root);
  bool ok = false;
  try {
    ok = BasicJson::sax_parse(text.begin(), text.end(), &sax);
  } catch (const nlohmann::json::exception&) {
    return refuse("invalid JSON", ErrorKind::kInvalidInput);
  }
  if (!ok) {
    if (sax.too_deep()) return refuse(sax.error(), ErrorKind::kTooLarge);
    return refuse(sax.error().empty() ? "invalid JSON" : sax.error(), ErrorKind::kInvalidInput,
                  sax.at_byte());
  }
  return root;
}

template <class T>
Result<T> plain(Result<T, FreeJsonFailure>&& parsed) {
  if (!parsed) return fail(std::move(parsed.error().error));
  return std::move(*parsed);
}

// A fresh empty container of the same kind, or a copy of a scalar.
Json shell_of(const Json& value) {
  if (value.is_object()) return Json::object();
  if (value.is_array()) return Json::array();
  return value;
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  Json root;
  KeepDuplicatesSax sax(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& ex) {
    return fail(ex.what(), ErrorKind::kInvalidInput);
  }
  if (!ok) {
    if (sax.too_deep()) return fail(sax.error(), ErrorKind::kTooLarge);
    return fail(sax.error().empty() ? "invalid JSON" : sax.error(), ErrorKind::kInvalidInput);
  }
  return root;
}

Result<nlohmann::json> parse_free_json(std::string_view text) {
  return plain(parse_free<nlohmann::json>(text));
}

Result<nlohmann::json, FreeJsonFailure> parse_free_json_detailed(std::string_view text) {
  return parse_free<nlohmann::json>(text);
}

Result<Json> parse_free_json_ordered(std::string_view text) {
  return plain(parse_free<Json>(text));
}

Json normalize_json(const Json& value, KeyOrder order) {
  // Iterative, depth first, with an explicit stack: the value may come from
  // anywhere, and one native frame per level would let a deep value end the
  // process. A frame's `out` stays valid while it is on the stack, because
  // only the top frame's container grows.
  struct Frame {
    const Json* in;
    Json* out;
    std::vector<std::pair<std::string_view, const Json*>> members;  // objects: in output order
    std::size_t next = 0;
  };
  auto open = [order](const Json* in, Json* out) {
    Frame frame{in, out, {}, 0};
    if (!in->is_object()) return frame;
    auto& members = frame.members;
    if (order == KeyOrder::kSorted) {
      for (auto it = in->begin(); it != in->end(); ++it)
        members.emplace_back(it.key(), &it.value());
      // Stable, so a repeated key's values stay in order and the last is kept.
      // std::string_view compares as unsigned bytes, the order wanted.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::size_t kept = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (kept > 0 && members[kept - 1].first == members[i].first)
          members[kept - 1] = members[i];
        else
          members[kept++] = members[i];
      }
      members.resize(kept);
    } else {
      // Each key where it first appeared, with its last value.
      std::unordered_map<std::string_view, std::size_t> seen;
      for (auto it = in->begin(); it != in->end(); ++it) {
        auto [at, fresh] = seen.try_emplace(it.key(), members.size());
        if (fresh)
          members.emplace_back(it.key(), &it.value());
        else
          members[at->second].second = &it.value();
      }
    }
    return frame;
  };

  Json root = shell_of(value);
  if (!value.is_structured()) return root;
  std::vector<Frame> stack;
  stack.push_back(open(&value, &root));
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Json* child = nullptr;
    Json* slot = nullptr;
    if (top.in->is_array()) {
      if (top.next == top.in->size()) {
        stack.pop_back();
        continue;
      }
      child = &(*top.in)[top.next++];
      top.out->push_back(shell_of(*child));
      slot = &top.out->back();
    } else {
      if (top.next == top.members.size()) {
        stack.pop_back();
        continue;
      }
      const auto& [key, member] = top.members[top.next++];
      child = member;
      // Keys are unique by now: append to the storage directly instead of a
      // linear search per key.
      auto& storage = static_cast<std::vector<std::pair<const std::string, Json>>&>(
          *top.out->get_ptr<Json::object_t*>());
      storage.emplace_back(std::string(key), shell_of(*child));
      slot = &storage.back().second;
    }
    if (child->is_structured() && !child->empty()) stack.push_back(open(child, slot));
  }
  return root;
}

Result<std::string> dump_json(const Json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const std::exception& ex) {
    return fail(ex.what(), ErrorKind::kInvalidInput);
  }
}

std::string dump_json_lossy(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // A run of plain ASCII goes in one append.
    const auto* run = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++p;
      continue;
    }
    // A multi-byte sequence, checked as well-formed UTF-8 (no overlong
    // forms, no surrogates, nothing above U+10FFFF).
    const size_t length = utf8_sequence_at(
        text, static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(text.data())));
    if (length == 0) return false;
    out.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  out.push_back('"');
  return true;
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace json_detail {
std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}
std::string invalid_length(size_t got, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", got, expected);
}
}  // namespace json_detail

}  // namespace tandemix
