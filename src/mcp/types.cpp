/*
 * Converts the transport type to and from its database and display texts, turns a tool server's
 * listing items into the plain tool, resource and prompt records without ever failing, and reads
 * the JSON form of a server configuration. The listing conversions share one helper that yields a
 * member's text only when it is really a string, so a wrong type counts as absent. The
 * configuration reader walks the field table of MCPServerConfig: an array fills the fields by
 * position, an object member by member, and absent required fields are reported last.
 */
#include "mcp/types.hpp"

#include "mcp/frames.hpp"

namespace tandemix::mcp {

namespace {

// Gives nothing for a non-object item, a missing key or a non-string value (e.g. {"name": 5}), so
// callers fall back to "" or leave the optional empty.
std::optional<std::string> text_member(const Json& item, const char* key) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<TransportType> transport_type_from_db(std::string_view text) {
  if (text == "stdio") return TransportType::kStdio;
  if (text == "http-streamable") return TransportType::kHttpStreamable;
  return fail("Invalid transport type: " + std::string(text));
}

std::string_view transport_type_db_text(TransportType type) {
  // Any value other than kStdio yields "http-streamable", which transport_type_from_db reads back
  // to the same value.
  return type == TransportType::kStdio ? "stdio" : "http-streamable";
}

std::string_view transport_type_name(TransportType type) {
  return type == TransportType::kStdio ? "Stdio" : "HttpStreamable";
}

MCPTool tool_from_protocol(const Json& item) {
  MCPTool tool;
  tool.name = text_member(item, "name").value_or("");
  tool.description = text_member(item, "description");
  if (item.is_object()) {
    auto schema = item.find("inputSchema");
    // Keys are sorted so stored schemas keep ascending order; a schema that is not an object
    // leaves the default empty object.
    if (schema != item.end() && schema->is_object()) tool.input_schema = sort_keys(*schema);
  }
  return tool;
}

MCPResource resource_from_protocol(const Json& item) {
  MCPResource resource;
  resource.name = text_member(item, "name").value_or("");
  resource.description = text_member(item, "description");
  resource.uri = text_member(item, "uri").value_or("");
  resource.mime_type = text_member(item, "mimeType");
  return resource;
}

MCPPromptArgument prompt_argument_from_protocol(const Json& item) {
  MCPPromptArgument argument;
  argument.name = text_member(item, "name").value_or("");
  argument.description = text_member(item, "description");
  if (item.is_object()) {
    auto required = item.find("required");
    // Only a JSON true counts: "true" as text, or 1, leaves the argument not required.
    argument.required = required != item.end() && required->is_boolean() && required->get<bool>();
  }
  return argument;
}

MCPPrompt prompt_from_protocol(const Json& item) {
  MCPPrompt prompt;
  prompt.name = text_member(item, "name").value_or("");
  prompt.description = text_member(item, "description");
  if (item.is_object()) {
    auto arguments = item.find("arguments");
    // Every element is converted, even a non-object one, which becomes an argument with an empty
    // name.
    if (arguments != item.end() && arguments->is_array())
      for (const auto& argument : *arguments)
        prompt.arguments.push_back(prompt_argument_from_protocol(argument));
  }
  return prompt;
}

}  // namespace tandemix::mcp

namespace tandemix {

using mcp::MCPServerConfig;
using mcp::TransportType;

Result<TransportType> JsonCodec<TransportType>::read(const Json& value) {
  const std::string expected = "one of `Stdio`, `HttpStreamable`";
  auto by_name = [&](const std::string& name) -> Result<TransportType> {
    if (name == "Stdio") return TransportType::kStdio;
    if (name == "HttpStreamable") return TransportType::kHttpStreamable;
    return json_detail::refuse("unknown variant `" + name + "`, expected " + expected);
  };
  // Accepts "Stdio" or a one-member map such as {"Stdio": null}; {"Stdio": 1} fails as no unit
  // variant, and {} or two keys fail the single-key check.
  if (value.is_string()) return by_name(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1)
      return json_detail::refuse("invalid value: map, expected map with a single key");
    auto it = value.begin();
    auto variant = by_name(it.key());
    if (!variant) return variant;
    if (!it.value().is_null())
      return json_detail::refuse(json_detail::invalid_type(it.value(), "unit variant"));
    return variant;
  }
  return json_detail::refuse(json_detail::invalid_type(value, "string or map"));
}

Result<MCPServerConfig> JsonCodec<MCPServerConfig>::read(const Json& value) {
  const auto fields = json_fields(static_cast<const MCPServerConfig*>(nullptr));
  constexpr size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  MCPServerConfig config;
  std::optional<Error> error;
  if (value.is_array()) {
    if (value.size() != count)
      return json_detail::refuse(json_detail::invalid_length(
          value.size(), "struct MCPServerConfig with " + std::to_string(count) + " elements"));
    size_t index = 0;
    // The && fold stops at the first field whose read fails, leaving `error` set and the later
    // elements unread.
    std::apply(
        [&](const auto&... field) {
          (void)(json_detail::read_field_value(value[index++], field, config, error) && ...);
        },
        fields);
    if (error) return fail(std::move(*error));
    return config;
  }
  if (!value.is_object())
    return json_detail::refuse(json_detail::invalid_type(value, "struct MCPServerConfig"));

  // Members in ascending key order; of a repeated key the last one counts.
  std::map<std::string, const Json*> members;
  for (auto it = value.begin(); it != value.end(); ++it) members[it.key()] = &it.value();
  for (const auto& entry : members) {
    // Plain names, not a structured binding: clang 14 cannot capture those.
    const std::string& key = entry.first;
    const Json* member = entry.second;
    std::apply(
        [&](const auto&... field) {
          (void)((field.name != key ||
                  json_detail::read_field_value(*member, field, config, error)) &&
                 ...);
        },
        fields);
    if (error) return fail(std::move(*error));
  }
  // A member that is not optional must be there.
  std::apply(
      [&](const auto&... field) {
        (void)(([&] {
                 using Member = typename std::decay_t<decltype(field)>::member_type;
                 // An optional field passes whether present or not; an object lacking "name" fails
                 // with "missing field `name`".
                 if (is_optional<Member>::value || members.count(std::string(field.name)))
                   return true;
                 error = Error("missing field `" + std::string(field.name) + "`",
                               ErrorKind::kInvalidInput);
                 return false;
               }()) &&
               ...);
      },
      fields);
  // Only the first absent required field in table order is reported, since the fold stops there.
  if (error) return fail(std::move(*error));
  return config;
}

}  // namespace tandemix
