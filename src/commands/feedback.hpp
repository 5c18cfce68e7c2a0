#pragma once
// The feedback command: hands a bug report to the feedback service with the
// build's webhook address. Runs on a worker; blocks it for the analysis
// (at most 300 s) and the post (at most 30 s).
#include <cstdint>
#include <string>

#include "app/app.hpp"
#include "support/result.hpp"

namespace tandemix::commands {

// Errors: "Feedback is not configured for this build" when the build has no
// webhook address (nothing is read or sent), the database texts and the
// webhook texts. A failed analysis is no error: the report goes out saying
// so.
Result<void> submit_feedback(App& app, std::string feedback, std::int64_t conversation_id,
                             std::string desk_id);

}  // namespace tandemix::commands
