#include "support/json.hpp"

#include <fmt/format.h>

namespace tandemix {
namespace {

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
    Json* slot = place(Json::array());
    m_stack.push_back(slot);
    return true;
  }
  bool end_array() override {
    m_stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    m_error = ex.what();
    return false;
  }

  const std::string& error() const { return m_error; }

 private:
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
};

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
  if (!ok) return fail(sax.error().empty() ? "invalid JSON" : sax.error(), ErrorKind::kInvalidInput);
  return root;
}

Json normalize_json(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Re-assigning keeps the first position and the last value.
      out[it.key()] = normalize_json(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(normalize_json(element));
    return out;
  }
  return value;
}

Result<std::string> dump_json(const Json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const std::exception& ex) {
    return fail(ex.what(), ErrorKind::kInvalidInput);
  }
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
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
