#pragma once
// What the updater's files share (updater_check.cpp, updater_download.cpp,
// updater_verify.cpp, updater_install.cpp): the log target, the request
// rules for the release host, the text forms of versions and the check of a
// downloaded archive. Not for use outside the updater.
#include <string>
#include <string_view>

#include "support/http.hpp"
#include "support/json_parse.hpp"
#include "support/result.hpp"
#include "updater/updater.hpp"

namespace tandemix::updater::detail {

inline constexpr const char* kLogTarget = "quillmar_tandemix::updater";
inline constexpr std::size_t kMaxManifestBytes = 4u * 1024 * 1024;
// Release hosts answer asset URLs with a redirect to their storage; a
// longer chain is no release host.
inline constexpr long kMaxRedirects = 5;

std::string user_agent();
bool has_header(const http::Headers& headers, std::string_view name);
// Fails unless the endpoint is https (or loopback http where the settings
// allow it, or any address where they say the transport may be insecure).
Result<void> check_endpoint_scheme(const Settings& settings, std::string_view endpoint);

// A version without its leading "v"s.
std::string strip_v(std::string_view version);
// The text member `key` of a JSON object, with the reader's error texts.
Result<std::string> string_field(const Json& object, const char* key);

// The downloaded archive against the update's signature: a minisign
// signature of the build's key over `archive`, whose trusted comment names
// the update's version.
Result<void> verify_archive(const Settings& settings, const Update& update,
                            std::string_view archive);

}  // namespace tandemix::updater::detail
