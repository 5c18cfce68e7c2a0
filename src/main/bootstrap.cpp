#include "main/bootstrap.hpp"

#include "commands/auth_state.hpp"
#include "config/app_config.hpp"

namespace tandemix {

std::unique_ptr<App> build_app(AppPaths paths, EndpointSet endpoints,
                               std::shared_ptr<platform::EventSink> events) {
  auto app = std::make_unique<App>(std::move(paths), endpoints, std::move(events));
  // Managed state, in registration order.
  app->manage(std::make_shared<AppConfig>(AppConfig::load(endpoints)));
  app->manage(std::make_shared<commands::AuthState>());
  // -- managed state: OAuthState, MCPRegistry, InteractionState register here --
  return app;
}

}  // namespace tandemix
