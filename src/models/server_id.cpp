#include "models/server_id.hpp"

#include <charconv>

namespace tandemix::mcp {

Result<ServerId> ServerId::parse(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Only the one spelling to_string() writes: no sign but '-', no leading
  // zero, nothing after the digits.
  if (error != std::errc() || stop != end || std::to_string(value) != text)
    return fail("Invalid server id: " + std::string(text), ErrorKind::kInvalidInput);
  return ServerId(value);
}

}  // namespace tandemix::mcp
