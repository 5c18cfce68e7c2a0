#pragma once
// Typed JSON: the record codecs and the enumerations' wire names, on top of
// the parser and writers of support/json_parse.hpp. Typed values are read with
// JsonCodec<T>::read, which fails with the reason text (kind kInvalidInput:
// the outside sent a shape we refuse), and written with JsonCodec<T>::write.
//
// Records declare their fields once, with a free function found by ADL:
//   inline auto json_fields(const Desk*) {
//     return std::make_tuple(json_field("id", &Desk::id), ...);
//   }
// Optional members (std::optional) may be absent or null and are written as
// null when empty. A member written in a form other than its type's own is
// declared with json_field_as<Codec>(...), Codec having the static read and
// write. Records read from an object or from an array of their field values
// in declared order (fields declared with json_added_field may be missing
// from the array, all of them together); unknown keys are skipped.
//
// Enumerations declare their wire names:
//   inline auto json_enum_names(const Kind*) {
//     return std::array{std::pair{Kind::kA, std::string_view("a")}, ...};
//   }
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json_parse.hpp"
#include "support/result.hpp"

namespace tandemix {

template <class T, class Enable = void>
struct JsonCodec;

template <class T>
Result<T> read_json(const Json& value) {
  return JsonCodec<T>::read(value);
}
template <class T>
Json write_json(const T& value) {
  return JsonCodec<T>::write(value);
}

// ----- field declarations -----

template <class Owner, class Member, class Codec = JsonCodec<Member>>
struct JsonField {
  using codec = Codec;
  using member_type = Member;
  std::string_view name;
  Member Owner::*member;
  // Added after the record's array form was first read: an array without
  // the added fields (one value short per added field) is read too, those
  // fields left empty.
  bool added = false;
};
template <class Owner, class Member>
constexpr JsonField<Owner, Member> json_field(std::string_view name, Member Owner::*member) {
  return {name, member};
}
template <class Codec, class Owner, class Member>
constexpr JsonField<Owner, Member, Codec> json_field_as(std::string_view name,
                                                        Member Owner::*member) {
  return {name, member};
}

template <class T>
concept JsonRecord = requires {
  json_fields(static_cast<const T*>(nullptr));
};
template <class T>
concept JsonEnum = std::is_enum_v<T> && requires {
  json_enum_names(static_cast<const T*>(nullptr));
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Owner, class Member>
constexpr JsonField<Owner, Member> json_added_field(std::string_view name, Member Owner::*member) {
  static_assert(is_optional<Member>::value, "an added field may be left out: optional only");
  return {name, member, true};
}

namespace json_detail {
// The unqualified name of T without template arguments ("ChatMessageItem"),
// as the compiler spells it: records name themselves in reader messages.
template <class T>
constexpr std::string_view type_name() {
  std::string_view text = __PRETTY_FUNCTION__;  // "... [with T = ns::Name<...>; ...]"
  constexpr std::string_view marker = "T = ";
  text.remove_prefix(text.find(marker) + marker.size());
  text = text.substr(0, text.find_first_of(";]"));
  text = text.substr(0, text.find('<'));
  if (auto colons = text.rfind("::"); colons != std::string_view::npos)
    text.remove_prefix(colons + 2);
  return text;
}
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_length(size_t got, std::string_view expected);
// A reader's failure: the reason as is, kind kInvalidInput.
inline tl::unexpected<Error> refuse(std::string reason) {
  return fail(std::move(reason), ErrorKind::kInvalidInput);
}
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "u8";
  else
    return "integer";
}
}  // namespace json_detail

// ----- scalars -----

template <>
struct JsonCodec<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return json_detail::refuse(json_detail::invalid_type(v, "a string"));
    return v.get<std::string>();
  }
  static Json write(const std::string& v) { return v; }
};

