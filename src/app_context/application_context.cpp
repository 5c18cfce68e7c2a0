#include "app_context/application_context.hpp"

namespace tandemix::app_context {

Result<ApplicationContext> build_application_context(const EmbeddedAssets& embedded,
                                                     const EndpointSet& endpoints) {
  ApplicationContext context;
  context.configuration = build_configuration(endpoints);
  context.assets = embedded.table;

  auto version = parse_semver(context.configuration.version);
  if (!version)
    return fail("Failed to parse the package version: " + context.configuration.version);
  context.package.name = context.configuration.product_name;
  context.package.version = std::move(*version);
  context.package.authors = "Quillmar Team";
  context.package.description = "Quillmar Tandemix - Enterprise AI Assistant";
  context.package.package_name = "quillmar-tandemix";

  context.window_icon = embedded.window_icon;
  context.pattern = context.configuration.security.pattern;
  return context;
}

}  // namespace tandemix::app_context
