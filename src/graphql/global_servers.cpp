#include "graphql/global_servers.hpp"

#include <map>

namespace tandemix::graphql {

Json sort_json_keys(const Json& value) {
  if (value.is_object()) {
    // std::string compares as unsigned bytes, which is the order wanted.
    std::map<std::string, const Json*> sorted;
    for (auto it = value.begin(); it != value.end(); ++it) sorted[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [key, element] : sorted) out[key] = sort_json_keys(*element);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sort_json_keys(element));
    return out;
  }
  return value;
}

}  // namespace tandemix::graphql
