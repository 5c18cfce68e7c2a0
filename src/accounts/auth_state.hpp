#pragma once
// Who is signed in: process-wide, shared by all windows. Two cells, each
// behind its own mutex; no operation holds both, and no lock is held across
// database or network work.
#include <cstdint>
#include <optional>
#include <string>

#include "app/managed_state.hpp"
#include "support/result.hpp"
#include "support/synchronized.hpp"

namespace tandemix::accounts {

struct AuthState {
  Synchronized<std::optional<int64_t>> current_user_id;
  Synchronized<std::optional<std::string>> current_jwt;
};

// The signed-in user's id, or "Not authenticated".
inline Result<int64_t> require_user(AuthState& auth) {
  auto id = auth.current_user_id.get();
  if (!id) return fail("Not authenticated");
  return *id;
}

}  // namespace tandemix::accounts

namespace tandemix {
template <>
struct is_managed_state<accounts::AuthState> : std::true_type {};
}  // namespace tandemix
