#include "commands/resources.hpp"

#include "accounts/auth_state.hpp"
#include "commands/analytics.hpp"
#include "file_policy/user_files.hpp"

namespace tandemix::commands {

Result<workspace::Resource> add_or_get_resource(App& app, std::string file_path) {
  // A path that does not open gets the store's own answer below.
  auto file =
      app.state<file_policy::UserFiles>().open(file_path, file_policy::UserFileKind::kAnyKind);
  if (!file && file.error().is(ErrorKind::kInvalidInput)) return fail(file.error());
  // The file becomes the signed-in user's: the page may read it for its
  // previews from now on, after a restart too (signed_in_users_resources).
  auto added = TRY(workspace::add_or_get_resource(
      app, file_path, app.state<accounts::AuthState>().current_user_id.get()));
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
    App& app, std::optional<workspace::ResourceFilter> filter) {
  return workspace::list_resources(app, filter);
}

Result<uint32_t> verify_resources(App& app) { return workspace::verify_resources(app); }

Result<void> remove_resource(App& app, std::string resource_id) {
  return workspace::remove_resource(app, resource_id);
}

Result<std::vector<workspace::Resource>> get_conversation_resources(App& app,
                                                                    int64_t conversation_id) {
  return workspace::get_conversation_resources(app, conversation_id);
}

}  // namespace tandemix::commands
