/*
 * Builds the feedback environment from the App (the shared magic environment, the build's feedback
 * webhook address and the platform name) and passes the report to magic::submit_feedback.
 */
#include "commands/feedback.hpp"

#include "commands/magic.hpp"
#include "magic/feedback.hpp"

namespace tandemix::commands {

Result<void> submit_feedback(App& app, std::string feedback, std::int64_t conversation_id,
                             std::string desk_id) {
  magic::FeedbackEnvironment env;
  env.magic = magic_environment(app);
  env.webhook_url = app.endpoints().feedback_webhook_url;
  env.platform = magic::current_platform_name();
  return magic::submit_feedback(env, std::move(feedback), conversation_id, std::move(desk_id));
}

}  // namespace tandemix::commands
