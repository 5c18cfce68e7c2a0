/*
 * Wraps the prompt store in a sign-in gate. Each command takes the guard from
 * auth.current_user_id.lock() and refuses with "Not authenticated" when the guarded id is empty.
 * Otherwise it passes the request unchanged to the matching workspace function.
 */
#include "commands/prompts.hpp"

#include "commands/analytics.hpp"

namespace tandemix::commands {

Result<workspace::Prompt> create_prompt(App& app, accounts::AuthState& auth,
                                        workspace::CreatePromptRequest request) {
  auto signed_in = auth.current_user_id.lock();
  // The guard is a local, so it lives until the return and the store call below runs under it.
  if (!*signed_in) return fail("Not authenticated");
  auto prompt = TRY(workspace::create_prompt(app, request));
  // Only a successful create reaches the usage event, which gets the new prompt's desk id and its
  // variable count.
  track_prompt_created(app, prompt.desk_id, prompt.variables.size());
  return prompt;
}

Result<std::vector<workspace::Prompt>> get_prompts_for_desk(App& app, accounts::AuthState& auth,
                                                            std::string desk_id) {
  auto signed_in = auth.current_user_id.lock();
  if (!*signed_in) return fail("Not authenticated");
  return workspace::get_prompts_for_desk(app, desk_id);
}

Result<workspace::Prompt> update_prompt(App& app, accounts::AuthState& auth,
                                        workspace::UpdatePromptRequest request) {
  auto signed_in = auth.current_user_id.lock();
  if (!*signed_in) return fail("Not authenticated");
  return workspace::update_prompt(app, request);
}

Result<void> delete_prompt(App& app, accounts::AuthState& auth, int64_t prompt_id) {
  auto signed_in = auth.current_user_id.lock();
  if (!*signed_in) return fail("Not authenticated");
  return workspace::delete_prompt(app, prompt_id);
}

}  // namespace tandemix::commands
