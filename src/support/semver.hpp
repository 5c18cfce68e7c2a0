#pragma once
// Semantic Versioning 2.0.0 versions: the running version, the update
// manifest's and the catalogue's. Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandemix {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
  bool operator==(const SemVer&) const = default;
};
// Semantic Versioning 2.0.0; nothing when the text is not a version.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace tandemix
