#pragma once
// Links of the application's own scheme ("quillmar://login",
// "quillmar://auth-success"): the desktop layer delivers every URL the
// system hands to the application as the event "deep-link://new-url" (a JSON
// array of URL strings); the handler brings "main" forward and tells the
// interface. Nothing is stored and no sign-in state is touched.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "support/url.hpp"

namespace tandemix::deep_link {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
inline constexpr std::string_view kLoginEvent = "deep-link-login";
inline constexpr std::string_view kAuthSuccessEvent = "deep-link-auth-success";

// Where "deep-link://new-url" events come from (the desktop layer). The
// listener stays registered for the life of the process and is called on
// the UI thread.
class DeepLinkSource {
 public:
  virtual ~DeepLinkSource() = default;
  virtual void listen(std::function<void(const std::string& payload)> handler) = 0;
};

// The payload as a list of URLs; nothing when it is not an array, holds a
// non-string, or a string that is not a valid URL.
std::optional<std::vector<url::Url>> parse_payload(std::string_view payload);

// Handles one "deep-link://new-url" event.
void handle_deep_link_event(App& app, std::string_view payload);

// Show, unminimize, focus and request attention on "main", in this order,
// each outcome ignored. False when there is no "main" window.
bool bring_main_forward(App& app);

}  // namespace tandemix::deep_link
