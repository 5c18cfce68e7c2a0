#pragma once
// The plain records of the tool-server subsystem: how a server is started or
// reached, a stored server as the interface sees it, what a connected server
// offers, the registry's per-server states and the status-event payload.
//
// Values without behaviour; copied member by member wherever a holder hands
// one out. JSON keys are the system's own (snake_case for the registry
// records, camelCase for `MCPServer`, "inputSchema"/"mimeType" inside the
// capability records). The server id is a number in `MCPServer` and text in
// the registry records and the status event (models/server_id.hpp). Free JSON
// values held here (input schemas, tool results) keep their object members
// in ascending key order.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/failure_facts.hpp"
#include "models/server_id.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::mcp {

// ----- launch settings -----

enum class TransportType { kStdio, kHttpStreamable };

// "stdio" / "http-streamable" (exact); anything else fails with
// "Invalid transport type: {text}".
Result<TransportType> transport_type_from_db(std::string_view text);
std::string_view transport_type_db_text(TransportType type);
// "Stdio" / "HttpStreamable".
std::string_view transport_type_name(TransportType type);

struct MCPServerConfig {
  std::string name;
  TransportType transport_type = TransportType::kStdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> working_dir;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  // Not part of the JSON form: the names of `headers` whose values came from
  // the credential vault. Such a header is only sent over https or to a
  // loopback address.
  std::vector<std::string> secret_header_names;
};
// The JSON form's members in order; the optional ones may be missing.
inline auto json_fields(const MCPServerConfig*) {
  return std::make_tuple(
      json_field("name", &MCPServerConfig::name),
      json_field("transport_type", &MCPServerConfig::transport_type),
      json_field("command", &MCPServerConfig::command), json_field("args", &MCPServerConfig::args),
      json_field("env", &MCPServerConfig::env),
      json_field("working_dir", &MCPServerConfig::working_dir),
      json_field("url", &MCPServerConfig::url), json_field("headers", &MCPServerConfig::headers));
}

// A stored server (a row of `mcp_servers`) as the interface receives it.
struct MCPServer {
  ServerId id;
  std::string desk_id;
  std::string name;
  std::string transport_type;  // database text, as stored
  bool is_active = true;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> working_dir;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
};

// ----- what a server offers -----

struct MCPTool {
  std::string name;
  std::optional<std::string> description;
  Json input_schema = Json::object();
};

struct MCPResource {
  std::string name;
  std::optional<std::string> description;
  std::string uri;
  std::optional<std::string> mime_type;
};

struct MCPPromptArgument {
  std::string name;
  std::optional<std::string> description;
  bool required = false;
};

struct MCPPrompt {
  std::string name;
  std::optional<std::string> description;
  std::vector<MCPPromptArgument> arguments;
};

// Conversions of the items a listing returned; they never fail. Fields the
// records do not carry (titles, icons, annotations, sizes, output schemas)
// are dropped; a field of the wrong JSON type counts as absent.
MCPTool tool_from_protocol(const Json& item);
MCPResource resource_from_protocol(const Json& item);
MCPPrompt prompt_from_protocol(const Json& item);
MCPPromptArgument prompt_argument_from_protocol(const Json& item);

// ----- registry records -----

enum class ConnectionStatus { kConnected, kDisconnected, kConnecting, kError };

struct MCPCapabilities {
  std::vector<MCPTool> tools;
  std::vector<MCPResource> resources;
  std::vector<MCPPrompt> prompts;
};

// The registry's record of one server's last known status. The time stamp is
// not part of the JSON form.
struct ServerConnectionState {
  ServerId server_id;
  ConnectionStatus status = ConnectionStatus::kDisconnected;
  std::optional<std::string> error;
  std::optional<MCPCapabilities> capabilities;
  // With an Error status: what the interface words the failure by.
  std::optional<models::FailureFacts> failure;
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
};

struct NamespacedTool {
  std::string original_name;
  std::string namespaced_name;
  ServerId server_id;
  MCPTool tool;
};

struct NamespacedResource {
  std::string original_name;
  std::string namespaced_name;
  ServerId server_id;
  MCPResource resource;
};

struct NamespacedPrompt {
  std::string original_name;
  std::string namespaced_name;
  ServerId server_id;
  MCPPrompt prompt;
};

// The payload of "mcp_status_changed"; all nine keys are always written.
struct MCPStatusEvent {
  std::string desk_id;
  ServerId server_id;
  std::string server_name;
  ConnectionStatus status = ConnectionStatus::kDisconnected;
  std::optional<std::vector<MCPTool>> tools;
  std::optional<std::vector<MCPResource>> resources;
  std::optional<std::vector<MCPPrompt>> prompts;
  std::optional<std::string> error;
  // With an Error status: what the interface words the failure by.
  std::optional<models::FailureFacts> failure;
};

// A desk's connection summary over its Connected clients.
struct ConnectionInfo {
  bool connected = false;
  uint64_t tools_count = 0;
  uint64_t resources_count = 0;
  uint64_t prompts_count = 0;
};

// A client's own view of where it stands (`MCPClientWrapper`).
struct ConnectionState {
  enum class Kind { kDisconnected, kConnecting, kConnected, kError };
  Kind kind = Kind::kDisconnected;
  std::string error;  // only for kError

  static ConnectionState disconnected() { return {}; }
  static ConnectionState connecting() { return {Kind::kConnecting, {}}; }
  static ConnectionState connected() { return {Kind::kConnected, {}}; }
  static ConnectionState failed(std::string text) { return {Kind::kError, std::move(text)}; }
  bool is_connected() const { return kind == Kind::kConnected; }
};

