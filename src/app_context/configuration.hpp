#pragma once
// The application's compiled-in configuration as the desktop layer receives
// it: identity, the two windows, security settings (the page policy), build
// and bundle facts and the plugin settings. Built once by
// build_application_context and read-only afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/version.hpp"
#include "config/endpoint_set.hpp"
#include "support/json_parse.hpp"
#include "support/semver.hpp"
#include "web_assets/web_assets.hpp"

namespace tandemix::app_context {

inline constexpr const char* kProductName = "Quillmar Tandemix";
inline constexpr const char* kIdentifier = "com.quillmar.tandemix";
inline constexpr const char* kDeepLinkScheme = "quillmar";

struct RgbaColor {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// One window. Settings that concern only other operating systems (macOS
// title-bar styles, Windows class names, iOS accessory views) are left out:
// the GTK layer has nothing to apply them to.
struct WindowDefinition {
  std::string label;
  bool create = true;
  std::string url;  // a path inside the embedded interface
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> theme;  // "Light" or "Dark"; none follows the system
  bool shadow = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  std::optional<bool> devtools;
  std::optional<RgbaColor> background_color;
  bool javascript_disabled = false;
};

struct SecuritySettings {
  // Served with every HTML page, with the table's hashes added.
  std::optional<web_assets::ContentSecurityPolicy> csp;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::string pattern = "brownfield";
};

struct BuildSettings {
  std::string dev_url;  // never loaded: every page comes from the table
  std::string frontend_dist;
};

struct BundleSettings {
  bool active = true;
  std::vector<std::string> icons;
};

struct ApplicationConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;  // "main", then "splashscreen"
  bool with_global_script_interface = true;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  Json plugins;  // plugin name -> settings ("deep-link", "updater")

  const WindowDefinition* window(std::string_view label) const;
};

struct PackageInformation {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The policy of the served pages: only our own origin, scripts by the table's
// hashes, inline styles of a page only by that page's hashes.
web_assets::ContentSecurityPolicy default_content_security_policy();

ApplicationConfiguration build_configuration(const EndpointSet& endpoints);

}  // namespace tandemix::app_context
