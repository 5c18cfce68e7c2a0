#include "main/deep_link.hpp"

#include "logging/logger.hpp"

namespace tandemix::deep_link {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix";
constexpr std::string_view kScheme = "quillmar";

// The list as the log shows it: the URL texts as received.
std::string render_list(const Json& list) {
  auto text = dump_json(list);
  return text ? *text : std::string("[]");
}

}  // namespace

std::optional<std::vector<url::Url>> parse_payload(std::string_view payload) {
  auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<url::Url> urls;
  for (const auto& element : *parsed) {
    if (!element.is_string()) return std::nullopt;
    auto parsed_url = url::parse(element.get_ref<const std::string&>());
    if (!parsed_url) return std::nullopt;
    urls.push_back(std::move(*parsed_url));
  }
  return urls;
}

bool bring_main_forward(App& app) {
  platform::Windows* windows = app.windows();
  if (!windows || !windows->has_window("main")) return false;
  // Each step is a request the window manager may refuse; the link is acted
  // on whether or not the window came forward.
  (void)windows->show("main");
  (void)windows->unminimize("main");
  (void)windows->set_focus("main");
  (void)windows->request_user_attention("main");
  return true;
}

void handle_deep_link_event(App& app, std::string_view payload) {
  auto urls = parse_payload(payload);
  if (!urls) return;
  auto list = parse_json(payload);
  TLOG_INFO(kLogTarget, "🔗 Deep link received: {}", render_list(*list));
  for (const auto& link : *urls) {
    if (link.scheme != kScheme || !link.host) continue;
    if (*link.host == "auth-success") {
      TLOG_INFO(kLogTarget, "✅ Auth success deep link detected");
      if (bring_main_forward(app)) TLOG_INFO(kLogTarget, "🎯 Enhanced window focus completed");
      // A deep link comes from the desktop, with no caller to answer.
      (void)app.events().emit(kAuthSuccessEvent, nullptr);
    } else if (*link.host == "login") {
      TLOG_INFO(kLogTarget, "🔑 Login deep link detected");
      if (bring_main_forward(app)) TLOG_INFO(kLogTarget, "🎯 Window focused for login");
      (void)app.events().emit(kLoginEvent, nullptr);  // as above
    }
  }
}

}  // namespace tandemix::deep_link
