#pragma once
// Usage analytics. Every event is one POST to the analytics service, sent at
// once on a worker of the AnalyticsSender (never on the command workers):
// nothing is queued, batched, stored or retried, a failure is only logged,
// and the caller never waits or learns the outcome.
//
// Threading: every function here may be called from any thread. The session
// id is built once per process under a one-time guard. AnalyticsSender is
// owned by the App (registered at start-up) and outlives every command.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "config/endpoint_set.hpp"
#include "db/connection.hpp"
#include "support/cancel.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/tasks.hpp"

namespace tandemix::commands {

inline constexpr const char* kAnalyticsTarget = "quillmar_tandemix::commands::analytics";

// An event's properties; sent as the "props" object.
using AnalyticsProps = std::map<std::string, Json>;

struct SystemProps {
  std::string locale;
  std::string os_name;
  std::string os_version;
  bool is_debug = false;
  std::string app_version;
  std::string sdk_version;
  std::string environment;
  std::string backend_url;
  std::string arch;
  std::string build_mode;
};

inline auto json_fields(const SystemProps*) {
  return std::make_tuple(
      json_field("locale", &SystemProps::locale), json_field("osName", &SystemProps::os_name),
      json_field("osVersion", &SystemProps::os_version),
      json_field("isDebug", &SystemProps::is_debug),
      json_field("appVersion", &SystemProps::app_version),
      json_field("sdkVersion", &SystemProps::sdk_version),
      json_field("environment", &SystemProps::environment),
      json_field("backendUrl", &SystemProps::backend_url), json_field("arch", &SystemProps::arch),
      json_field("buildMode", &SystemProps::build_mode));
}

// The record sent for one event (inside a one-element JSON array).
struct AnalyticsEvent {
  std::string timestamp;
  std::string session_id;
  std::string event_name;
  SystemProps system_props;
  AnalyticsProps props;
};

inline auto json_fields(const AnalyticsEvent*) {
  return std::make_tuple(json_field("timestamp", &AnalyticsEvent::timestamp),
                         json_field("sessionId", &AnalyticsEvent::session_id),
                         json_field("eventName", &AnalyticsEvent::event_name),
                         json_field("systemProps", &AnalyticsEvent::system_props),
                         json_field("props", &AnalyticsEvent::props));
}

// Runs the sends on threads of its own, so a slow collector never holds a
// command worker. Each send is bounded by the HTTP timeout (30 s); the
// destructor cancels sends still in flight (curl aborts within ~100 ms) and
// waits for them, so quitting is never held up by the network.
class AnalyticsSender {
 public:
  explicit AnalyticsSender(EndpointSet endpoints);
  ~AnalyticsSender();
  AnalyticsSender(const AnalyticsSender&) = delete;
  AnalyticsSender& operator=(const AnalyticsSender&) = delete;

  // Starts one send task for the event and returns at once.
  void send(std::string event_name, AnalyticsProps props);
  // Starts `work` on the sender's threads (event tasks that read the database
  // before building their properties); `work` usually ends in send().
  void spawn(std::function<void()> work);
  // Blocks until no send is queued or running (tests).
  void wait_idle();

  const EndpointSet& endpoints() const { return m_endpoints; }

 private:
  EndpointSet m_endpoints;
  CancelToken m_shutdown;
  TaskRunner m_runner;
};

// The App's sender, or null when the App was built without one.
AnalyticsSender* analytics_sender(App& app);

// Process-wide "{unix seconds}{8-digit zero-padded random}", built on first use.
const std::string& analytics_session_id();

// The system properties of an event; loads AppConfig (one configuration log
// line per call) and reads locale, OS release and architecture.
SystemProps get_system_props(const EndpointSet& endpoints);

// The body of one send task: builds the event and POSTs it. A non-2xx answer
// is logged here and counts as success; a transport failure is the error
// "Failed to send event: {cause}".
Result<void> track_event(const EndpointSet& endpoints, const std::string& event_name,
                         AnalyticsProps props, const CancelToken& cancel = CancelToken::none());

// Command (async) and the native entry point: starts the send task and
// answers at once. Never fails on its own.
Result<void> track_analytics_event(App& app, std::string event_name,
                                   std::optional<AnalyticsProps> properties);

// ----- native usage events -----
// Each starts its own fire-and-forget task and returns at once; the caller's
// result never depends on it.

// The desk's category for "workspace_type"; "Personal" when the desk or the
// database cannot be read.
std::string workspace_type_for_desk(db::Connection& conn, const std::string& desk_id);
std::string workspace_type_for_desk(const std::filesystem::path& db_path,
                                    const std::string& desk_id);

// "tool_name"/"server_name" from a desk tool's name: exactly two parts around
// underscores give (server, tool); anything else gives ("unknown", name).
struct ToolNameParts {
  std::string server_name;
  std::string tool_name;
};
ToolNameParts split_tool_name(const std::string& name);
// "unknown", "timeout", "invalid_params", "cancelled" or "server_error";
// always "timeout" for a call that ran out of time.
std::string tool_error_category(const std::optional<std::string>& error, bool timed_out = false);
// Rounds half away from zero; negative or non-finite sizes give 0.
int64_t round_file_size_kb(double size_kb);

void track_mcp_server_connected(App& app, std::string server_name, uint64_t tool_count);
// `transport_type` as stored; anything but "http-streamable" is sent as "stdio".
// `workspace_type` is read by the caller before (workspace_type_for_desk).
void track_mcp_server_added(App& app, std::string server_name, std::string_view transport_type,
                            std::string workspace_type);
void track_conversation_created(App& app, std::string workspace_type, bool is_first_conversation);
// Reads the desk's category inside the task.
void track_prompt_created(App& app, std::string desk_id, uint64_t variable_count);
// `file_size_kb` = size_bytes / 1024.0, or 0 when the size is unknown; an
// absent file type is sent as "unknown". Only for newly added resources.
void track_file_attached(App& app, std::optional<std::string> file_type, double file_size_kb);
void track_credential_stored(App& app, std::string provider);
// One call per finished tool call: "tool_executed" on success, otherwise
// "tool_execution_failed" with the error category.
void track_tool_execution(App& app, std::string tool_name, bool success, uint64_t execution_time_ms,
                          std::optional<std::string> error, std::string workspace_type,
                          bool timed_out = false);
// Reads the desk's category inside the task.
void track_magic_operation_used(App& app, std::string operation_type, std::string desk_id);

}  // namespace tandemix::commands
