#include "mcp/types.hpp"

#include "mcp/frames.hpp"

namespace tandemix::mcp {

namespace {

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

namespace {

template <class T>
Result<void> read_into(const Json& value, T& out) {
  auto item = JsonCodec<T>::read(value);
  if (!item) return tl::unexpected(std::move(item).error());
  out = std::move(*item);
  return {};
}

}  // namespace

Result<MCPServerConfig> JsonCodec<MCPServerConfig>::read(const Json& value) {
  MCPServerConfig config;
  if (value.is_array()) {
    if (value.size() != 8)
      return json_detail::refuse(
          json_detail::invalid_length(value.size(), "struct MCPServerConfig with 8 elements"));
    Result<void> step;
    if (!(step = read_into(value[0], config.name)) ||
        !(step = read_into(value[1], config.transport_type)) ||
        !(step = read_into(value[2], config.command)) ||
        !(step = read_into(value[3], config.args)) || !(step = read_into(value[4], config.env)) ||
        !(step = read_into(value[5], config.working_dir)) ||
        !(step = read_into(value[6], config.url)) || !(step = read_into(value[7], config.headers)))
      return tl::unexpected(std::move(step).error());
    return config;
  }
  if (!value.is_object())
    return json_detail::refuse(json_detail::invalid_type(value, "struct MCPServerConfig"));

  // Members in ascending key order; of a repeated key the last one counts.
  std::map<std::string, const Json*> members;
  for (auto it = value.begin(); it != value.end(); ++it) members[it.key()] = &it.value();
  bool has_name = false, has_transport = false, has_args = false, has_env = false,
       has_headers = false;
  for (const auto& [key, member] : members) {
    Result<void> step;
    if (key == "name") {
      step = read_into(*member, config.name), has_name = true;
    } else if (key == "transport_type") {
      step = read_into(*member, config.transport_type), has_transport = true;
    } else if (key == "command") {
      step = read_into(*member, config.command);
    } else if (key == "args") {
      step = read_into(*member, config.args), has_args = true;
    } else if (key == "env") {
      step = read_into(*member, config.env), has_env = true;
    } else if (key == "working_dir") {
      step = read_into(*member, config.working_dir);
    } else if (key == "url") {
      step = read_into(*member, config.url);
    } else if (key == "headers") {
      step = read_into(*member, config.headers), has_headers = true;
    }
    if (!step) return tl::unexpected(std::move(step).error());
  }
  if (!has_name) return json_detail::refuse("missing field `name`");
  if (!has_transport) return json_detail::refuse("missing field `transport_type`");
  if (!has_args) return json_detail::refuse("missing field `args`");
  if (!has_env) return json_detail::refuse("missing field `env`");
  if (!has_headers) return json_detail::refuse("missing field `headers`");
  return config;
}

}  // namespace tandemix
