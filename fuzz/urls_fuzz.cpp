// Addresses from outside: the URL parser behind deep links, the bridge's
// origin check and the navigation rules, and a deep-link event payload.
#include "fuzz_kit.hpp"
#include "main/bridge.hpp"
#include "main/deep_link.hpp"
#include "support/url.hpp"

using namespace tandemix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logging();
  const std::string_view text = fuzz::bytes(data, size);
  if (auto parsed = url::parse(text)) {
    // A special URL always has a host; the file scheme's may be empty.
    if (url::is_special_scheme(parsed->scheme) && !parsed->host) __builtin_trap();
  }
  (void)bridge::is_app_origin(text);
  (void)bridge::decide_navigation(text, true);
  (void)bridge::decide_navigation(text, false);
  (void)deep_link::parse_payload(text);
  return 0;
}
