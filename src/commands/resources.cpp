#include "commands/resources.hpp"

#include "accounts/auth_state.hpp"
#include "commands/analytics.hpp"
#include "file_policy/grants.hpp"

namespace tandemix::commands {

Result<workspace::Resource> add_or_get_resource(App& app, std::string file_path) {
  // A file the page may not have is refused whether or not it exists; one
  // that does not open gets the store's own answer below ("File not
  // found: ").
  auto page = TRY(file_policy::open_for_page(app, file_path, file_policy::UserFileKind::kAnyKind));
  // It becomes the signed-in user's own, readable by the page for its
  // previews from now on and after a restart, only when the user chose it
  // (or the compiled scope holds it): a Help Desk document added by name
  // stays the application's.
  std::optional<workspace::ResourceOwner> owner;
  const auto user_id = app.state<accounts::AuthState>().current_user_id.get();
  if (user_id && file_policy::becomes_users_own(page.grant))
    owner = workspace::ResourceOwner{*user_id, page.resolved.native()};
  auto added = TRY(workspace::add_or_get_resource(app, file_path, owner));
  if (added.created) {
    // Fire-and-forget: the command never waits for the event or sees its
    // outcome.
    const auto& resource = added.resource;
    double size_kb = resource.size_bytes ? static_cast<double>(*resource.size_bytes) / 1024.0 : 0.0;
    track_file_attached(app, resource.file_type, size_kb);
  }
  return std::move(added.resource);
}

Result<workspace::Resource> get_resource(App& app, std::string resource_id) {
  return workspace::get_resource(app, resource_id);
}

Result<std::vector<workspace::Resource>> list_resources(
    App& app, accounts::AuthState& auth, std::optional<workspace::ResourceFilter> filter) {
  const int64_t user_id = TRY(accounts::require_user(auth));
  return workspace::list_resources(app, filter, user_id);
}

Result<uint32_t> verify_resources(App& app) { return workspace::verify_resources(app); }

Result<void> remove_resource(App& app, accounts::AuthState& auth, std::string resource_id) {
  const int64_t user_id = TRY(accounts::require_user(auth));
  return workspace::remove_resource(app, resource_id, user_id);
}

Result<std::vector<workspace::Resource>> get_conversation_resources(App& app,
                                                                    int64_t conversation_id) {
  return workspace::get_conversation_resources(app, conversation_id);
}

}  // namespace tandemix::commands