template <>
struct JsonCodec<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return json_detail::refuse(json_detail::invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
  static Json write(bool v) { return v; }
};

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> read(const Json& v) {
    constexpr auto name = json_detail::int_name<T>();
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return json_detail::refuse("invalid value: integer `" + std::to_string(u) + "`, expected " +
                                   std::string(name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0)
          return json_detail::refuse("invalid value: integer `" + std::to_string(i) +
                                     "`, expected " + std::string(name));
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return json_detail::refuse("invalid value: integer `" + std::to_string(i) +
                                     "`, expected " + std::string(name));
      }
      return static_cast<T>(i);
    }
    return json_detail::refuse(json_detail::invalid_type(v, name));
  }
  static Json write(T v) { return v; }
};

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Result<T> read(const Json& v) {
    if (!v.is_number())
      return json_detail::refuse(
          json_detail::invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
    return static_cast<T>(v.get<double>());
  }
  static Json write(T v) { return v; }
};

// Any JSON value, null included; duplicate keys collapse (last wins).
template <>
struct JsonCodec<Json> {
  static Result<Json> read(const Json& v) { return normalize_json(v); }
  static Json write(const Json& v) { return v; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = JsonCodec<T>::read(v);
    if (!inner) return tl::unexpected(std::move(inner).error());
    return std::optional<T>(std::move(*inner));
  }
  static Json write(const std::optional<T>& v) {
    return v ? JsonCodec<T>::write(*v) : Json(nullptr);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return json_detail::refuse(json_detail::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = JsonCodec<T>::read(element);
      if (!item) return tl::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(JsonCodec<T>::write(item));
    return out;
  }
};

// Maps keyed by text; a key given twice keeps its last value.
template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return json_detail::refuse(json_detail::invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto item = JsonCodec<T>::read(it.value());
      if (!item) return tl::unexpected(std::move(item).error());
      out.insert_or_assign(it.key(), std::move(*item));
    }
    return out;
  }
  static Json write(const std::map<std::string, T>& v) {
    Json out = Json::object();
    for (const auto& [key, item] : v) out[key] = JsonCodec<T>::write(item);
    return out;
  }
};

// ----- enumerations -----

template <JsonEnum T>
struct JsonCodec<T> {
  static Result<T> read(const Json& v) {
    const auto names = json_enum_names(static_cast<const T*>(nullptr));
    if (!v.is_string())
      return json_detail::refuse(json_detail::invalid_type(v, "a string variant"));
    const auto& text = v.get_ref<const std::string&>();
    for (const auto& [value, name] : names)
      if (name == text) return value;
    std::string expected;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += "`" + std::string(names[i].second) + "`";
    }
    return json_detail::refuse("unknown variant `" + text + "`, expected one of " + expected);
  }
  static Json write(T v) { return std::string(name_of(v)); }
  static std::string_view name_of(T v) {
    for (const auto& [value, name] : json_enum_names(static_cast<const T*>(nullptr)))
      if (value == v) return name;
    return {};
  }
};

template <JsonEnum T>
std::string_view enum_name(T v) {
  return JsonCodec<T>::name_of(v);
}

// ----- records -----

namespace json_detail {
// Reads one field's value into its member of `out`; false with the reader's
// error when it does not read.
template <class Field, class T>
bool read_field_value(const Json& value, const Field& field, T& out, std::optional<Error>& error) {
  auto item = Field::codec::read(value);
  if (!item) {
    error = std::move(item).error();
    return false;
  }
  out.*(field.member) = std::move(*item);
  return true;
}
}  // namespace json_detail

// Reader messages name the record as "struct Name".
template <JsonRecord T>
struct JsonCodec<T> {
  static Result<T> read(const Json& v) {
    const auto fields = json_fields(static_cast<const T*>(nullptr));
    constexpr size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
    const std::string name = "struct " + std::string(json_detail::type_name<T>());
    T out{};
    std::optional<Error> error;
    if (v.is_object()) {
      // A key named by the record and given twice is refused.
      std::apply(
          [&](const auto&... field) { (void)((read_object_field(v, field, out, error)) && ...); },
          fields);
    } else if (v.is_array()) {
      const size_t added = std::apply(
          [](const auto&... field) { return (size_t{0} + ... + (field.added ? 1 : 0)); }, fields);
      const bool without_added = added > 0 && v.size() == count - added;
      if (v.size() != count && !without_added)
        return json_detail::refuse(json_detail::invalid_length(
            v.size(), name + " with " +
                          (added > 0 ? std::to_string(count - added) + " or " : std::string()) +
                          std::to_string(count) + " elements"));
      size_t index = 0;
      std::apply(
          [&](const auto&... field) {
            (void)(((without_added && field.added) ||
                    read_array_field(v[index++], field, out, error)) &&
                   ...);
          },
          fields);
    } else {
      return json_detail::refuse(json_detail::invalid_type(v, name));
    }
    if (error) return fail(std::move(*error));
    return out;
  }

