/*
 * Turns an Error into the FailureFacts the interface words a failure by. Each public entry point
 * first picks the step and then hands it to failure_facts, which copies the status, reach, reason
 * and process end from the error: model_call_facts and reported_facts use call_step, while
 * tool_call_facts uses its own wider test. reported_facts chooses a model call's facts when the
 * error names a known vendor. metadata_text turns facts into the text an error item stores.
 */
#include "models/failure_facts.hpp"

namespace tandemix::models {

FailureFacts failure_facts(const Error& error, FailureStep step,
                           std::optional<llm_types::Vendor> vendor) {
  FailureFacts facts;
  facts.vendor = vendor;
  facts.unreachable = error.unreachable();
  // An unreachable error overrides the step passed in, so a caller asking for kStatus still gets
  // kRequest.
  facts.step = facts.unreachable ? FailureStep::kRequest : step;
  // A status of 0 means none came, and is left absent rather than stored as 0.
  if (error.http_status() != 0) facts.status_code = error.http_status();
  facts.reason = error.reason();
  facts.exit_status = error.exit_status();
  facts.signal = error.exit_signal();
  return facts;
}

namespace {

// A success status whose answer could not be used (cut off, not JSON) is a
// reply that failed, not a status.
FailureStep call_step(const Error& error) {
  // The checks run in order. For example, status 200 with reason kCutOff passes all three and ends
  // as kReply, and failure_facts still keeps its 200.
  if (error.unreachable() || error.reason() == FailureReason::kDropped)
    return FailureStep::kRequest;
  if (error.http_status() >= 300) return FailureStep::kStatus;
  if (error.http_status() == 0 && error.reason() == FailureReason::kTimeout)
    return FailureStep::kRequest;
  return FailureStep::kReply;
}

std::optional<llm_types::Vendor> vendor_named(std::string_view wire_name) {
  // Matches against the Vendor enum's own JSON names; an unknown or empty name gives nullopt.
  for (const auto& [vendor, name] : json_enum_names(static_cast<const llm_types::Vendor*>(nullptr)))
    if (name == wire_name) return vendor;
  return std::nullopt;
}

}  // namespace

FailureFacts tool_call_facts(const Error& error) {
  FailureStep step = FailureStep::kOther;
  // Unlike call_step, this also counts an error of kind kTimeout with no status and no reason as
  // kRequest. With no status, a kStopped reason stays kOther, and so does an error carrying
  // neither a status nor a reason.
  if (error.unreachable() || error.reason() == FailureReason::kDropped ||
      (error.http_status() == 0 &&
       (error.reason() == FailureReason::kTimeout || error.is(ErrorKind::kTimeout))))
    step = FailureStep::kRequest;
  else if (error.http_status() >= 300)
    step = FailureStep::kStatus;
  else if (error.http_status() != 0 ||
           (error.reason() && error.reason() != FailureReason::kStopped))
    step = FailureStep::kReply;
  FailureFacts facts = failure_facts(error, step);
  // Gives a kind-only timeout its reason, so the page can word it.
  if (!facts.reason && error.is(ErrorKind::kTimeout)) facts.reason = FailureReason::kTimeout;
  return facts;
}

bool reported_by_its_session(const Error& error) {
  return error.unreachable() || error.reason() == FailureReason::kStopped ||
         error.reason() == FailureReason::kDropped;
}

FailureFacts model_call_facts(const Error& error, llm_types::Vendor vendor) {
  return failure_facts(error, call_step(error), vendor);
}

std::optional<FailureFacts> reported_facts(const Error& error) {
  // A named vendor wins even when the error carries nothing else.
  if (auto vendor = vendor_named(error.model_vendor())) return model_call_facts(error, *vendor);
  // Nothing is reported only when the error has no status, was reachable and names no reason.
  if (error.http_status() == 0 && !error.unreachable() && !error.reason()) return std::nullopt;
  // A file gone from disk is no call's failure.
  if (error.reason() == FailureReason::kFileMissing)
    return failure_facts(error, FailureStep::kOther);
  return failure_facts(error, call_step(error));
}

std::string metadata_text(const FailureFacts& facts) {
  // An error notice keeps its failure only: the files' key is a user
  // message's, and stays out of the notice's text.
  Json out = write_json(ChatItemMetadata{facts, std::nullopt});
  // The absent attachments would otherwise be written as a null key.
  out.erase("attachments");
  return dump_json_lossy(out);
}

}  // namespace tandemix::models
