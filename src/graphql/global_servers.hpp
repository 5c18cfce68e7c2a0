#pragma once
// The backend's catalogue of global tool servers, as read from its answer and
// passed on to the interface. Keys are written in declared order; empty
// optionals as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace tandemix::graphql {

// A free JSON value ("config", "credentialDocs") in its normalised form: the
// keys of every object inside it in ascending byte order, a repeated key
// keeping its last value. Numbers stay as parsed: 64-bit integers, else
// doubles (so 1e3 is written back as 1000.0).
struct SortedJson {
  Json value;
  bool operator==(const SortedJson&) const = default;
};
// Sorts the keys of every object at every level; the last of repeated keys
// wins. Iterative, so any depth is safe.
Json sort_json_keys(const Json& value);

struct ToolsInfo {
  int32_t count = 0;
  std::string summary;
  std::vector<std::string> list;
};
inline auto json_fields(const ToolsInfo*) {
  return std::make_tuple(json_field("count", &ToolsInfo::count),
                         json_field("summary", &ToolsInfo::summary),
                         json_field("list", &ToolsInfo::list));
}

struct TandemixMetadata {
  std::optional<SortedJson> credential_docs;
  std::optional<std::string> last_updated;
  std::optional<std::string> auth_method;
  std::optional<std::string> transport_method;
  std::optional<std::string> version;
  std::optional<std::string> provider;
};
inline auto json_fields(const TandemixMetadata*) {
  return std::make_tuple(json_field("credentialDocs", &TandemixMetadata::credential_docs),
                         json_field("lastUpdated", &TandemixMetadata::last_updated),
                         json_field("authMethod", &TandemixMetadata::auth_method),
                         json_field("transportMethod", &TandemixMetadata::transport_method),
                         json_field("version", &TandemixMetadata::version),
                         json_field("provider", &TandemixMetadata::provider));
}

struct GlobalServer {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string status;
  std::string project_id;
  std::string organization_id;
  std::string created_by;
  std::string created_at;  // kept as text, never parsed as a date
  std::string updated_at;
  std::string npm_package_name;
  std::string npm_version;
  std::string template_id;
  ToolsInfo tools_info;
  SortedJson config;  // required key; null accepted
  std::optional<std::vector<std::string>> use_cases;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> server_category;
  std::optional<std::string> brand_fetch;
  std::optional<TandemixMetadata> tandemix_metadata;
};
inline auto json_fields(const GlobalServer*) {
  return std::make_tuple(
      json_field("id", &GlobalServer::id), json_field("name", &GlobalServer::name),
      json_field("description", &GlobalServer::description),
      json_field("category", &GlobalServer::category), json_field("status", &GlobalServer::status),
      json_field("projectId", &GlobalServer::project_id),
      json_field("organizationId", &GlobalServer::organization_id),
      json_field("createdBy", &GlobalServer::created_by),
      json_field("createdAt", &GlobalServer::created_at),
      json_field("updatedAt", &GlobalServer::updated_at),
      json_field("npmPackageName", &GlobalServer::npm_package_name),
      json_field("npmVersion", &GlobalServer::npm_version),
      json_field("templateId", &GlobalServer::template_id),
      json_field("toolsInfo", &GlobalServer::tools_info),
      json_field("config", &GlobalServer::config), json_field("useCases", &GlobalServer::use_cases),
      json_field("tags", &GlobalServer::tags),
      json_field("serverCategory", &GlobalServer::server_category),
      json_field("brandFetch", &GlobalServer::brand_fetch),
      json_field("tandemixMetadata", &GlobalServer::tandemix_metadata));
}

struct GetGlobalServersResponse {
  std::vector<GlobalServer> global_servers;
};
inline auto json_fields(const GetGlobalServersResponse*) {
  return std::make_tuple(json_field("globalServers", &GetGlobalServersResponse::global_servers));
}

}  // namespace tandemix::graphql

template <>
struct tandemix::JsonCodec<tandemix::graphql::SortedJson> {
  static Result<tandemix::graphql::SortedJson> read(const Json& value) {
    return tandemix::graphql::SortedJson{tandemix::graphql::sort_json_keys(value)};
  }
  static Json write(const tandemix::graphql::SortedJson& value) { return value.value; }
};
