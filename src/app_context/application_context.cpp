/*
 * Assembles the application context from the compiled configuration and the embedded assets,
 * failing if the version text does not parse or the updater settings are rejected.
 */
#include "app_context/application_context.hpp"

#include "updater/updater.hpp"

namespace tandemix::app_context {

Result<ApplicationContext> build_application_context(const web_assets::EmbeddedAssets& embedded,
                                                     const EndpointSet& endpoints) {
  ApplicationContext context;
  context.configuration = build_configuration(endpoints);
  context.assets = embedded.table;

  // The version comes from kVersionText via build_configuration, so a malformed project version
  // stops start-up here.
  auto version = parse_semver(context.configuration.version);
  if (!version)
    return fail("Failed to parse the package version: " + context.configuration.version);
  context.package.name = context.configuration.product_name;
  context.package.version = std::move(*version);
  context.package.authors = "Quillmar Team";
  context.package.description = "Quillmar Tandemix - Enterprise AI Assistant";
  context.package.package_name = "quillmar-tandemix";

  // The updater's settings are checked once, as its plugin would at start;
  // a bad entry (an endpoint without https, say) ends the start.
  if (auto updater = context.configuration.plugins.find("updater");
      updater != context.configuration.plugins.end()) {
    auto settings = updater::read_settings(*updater);
    if (!settings)
      return fail("Failed to initialize plugin `updater`: " + settings.error().message());
  }

  context.window_icon = embedded.window_icon;
  context.pattern = context.configuration.security.pattern;
  return context;
}

}  // namespace tandemix::app_context
