#pragma once
// What the interface words a failure by, so it never reads the native text:
// which model vendor failed (if one did), the step that failed, the HTTP
// status an answer came with and whether the other side could not be
// reached at all. Sent with "interaction-error" and kept with the stored
// error item (its `metadata`), so a reloaded transcript words a failed turn
// the same way; sent with a tool server's Error status likewise.
//
// Wire form: camelCase keys in declared order, absent values as null.
// Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/llm_types.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix {

// Beside the type (namespace tandemix), where the JSON codec finds it.
inline auto json_enum_names(const FailureReason*) {
  return std::array{std::pair{FailureReason::kInvalidKey, std::string_view("invalid_key")},
                    std::pair{FailureReason::kRegion, std::string_view("region")},
                    std::pair{FailureReason::kModelNotFound, std::string_view("model_not_found")},
                    std::pair{FailureReason::kNotVendor, std::string_view("not_vendor")},
                    std::pair{FailureReason::kCutOff, std::string_view("cut_off")},
                    std::pair{FailureReason::kTimeout, std::string_view("timeout")},
                    std::pair{FailureReason::kStopped, std::string_view("stopped")},
                    std::pair{FailureReason::kNoMessage, std::string_view("no_message")},
                    std::pair{FailureReason::kDropped, std::string_view("dropped")},
                    std::pair{FailureReason::kFileMissing, std::string_view("file_missing")}};
}

}  // namespace tandemix

namespace tandemix::models {

enum class FailureStep {
  // A call to a model API or a tool server's address that got no answer, or
  // could not be sent.
  kRequest,
  // The other side answered with an error status.
  kStatus,
  // It answered, but the answer was not one the call could use.
  kReply,
  // A tool server could not be started (its launch was refused or failed).
  kStart,
  // A tool server did not complete the protocol's opening handshake.
  kHandshake,
  // A tool server opened but did not answer the first check.
  kCheck,
  // A tool server's tools, resources or prompts could not be listed.
  kDiscover,
  // Anything else (storing, a desk that went away).
  kOther,
};

inline auto json_enum_names(const FailureStep*) {
  return std::array{std::pair{FailureStep::kRequest, std::string_view("request")},
                    std::pair{FailureStep::kStatus, std::string_view("status")},
                    std::pair{FailureStep::kReply, std::string_view("reply")},
                    std::pair{FailureStep::kStart, std::string_view("start")},
                    std::pair{FailureStep::kHandshake, std::string_view("handshake")},
                    std::pair{FailureStep::kCheck, std::string_view("check")},
                    std::pair{FailureStep::kDiscover, std::string_view("discover")},
                    std::pair{FailureStep::kOther, std::string_view("other")}};
}

struct FailureFacts {
  std::optional<llm_types::Vendor> vendor;
  FailureStep step = FailureStep::kOther;
  std::optional<int32_t> status_code;
  bool unreachable = false;
  // What the vendor's body or the exchange named as the cause (an invalid
  // key, a region refused, a cut-off answer, ...), when it named one.
  std::optional<FailureReason> reason;
  // How a tool server's process that exited ended: its exit status, or the
  // signal that ended it (9 for SIGKILL).
  std::optional<int32_t> exit_status;
  std::optional<int32_t> signal;

  bool operator==(const FailureFacts&) const = default;
};

inline auto json_fields(const FailureFacts*) {
  return std::make_tuple(json_field("vendor", &FailureFacts::vendor),
                         json_field("step", &FailureFacts::step),
                         json_field("statusCode", &FailureFacts::status_code),
                         json_field("unreachable", &FailureFacts::unreachable),
                         json_field("reason", &FailureFacts::reason),
                         // Facts stored before a process's end was told read
                         // without them.
                         json_added_field("exitStatus", &FailureFacts::exit_status),
                         json_added_field("signal", &FailureFacts::signal));
}

// A file a sent message carried, as it was named when its resource row
// went: the message's chip names it after the row is gone.
struct AttachedFile {
  std::string id;
  std::string name;
  std::optional<std::string> file_type;
};

inline auto json_fields(const AttachedFile*) {
  return std::make_tuple(json_field("id", &AttachedFile::id),
                         json_field("name", &AttachedFile::name),
                         json_field("file_type", &AttachedFile::file_type));
}

// What a stored chat item keeps beside its columns of record, as JSON text
// in its `metadata` column: for an error notice or a failed tool call, the
// failure's facts; for a user message, the names of its files whose
// resource rows were removed (workspace::keep_attachment_names writes them,
// in SQL, so either key may be missing from a stored text).
struct ChatItemMetadata {
  std::optional<FailureFacts> failure;
  std::optional<std::vector<AttachedFile>> attachments;
};

inline auto json_fields(const ChatItemMetadata*) {
  return std::make_tuple(json_field("failure", &ChatItemMetadata::failure),
                         json_added_field("attachments", &ChatItemMetadata::attachments));
}

// The facts of an error at `step` (status and reach as the error carries
// them); a step of a call that got no answer reads as kRequest.
FailureFacts failure_facts(const Error& error, FailureStep step,
                           std::optional<llm_types::Vendor> vendor = std::nullopt);

// The facts of a failed model API call: no answer (kRequest; a time limit
// that passed before any status came too), an error status (kStatus), or an
// answer it could not use (kReply; a success status cut off keeps its
// status too).
FailureFacts model_call_facts(const Error& error, llm_types::Vendor vendor);

// The facts of a failed tool call, as a connection's would be: no answer
// (kRequest, a time-out and a dropped answer too), an error status
// (kStatus), an answer it could not use (kReply: cut off, not the server, no
// message), a server that stopped or anything else (kOther).
FailureFacts tool_call_facts(const Error& error);

// Whether a failed call is one its server's session reports itself, with
// one log line: the server ended (stopped, or could not be reached at all;
// the registry logs the end) or it dropped the answer (the channel logs it
// with what the check that follows found). Whoever made the call logs it at
// debug only, so that one failure is one line.
bool reported_by_its_session(const Error& error);

// The facts a rejected command hands the page beside its text, from what
// the error carries: the model vendor whose call failed
// (Error::model_vendor; its facts as model_call_facts words them), else an
// HTTP status, no answer at all or a reason (the step as for a model call).
// Nothing when the error carries none of these (a refused argument, a store
// failure): the page words those from the text alone.
std::optional<FailureFacts> reported_facts(const Error& error);

// The `metadata` text of an error item holding `facts`.
std::string metadata_text(const FailureFacts& facts);

}  // namespace tandemix::models
