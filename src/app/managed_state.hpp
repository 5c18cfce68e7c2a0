#pragma once
#include <type_traits>

namespace tandemix {

// Marks the managed state types: commands receive them injected by
// reference instead of reading them from the payload.
template <class T>
struct is_managed_state : std::false_type {};

}  // namespace tandemix