  static Json write(const T& value) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... field) {
          ((out[std::string(field.name)] =
                std::decay_t<decltype(field)>::codec::write(value.*(field.member))),
           ...);
        },
        json_fields(static_cast<const T*>(nullptr)));
    return out;
  }

 private:
  template <class Field>
  static bool read_object_field(const Json& object, const Field& field, T& out,
                                std::optional<Error>& error) {
    using Member = std::decay_t<decltype(out.*(field.member))>;
    const Json* found = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (it.key() != field.name) continue;
      if (found) {
        error =
            Error("duplicate field `" + std::string(field.name) + "`", ErrorKind::kInvalidInput);
        return false;
      }
      found = &it.value();
    }
    if (!found) {
      if constexpr (is_optional<Member>::value) return true;
      error = Error("missing field `" + std::string(field.name) + "`", ErrorKind::kInvalidInput);
      return false;
    }
    return json_detail::read_field_value(*found, field, out, error);
  }

  template <class Field>
  static bool read_array_field(const Json& element, const Field& field, T& out,
                               std::optional<Error>& error) {
    return json_detail::read_field_value(element, field, out, error);
  }
};

// ----- shapes -----

// The records a JSON type carries, for checks that compare them with another
// side's declarations (the page contract): the record's name and its keys in
// declared order, each with the shape of what it holds and whether it may be
// null (or absent, when read); an enumeration's wire names. Optional values,
// sequences and maps carry their element's shape; a codec of its own states
// its record's shape with a static shape(); scalars and free JSON carry none
// (empty record, no names).
struct JsonShape;
using JsonShapeOf = JsonShape (*)();
struct JsonShapeField {
  std::string_view name;
  JsonShapeOf shape = nullptr;
  bool optional = false;
};
struct JsonShape {
  std::string_view record;
  std::vector<JsonShapeField> fields;
  std::vector<std::string_view> names;  // an enumeration's values
};

template <class T>
JsonShape json_shape();

namespace json_detail {
template <class T>
struct shape_element {
  using type = void;
};
template <class T>
struct shape_element<std::optional<T>> {
  using type = T;
};
template <class T>
struct shape_element<std::vector<T>> {
  using type = T;
};
template <class T>
struct shape_element<std::map<std::string, T>> {
  using type = T;
};

// A field written in another form than its member's own (json_field_as)
// carries no shape: its member type says nothing about the wire.
template <class Field>
constexpr JsonShapeOf field_shape() {
  using Member = typename Field::member_type;
  if constexpr (std::is_same_v<typename Field::codec, JsonCodec<Member>>)
    return &json_shape<Member>;
  else
    return nullptr;
}
template <class Field>
constexpr bool field_optional() {
  return is_optional<typename Field::member_type>::value;
}
}  // namespace json_detail

template <class T>
JsonShape json_shape() {
  using Element = typename json_detail::shape_element<T>::type;
  if constexpr (!std::is_void_v<Element>) {
    return json_shape<Element>();
  } else if constexpr (requires { JsonCodec<T>::shape(); }) {
    return JsonCodec<T>::shape();
  } else if constexpr (JsonRecord<T>) {
    JsonShape shape{json_detail::type_name<T>(), {}, {}};
    std::apply(
        [&](const auto&... field) {
          (shape.fields.push_back({field.name,
                                   json_detail::field_shape<std::decay_t<decltype(field)>>(),
                                   json_detail::field_optional<std::decay_t<decltype(field)>>()}),
           ...);
        },
        json_fields(static_cast<const T*>(nullptr)));
    return shape;
  } else if constexpr (JsonEnum<T>) {
    JsonShape shape;
    for (const auto& [value, name] : json_enum_names(static_cast<const T*>(nullptr)))
      shape.names.push_back(name);
    return shape;
  } else {
    return {};
  }
}

}  // namespace tandemix
