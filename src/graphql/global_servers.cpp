/*
 * Gives free JSON values sorted object keys, through the shared JSON normaliser.
 */
#include "graphql/global_servers.hpp"

namespace tandemix::graphql {

Json sort_json_keys(const Json& value) { return normalize_json(value, KeyOrder::kSorted); }

}  // namespace tandemix::graphql
