/*
 * Prepares a tool's JSON Schema for the vendors. Each local "$ref" pointer is inlined from the
 * root schema, and definition containers, "$schema" and "$id" are left out. A few shapes are
 * simplified: a one-element allOf is merged, an anyOf of one type plus null becomes a [T, "null"]
 * type, a missing type is taken from the first typed oneOf branch, and a one-element type list is
 * unwrapped. Preparer walks the tree recursively, descending only through keywords that hold
 * schemas. Its work is bounded by a nesting limit, a per-reference repeat limit on its stack of
 * open references, and a total expansion count.
 */
#include "llm/tool_schema.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/common.hpp"
#include "support/url.hpp"

namespace tandemix::llm {

namespace {

using nlohmann::json;

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Keywords whose value is one schema.
bool holds_schema(std::string_view key) {
  return is_one_of(
      key, {"additionalProperties", "not", "if", "then", "else", "contains", "propertyNames",
            "unevaluatedProperties", "unevaluatedItems", "additionalItems", "items"});
}
// Keywords whose value is a list of schemas.
bool holds_schema_list(std::string_view key) {
  // "items" is also in holds_schema. member picks the branch by the value's JSON kind: an object
  // is one schema, an array is walked as a list of schemas.
  return is_one_of(key, {"anyOf", "oneOf", "allOf", "prefixItems", "items"});
}
// Keywords whose value maps names to schemas.
bool holds_schema_map(std::string_view key) {
  return is_one_of(key, {"properties", "patternProperties", "dependentSchemas"});
}
bool is_dropped(std::string_view key) {
  // resolve reads targets from the original root, not from the output, so leaving these keys out
  // does not stop a "$ref" into "$defs" from resolving.
  return is_one_of(key, {"$defs", "definitions", "$schema", "$id"});
}

// The "#..." fragment as JSON pointer tokens (RFC 6901 inside a URI
// fragment: percent-decoded, then "~1" -> "/" and "~0" -> "~").
std::optional<std::vector<std::string>> pointer_tokens(const std::string& ref) {
  // Only same-document fragments are accepted. An empty ref, or one naming another document such
  // as "other.json#/x", gives nullopt; resolve then fails and the "$ref" is dropped with nothing
  // inlined.
  if (ref.empty() || ref[0] != '#') return std::nullopt;
  std::string decoded = url::percent_decode(std::string_view(ref).substr(1));
  std::vector<std::string> tokens;
  // A bare "#" gives no tokens, which resolve takes as the whole root.
  if (decoded.empty()) return tokens;
  // A named anchor such as "#node" is not a pointer and is refused.
  if (decoded[0] != '/') return std::nullopt;
  size_t at = 1;
  while (true) {
    size_t end = decoded.find('/', at);
    // For "#/$defs/a~1b" the decoded text is "/$defs/a~1b", giving the tokens "$defs" and then
    // "a/b". A trailing slash yields a final empty token.
    std::string token = decoded.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string unescaped;
    for (size_t i = 0; i < token.size(); ++i) {
      // A "~" not followed by 0 or 1 is kept as it stands.
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        unescaped += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        unescaped += token[i];
      }
    }
    tokens.push_back(std::move(unescaped));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return tokens;
}

const json* resolve(const json& root, const std::string& ref) {
  auto tokens = pointer_tokens(ref);
  if (!tokens) return nullptr;
  const json* at = &root;
  for (const auto& token : *tokens) {
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // At most nine digits keeps stoul from throwing or overflowing. Leading zeros are accepted,
      // so "01" reads as index 1.
      if (token.empty() || token.size() > 9 ||
          !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return nullptr;
      }
      size_t index = std::stoul(token);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

class Preparer {
 public:
  explicit Preparer(const json& root) : m_root(root) {}

  // Non-object nodes, such as boolean schemas, come back unchanged. A node past kMaxSchemaNesting
  // becomes the empty schema {}.
  json schema(const json& node, size_t nesting) {
    if (!node.is_object()) return node;
    if (nesting > kMaxSchemaNesting) return json::object();

    json out = json::object();
    // "$ref": the referenced schema first, so the keys beside it win below.
    if (const std::string* ref = find_string(node, "$ref")) {
      if (const json* target = resolve(m_root, *ref); target && target->is_object()) {
        // m_stack holds the references being expanded on the current path, so repeats counts how
        // often this reference is already nested inside itself. A self-referential tree schema is
        // expanded kMaxReferenceRepeats times before cut stops it.
        size_t repeats = static_cast<size_t>(std::count(m_stack.begin(), m_stack.end(), *ref));
        // m_expansions is never decremented, so it caps expansions across the whole schema. This
        // catches wide fan-out that the per-path count misses.
        if (repeats >= kMaxReferenceRepeats || m_expansions >= kMaxReferenceExpansions) {
          out = cut(node, *target);
        } else {
          ++m_expansions;
          m_stack.push_back(*ref);
          // The hop through a reference counts toward the nesting limit, so a chain of references
          // cannot keep expanding without depth growing.
          out = schema(*target, nesting + 1);
          m_stack.pop_back();
        }
      }
    }

    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string& key = it.key();
      if (key == "$ref" || is_dropped(key)) continue;
      out[key] = member(key, it.value(), nesting);
    }

    // Order matters here. The merged allOf branch may bring in an "anyOf" or "type" that the next
    // two steps then read.
    merge_single_all_of(out);
    collapse_nullable_any_of(out);
    type_from_first_one_of(out);
    auto type = out.find("type");
    // type_from_first_one_of can copy a branch's ["string"], which this unwraps to "string".
    if (type != out.end() && type->is_array() && type->size() == 1) {
      json only = type->front();
      *type = std::move(only);
    }
    return out;
  }

 private:
  json member(const std::string& key, const json& value, size_t nesting) {
    // Only values of the expected JSON kind are walked. A "properties" that is not an object
    // passes through as it is.
    if (holds_schema_map(key) && value.is_object()) {
      json map = json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        map[it.key()] = schema(it.value(), nesting + 1);
      }
      return map;
    }
    if (holds_schema_list(key) && value.is_array()) {
      json list = json::array();
      for (const auto& element : value) list.push_back(schema(element, nesting + 1));
      return list;
    }
    if (holds_schema(key) && value.is_object()) return schema(value, nesting + 1);
    if (key == "type" && value.is_array() && value.size() == 1) return value.front();
    return value;
  }

  // The stand-in for a reference expanded too often inside itself.
  static json cut(const json& node, const json& target) {
    // Ends the recursion with an open object schema. It keeps the description written beside the
    // "$ref" first, else the target's own description.
    json out = {{"type", "object"}};
    if (const std::string* text = find_string(node, "description")) {
      out["description"] = *text;
    } else if (const std::string* described = find_string(target, "description")) {
      out["description"] = *described;
    }
    return out;
  }

  static void merge_single_all_of(json& schema) {
    auto all_of = schema.find("allOf");
    // Longer allOf lists are left for the provider. When merging, keys already in the outer schema
    // win over the branch's.
    if (all_of == schema.end() || !all_of->is_array() || all_of->size() != 1 ||
        !all_of->front().is_object()) {
      return;
    }
    json only = std::move(all_of->front());
    schema.erase(all_of);
    for (auto it = only.begin(); it != only.end(); ++it) {
      if (!schema.contains(it.key())) schema[it.key()] = std::move(it.value());
    }
  }

  // No vendor takes "oneOf" inside a tool's parameters, and what is left
  // without it is an empty schema; the first branch's type keeps the
  // parameter usable.
  static void type_from_first_one_of(json& schema) {
    auto one_of = schema.find("oneOf");
    // Nothing happens when a type is already set, and "oneOf" itself stays in the output. Branches
    // without a type, or typed only "null", are skipped; if every branch is, no type is added.
    if (one_of == schema.end() || !one_of->is_array() || schema.contains("type")) return;
    for (const auto& branch : *one_of) {
      const json* type = find_member(branch, "type");
      if (!type || is_text(*type, "null")) continue;
      if (!type->is_string() && !type->is_array()) continue;
      schema["type"] = *type;
      return;
    }
  }

  static bool is_null_schema(const json& schema) {
    // Only exactly {"type": "null"} counts as a null branch. A null branch that also carries a
    // description counts as a real alternative.
    return schema.is_object() && schema.size() == 1 &&
           is_text(schema.value("type", json()), "null");
  }

  static void collapse_nullable_any_of(json& schema) {
    auto any_of = schema.find("anyOf");
    // {"anyOf": [{"type": "string", "maxLength": 5}, {"type": "null"}]} becomes {"maxLength": 5,
    // "type": ["string", "null"]}. Several null branches count the same as one.
    if (any_of == schema.end() || !any_of->is_array() || schema.contains("type")) return;
    const json* only = nullptr;
    size_t nulls = 0;
    for (const auto& alternative : *any_of) {
      if (is_null_schema(alternative)) {
        ++nulls;
      } else if (only) {
        return;  // a real union: left to the provider's rules
      } else {
        only = &alternative;
      }
    }
    // The anyOf stays when there is no non-null alternative, no null one, or the alternative's
    // type is missing, is a list or is "null".
    if (!only || nulls == 0 || !only->is_object()) return;
    const json* type = find_member(*only, "type");
    if (!type || !type->is_string() || is_text(*type, "null")) return;
    json alternative = *only;  // `only` and `type` point into "anyOf"
    json nullable_type = json::array({*type, "null"});
    schema.erase("anyOf");
    for (auto it = alternative.begin(); it != alternative.end(); ++it) {
      if (it.key() == "type") continue;
      if (!schema.contains(it.key())) schema[it.key()] = std::move(it.value());
    }
    schema["type"] = std::move(nullable_type);
  }

  // m_root is the whole input schema that every "$ref" resolves against. It is held by reference
  // and must outlive the Preparer.
  const json& m_root;
  std::vector<std::string> m_stack;
  size_t m_expansions = 0;
};

}  // namespace

json prepare_tool_schema(const json& schema) {
  // The depth check runs before any recursion. An over-deep input yields {"type": "object"}
  // without being walked.
  if (json_deeper_than(schema, kMaxJsonDepth)) return {{"type", "object"}};
  // A fresh Preparer on each call starts its expansion count and reference stack empty for every
  // tool.
  return Preparer(schema).schema(schema, 0);
}

}  // namespace tandemix::llm
