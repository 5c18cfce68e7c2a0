#include "models/failure_facts.hpp"

namespace tandemix::models {

FailureFacts failure_facts(const Error& error, FailureStep step,
                           std::optional<llm_types::Vendor> vendor) {
  FailureFacts facts;
  facts.vendor = vendor;
  facts.unreachable = error.unreachable();
  facts.step = facts.unreachable ? FailureStep::kRequest : step;
  if (error.http_status() != 0) facts.status_code = error.http_status();
  facts.reason = error.reason();
  return facts;
}

FailureFacts model_call_facts(const Error& error, llm_types::Vendor vendor) {
  // A success status whose answer could not be used (cut off, not JSON) is
  // a reply that failed, not a status.
  const FailureStep step = error.unreachable()          ? FailureStep::kRequest
                           : error.http_status() >= 300 ? FailureStep::kStatus
                                                        : FailureStep::kReply;
  return failure_facts(error, step, vendor);
}

std::string metadata_text(const FailureFacts& facts) {
  return dump_json_lossy(write_json(ChatItemMetadata{facts}));
}

}  // namespace tandemix::models
