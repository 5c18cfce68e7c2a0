#pragma once
// The two finished HTML pages the loopback callback server answers the
// browser with. Neither shows anything of the request it answers.
#include <string_view>

namespace tandemix::oauth {

// Sends the tab to "quillmar://auth-success" 500 ms after loading.
extern const std::string_view kSuccessPage;
extern const std::string_view kErrorPage;

}  // namespace tandemix::oauth
