/*
 * Builds the compiled-in configuration: two window definitions, a page policy limited to the
 * application's own origin, build and bundle facts, and plugin settings as JSON filled from the
 * endpoint set. build_configuration is the one entry point; window() searches the finished list by
 * label.
 */
#include "app_context/configuration.hpp"

namespace tandemix::app_context {

namespace {

WindowDefinition main_window() {
  WindowDefinition w;
  w.label = "main";
  w.url = "index.html";
  w.center = false;
  w.width = 1200;
  w.height = 800;
  w.min_width = 800;
  w.min_height = 600;
  w.resizable = true;
  w.title = kProductName;
  // The main window starts hidden while the splash window is shown.
  w.visible = false;
  return w;
}

// Same size as the main window but fixed and centered, with no minimum size.
WindowDefinition splash_window() {
  WindowDefinition w;
  w.label = "splashscreen";
  w.url = "splashscreen.html";
  w.center = true;
  w.width = 1200;
  w.height = 800;
  w.resizable = false;
  w.title = kProductName;
  w.visible = true;
  return w;
}

}  // namespace

// Linear search returning the first window with that label, or nullptr when none has it.
const WindowDefinition* ApplicationConfiguration::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

web_assets::ContentSecurityPolicy default_content_security_policy() {
  // No directive allows inline script or remote hosts; only images, fonts and workers also accept
  // data: or blob: sources.
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", {"'self'"}},
      {"worker-src", {"'self'", "blob:"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
  };
}

ApplicationConfiguration build_configuration(const EndpointSet& endpoints) {
  ApplicationConfiguration c;
  c.product_name = kProductName;
  c.version = kVersionText;
  c.identifier = kIdentifier;
  c.windows = {main_window(), splash_window()};
  c.with_global_script_interface = true;
  c.security.csp = default_content_security_policy();
  c.build.dev_url = "http://localhost:1420/";
  c.build.frontend_dist = "../dist";
  c.bundle.active = true;
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};

  // Inner objects keep their keys sorted.
  Json deep_link = Json::object();
  deep_link["desktop"] = Json{{"schemes", Json::array({kDeepLinkScheme})}};
  Json updater = Json::object();
  // The update endpoint and public key come from the endpoint set; build_application_context later
  // rejects a bad entry.
  updater["endpoints"] = Json::array({endpoints.update_endpoint});
  updater["pubkey"] = endpoints.update_pubkey;
  updater["windows"] = Json{{"installMode", "passive"}};
  c.plugins = Json::object();
  c.plugins["deep-link"] = std::move(deep_link);
  c.plugins["updater"] = std::move(updater);
  return c;
}

}  // namespace tandemix::app_context
