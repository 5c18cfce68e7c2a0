#include "main/bootstrap.hpp"

#include "accounts/auth_state.hpp"
#include "commands/analytics.hpp"
#include "commands/platform.hpp"
#include "config/app_config.hpp"
#include "engine/interaction_state.hpp"
#include "file_policy/user_files.hpp"
#include "main/bridge.hpp"
#include "mcp/registry.hpp"
#include "oauth/oauth_state.hpp"

namespace tandemix {

std::unique_ptr<App> build_app(AppPaths paths, EndpointSet endpoints,
                               std::shared_ptr<platform::EventSink> events, bool log_config) {
  auto app = std::make_unique<App>(std::move(paths), endpoints, std::move(events));
  // Managed state, in registration order.
  app->manage(std::make_shared<AppConfig>(log_config ? AppConfig::load(endpoints)
                                                     : AppConfig::from(endpoints)));
  app->manage(std::make_shared<accounts::AuthState>());
  app->manage(std::make_shared<oauth::OAuthState>());
  // Tool-server launches find the shipped runtime where the prerequisites
  // check does: in this App's resource folder, fixed at start.
  app->manage(mcp::MCPRegistry::create(app->paths().resource_dir));
  auto turns = std::make_shared<engine::InteractionState>();
  app->manage(turns);
  // Only the bridge window's page starts chat turns; losing it ends them.
  engine::abandon_turns_on_page_loss(app->page_lost(), turns, std::string(bridge::kBridgeWindow));
  // Services (not injected into commands): the analytics sender, which
  // sends usage events on threads of its own.
  app->manage(std::make_shared<commands::AnalyticsSender>(endpoints));
  // The file-system scope and the rule for opening a user's files.
  app->manage(std::make_shared<file_policy::UserFiles>(app->paths()));
  // The platform commands' update handles and listener ids.
  app->manage(std::make_shared<commands::PlatformState>());
  return app;
}

}  // namespace tandemix
