/*
 * Tests the static configuration and the application context built from a set of endpoints. The
 * configuration covers the two windows and their flags, plugin settings serialised as JSON, and
 * the package identity and icons. The context wraps the embedded assets and exposes the decoded
 * window icon, the package data and the pattern name. Semantic version parsing is checked for
 * accepted and rejected forms.
 */
#include "app_context/configuration.hpp"

#include <gtest/gtest.h>

#include "app_context/application_context.hpp"
#include "kit/test_kit.hpp"
#include "updater/updater.hpp"

namespace tandemix::app_context {
namespace {

TEST(Configuration, DefinesMainThenSplashAsConfigured) {
  // Windows come back in a fixed order, main first and splashscreen second, which the index
  // lookups below rely on.
  auto config = build_configuration(testkit::TestApp::loopback_endpoints());
  ASSERT_EQ(config.windows.size(), 2u);
  const auto& main = config.windows[0];
  const auto& splash = config.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  // main starts hidden and not centred, to be shown later; the splash is visible, centred, fixed
  // in size and sets no minimum size.
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.center);
  EXPECT_TRUE(main.resizable);
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_EQ(splash.label, "splashscreen");
  EXPECT_EQ(splash.url, "splashscreen.html");
  EXPECT_TRUE(splash.visible);
  EXPECT_TRUE(splash.center);
  EXPECT_FALSE(splash.resizable);
  EXPECT_EQ(splash.width, 1200);
  EXPECT_EQ(splash.height, 800);
  EXPECT_FALSE(splash.min_width);
  for (const auto& w : config.windows) {
    EXPECT_EQ(w.title, "Quillmar Tandemix");
    EXPECT_TRUE(w.create);
    EXPECT_TRUE(w.decorations);
  }
  // window(label) returns the address of the matching entry in windows, or nullptr for an unknown
  // label.
  EXPECT_EQ(config.window("splashscreen"), &config.windows[1]);
  EXPECT_EQ(config.window("other"), nullptr);
}

TEST(Configuration, PluginSettingsComeFromTheEndpoints) {
  auto endpoints = testkit::TestApp::loopback_endpoints();
  // The endpoint template and key are set here so the plugin JSON can be checked to carry them
  // unchanged, template markers included.
  endpoints.update_endpoint = "http://127.0.0.1:9/update/{{target}}/{{current_version}}";
  endpoints.update_pubkey = "cHVia2V5";
  auto config = build_configuration(endpoints);
  // The expected text lists keys in sorted order, so deep-link comes before updater.
  EXPECT_EQ(
      config.plugins.dump(),
      R"({"deep-link":{"desktop":{"schemes":["quillmar"]}},"updater":{"endpoints":["http://127.0.0.1:9/update/{{target}}/{{current_version}}"],"pubkey":"cHVia2V5","windows":{"installMode":"passive"}}})");
  EXPECT_EQ(config.identifier, "com.quillmar.tandemix");
  EXPECT_EQ(config.version, "0.7.1");
  ASSERT_EQ(config.bundle.icons.size(), 5u);
  EXPECT_EQ(config.bundle.icons.front(), "icons/32x32.png");
  EXPECT_EQ(config.bundle.icons.back(), "icons/icon.ico");
  ASSERT_TRUE(config.security.csp);
#if defined(__x86_64__)
  EXPECT_EQ(updater::update_platform_key(), "linux-x86_64");
#endif
}

TEST(Configuration, SemanticVersions) {
  // Prerelease and build parts are split at - and +, each kept without its sign; a plain version
  // leaves both empty.
  EXPECT_EQ(parse_semver("0.7.1"), (SemVer{0, 7, 1, "", ""}));
  EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5"), (SemVer{1, 2, 3, "rc.1", "build.5"}));
  // Rejected inputs: fewer than three numbers, a leading zero in a number or in a numeric
  // prerelease identifier, an empty part after - or +, a non-digit, and a leading v.
  for (const char* bad :
       {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "v1.2.3", "1.2.3+"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(ApplicationContext, CarriesPackageIconAndTable) {
  // Zeroed 32 by 32 RGBA pixels alongside an empty web asset table; only the icon and package data
  // are checked.
  static const unsigned char pixels[32 * 32 * 4] = {};
  web_assets::EmbeddedAssets embedded{web_assets::WebAssetTable(),
                                      web_assets::RgbaImage{pixels, 32, 32}};
  auto context = build_application_context(embedded, testkit::TestApp::loopback_endpoints());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->package.name, "Quillmar Tandemix");
  EXPECT_EQ(context->package.version, (SemVer{0, 7, 1, "", ""}));
  EXPECT_EQ(context->package.authors, "Quillmar Team");
  EXPECT_EQ(context->package.description, "Quillmar Tandemix - Enterprise AI Assistant");
  EXPECT_EQ(context->package.package_name, "quillmar-tandemix");
  ASSERT_TRUE(context->window_icon);
  // The icon keeps all 32 × 32 × 4 = 4096 pixel bytes.
  EXPECT_EQ(context->window_icon->pixels.size(), 4096u);
  EXPECT_EQ(context->window_icon->width, 32u);
  EXPECT_EQ(context->pattern, "brownfield");
}

}  // namespace
}  // namespace tandemix::app_context