// ----- JSON forms -----

inline auto json_enum_names(const ConnectionStatus*) {
  return std::array{std::pair{ConnectionStatus::kConnected, std::string_view("Connected")},
                    std::pair{ConnectionStatus::kDisconnected, std::string_view("Disconnected")},
                    std::pair{ConnectionStatus::kConnecting, std::string_view("Connecting")},
                    std::pair{ConnectionStatus::kError, std::string_view("Error")}};
}

inline auto json_fields(const MCPServer*) {
  return std::make_tuple(
      json_field("id", &MCPServer::id), json_field("deskId", &MCPServer::desk_id),
      json_field("name", &MCPServer::name), json_field("transportType", &MCPServer::transport_type),
      json_field("isActive", &MCPServer::is_active),
      json_field("createdAt", &MCPServer::created_at),
      json_field("updatedAt", &MCPServer::updated_at), json_field("command", &MCPServer::command),
      json_field("args", &MCPServer::args), json_field("env", &MCPServer::env),
      json_field("workingDir", &MCPServer::working_dir), json_field("url", &MCPServer::url),
      json_field("headers", &MCPServer::headers));
}

inline auto json_fields(const MCPTool*) {
  return std::make_tuple(json_field("name", &MCPTool::name),
                         json_field("description", &MCPTool::description),
                         json_field("inputSchema", &MCPTool::input_schema));
}
inline auto json_fields(const MCPResource*) {
  return std::make_tuple(
      json_field("name", &MCPResource::name), json_field("description", &MCPResource::description),
      json_field("uri", &MCPResource::uri), json_field("mimeType", &MCPResource::mime_type));
}
inline auto json_fields(const MCPPromptArgument*) {
  return std::make_tuple(json_field("name", &MCPPromptArgument::name),
                         json_field("description", &MCPPromptArgument::description),
                         json_field("required", &MCPPromptArgument::required));
}
inline auto json_fields(const MCPPrompt*) {
  return std::make_tuple(json_field("name", &MCPPrompt::name),
                         json_field("description", &MCPPrompt::description),
                         json_field("arguments", &MCPPrompt::arguments));
}
inline auto json_fields(const MCPCapabilities*) {
  return std::make_tuple(json_field("tools", &MCPCapabilities::tools),
                         json_field("resources", &MCPCapabilities::resources),
                         json_field("prompts", &MCPCapabilities::prompts));
}
inline auto json_fields(const ServerConnectionState*) {
  return std::make_tuple(
      json_field_as<ServerIdText>("server_id", &ServerConnectionState::server_id),
      json_field("status", &ServerConnectionState::status),
      json_field("error", &ServerConnectionState::error),
      json_field("capabilities", &ServerConnectionState::capabilities),
      json_field("failure", &ServerConnectionState::failure));
}
inline auto json_fields(const NamespacedTool*) {
  return std::make_tuple(json_field("original_name", &NamespacedTool::original_name),
                         json_field("namespaced_name", &NamespacedTool::namespaced_name),
                         json_field_as<ServerIdText>("server_id", &NamespacedTool::server_id),
                         json_field("tool", &NamespacedTool::tool));
}
inline auto json_fields(const NamespacedResource*) {
  return std::make_tuple(json_field("original_name", &NamespacedResource::original_name),
                         json_field("namespaced_name", &NamespacedResource::namespaced_name),
                         json_field_as<ServerIdText>("server_id", &NamespacedResource::server_id),
                         json_field("resource", &NamespacedResource::resource));
}
inline auto json_fields(const NamespacedPrompt*) {
  return std::make_tuple(json_field("original_name", &NamespacedPrompt::original_name),
                         json_field("namespaced_name", &NamespacedPrompt::namespaced_name),
                         json_field_as<ServerIdText>("server_id", &NamespacedPrompt::server_id),
                         json_field("prompt", &NamespacedPrompt::prompt));
}
inline auto json_fields(const MCPStatusEvent*) {
  return std::make_tuple(
      json_field("desk_id", &MCPStatusEvent::desk_id),
      json_field_as<ServerIdText>("server_id", &MCPStatusEvent::server_id),
      json_field("server_name", &MCPStatusEvent::server_name),
      json_field("status", &MCPStatusEvent::status), json_field("tools", &MCPStatusEvent::tools),
      json_field("resources", &MCPStatusEvent::resources),
      json_field("prompts", &MCPStatusEvent::prompts), json_field("error", &MCPStatusEvent::error),
      json_field("failure", &MCPStatusEvent::failure));
}
inline auto json_fields(const ConnectionInfo*) {
  return std::make_tuple(json_field("connected", &ConnectionInfo::connected),
                         json_field("tools_count", &ConnectionInfo::tools_count),
                         json_field("resources_count", &ConnectionInfo::resources_count),
                         json_field("prompts_count", &ConnectionInfo::prompts_count));
}

}  // namespace tandemix::mcp

namespace tandemix {

// `MCPServerConfig` is only read (the command argument "config"), by its
// field table but with rules of its own: object members are met in
// ascending key order, the last of a repeated key counts, unknown keys are
// skipped; "transport_type" takes "Stdio"/"HttpStreamable" or
// {"Stdio": null}; the array form holds the eight members in order.
template <>
struct JsonCodec<mcp::MCPServerConfig> {
  static Result<mcp::MCPServerConfig> read(const Json& value);
};

template <>
struct JsonCodec<mcp::TransportType> {
  static Result<mcp::TransportType> read(const Json& value);
  static Json write(mcp::TransportType type) { return std::string(mcp::transport_type_name(type)); }
};

}  // namespace tandemix
