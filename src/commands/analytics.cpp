/*
 * Builds usage-analytics events and posts them to a regional collector without blocking the
 * caller. The track_* helpers turn one user action into a property map and hand it to the App's
 * AnalyticsSender. The sender runs track_event on its TaskRunner; track_event adds system
 * properties, wraps the event in a one-element JSON array and POSTs it. Events that need a desk's
 * category spawn a task that opens the database there and then calls send, so the database is read
 * on the sender's threads. The session id is shared process-wide; configuration and OS facts are
 * re-read for every event.
 */
#include "commands/analytics.hpp"

#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>

#include "app/version.hpp"
#include "config/app_config.hpp"
#include "db/database.hpp"
#include "logging/logger.hpp"
#include "support/http.hpp"
#include "support/time.hpp"
#include "workspace/desks.hpp"

namespace tandemix::commands {
namespace {

// Appended to the regional base URL that track_event picks.
constexpr std::string_view kEventsPath = "/api/v0/events";
constexpr std::string_view kDefaultLocale = "en-US";
// Fallback "workspace_type" when a desk's category cannot be read.
constexpr std::string_view kDefaultWorkspaceType = "Personal";

// A POSIX locale name ("en_US.UTF-8", "de_DE@euro") as a language tag
// ("en-US"); empty for the neutral "C"/"POSIX" locales.
std::string locale_to_tag(std::string_view name) {
  // Drops the codeset and modifier, so "de_DE@euro" becomes "de_DE" and then the tag "de-DE".
  auto cut = name.find_first_of(".@");
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  // An empty result tells read_locale that this variable settles the locale as neutral.
  if (name.empty() || name == "C" || name == "POSIX") return {};
  std::string tag;
  for (char c : name) {
    // One character outside letters, digits, '_' and '-' rejects the whole name instead of
    // producing a partial tag.
    if (c == '_')
      tag += '-';
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
      tag += c;
    else
      return {};  // not a locale name we understand
  }
  return tag;
}

// The user's locale the way the C library chooses the message language:
// LC_ALL, then LC_MESSAGES, then LANG.
std::string read_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    // An unset or empty variable is skipped and the next one in the order is consulted.
    if (!value || !*value) continue;
    std::string tag = locale_to_tag(value);
    if (!tag.empty()) return tag;
    break;  // a set but neutral value decides, as it does for the C library
  }
  // Reached when no variable is set, or when the first set one is neutral or cannot be parsed.
  return std::string(kDefaultLocale);
}

struct OsFacts {
  std::string release;
  std::string machine;
};

OsFacts read_os_facts() {
  OsFacts facts;
  // Zero-initialised, so both fields stay empty if uname fails and the fallbacks below apply.
  struct utsname info {};
  if (::uname(&info) == 0) {
    facts.release = info.release;
    facts.machine = info.machine;
  }
  if (facts.release.empty()) facts.release = "unknown";
  // When uname gives no machine name, the architecture this binary was compiled for is used.
  if (facts.machine.empty()) {
#if defined(__x86_64__)
    facts.machine = "x86_64";
#elif defined(__aarch64__)
    facts.machine = "aarch64";
#else
    facts.machine = "unknown";
#endif
  }
  return facts;
}

// Status code followed by its reason phrase, or by a marker text when reason_phrase knows none.
std::string status_text(long status) {
  auto reason = http::reason_phrase(status);
  if (reason.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, reason);
}

// Sends through the App's sender; without one (a bare App) the event is
// dropped, as a failed send would be.
void submit(App& app, std::string event_name, AnalyticsProps props) {
  if (auto* sender = analytics_sender(app)) {
    sender->send(std::move(event_name), std::move(props));
  } else {
    TLOG_DEBUG(kAnalyticsTarget, "Analytics sender not available; dropped '{}'", event_name);
  }
}

}  // namespace

// ----- sender -----

AnalyticsSender::AnalyticsSender(EndpointSet endpoints)
    : m_endpoints(std::move(endpoints)), m_runner(std::chrono::seconds(5)) {}

AnalyticsSender::~AnalyticsSender() {
  // Sends still waiting on the network are abandoned, not waited for.
  m_shutdown.cancel();
  // Cancelling first makes in-flight sends end early; waiting then keeps queued tasks, which
  // capture `this`, from touching members after they are destroyed.
  m_runner.wait_idle();
}

void AnalyticsSender::send(std::string event_name, AnalyticsProps props) {
  // The lambda is mutable so that props can be moved into track_event; event_name is kept for the
  // warning below.
  m_runner.spawn([this, event_name = std::move(event_name), props = std::move(props)]() mutable {
    auto result = track_event(m_endpoints, event_name, std::move(props), m_shutdown);
    // A failed send is only logged; nothing is retried and the caller never sees the outcome.
    if (!result)
      TLOG_WARN(kAnalyticsTarget, "Analytics error for '{}': {}", event_name,
                result.error().message());
  });
}

// Runs on the same runner as send, so the destructor's wait covers this work too.
void AnalyticsSender::spawn(std::function<void()> work) { m_runner.spawn(std::move(work)); }

void AnalyticsSender::wait_idle() { m_runner.wait_idle(); }

AnalyticsSender* analytics_sender(App& app) {
  // Null when the App has no registered sender state; callers treat that as "drop the event".
  if (!app.has_state<AnalyticsSender>()) return nullptr;
  return &app.state<AnalyticsSender>();
}

// ----- event building -----

const std::string& analytics_session_id() {
  // call_once yields exactly one id even when the first calls race; every caller gets a reference
  // to the same static string.
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> draw(0, 99'999'999);
    // Seconds, then the draw padded to eight digits: 1000 seconds and a draw of 42 give
    // "100000000042".
    id = fmt::format("{}{:08d}", now_unix_seconds(), draw(rng));
  });
  return id;
}

SystemProps get_system_props(const EndpointSet& endpoints) {
  // Loaded on every call, i.e. once per event sent.
  AppConfig config = AppConfig::load(endpoints);
  OsFacts os = read_os_facts();
  SystemProps props;
  props.locale = read_locale();
  props.os_name = "linux";
  props.os_version = std::move(os.release);
  // Debug flag and build mode are fixed values, not detected from the build.
  props.is_debug = false;
  props.app_version = kVersionText;
  props.sdk_version = fmt::format("quillmar-tandemix@{}", kVersionText);
  props.environment = std::move(config.environment);
  props.backend_url = std::move(config.backend_url);
  props.arch = std::move(os.machine);
  props.build_mode = "release";
  return props;
}

Result<void> track_event(const EndpointSet& endpoints, const std::string& event_name,
                         AnalyticsProps props, const CancelToken& cancel) {
  // An API key that contains "EU" selects the EU collector; any other key selects the US one.
  const std::string& base = endpoints.analytics_api_key.find("EU") != std::string::npos
                                ? endpoints.analytics_eu_url
                                : endpoints.analytics_us_url;
  SystemProps system = get_system_props(endpoints);
  // Only this event copies these system fields into its own props, overwriting props of the same
  // names.
  if (event_name == "user_logged_in") {
    props["environment"] = system.environment;
    props["backend_url"] = system.backend_url;
    props["arch"] = system.arch;
    props["build_mode"] = system.build_mode;
  }

  AnalyticsEvent event;
  event.timestamp = now_rfc3339_utc();
  event.session_id = analytics_session_id();
  event.event_name = event_name;
  event.system_props = std::move(system);
  event.props = std::move(props);

  // The collector receives a batch holding exactly one event.
  Json batch = Json::array();
  batch.push_back(write_json(event));
  auto body = dump_json(batch);
  // A serialisation failure carries the same prefix as a transport failure.
  if (!body) return fail(body.error().wrap("Failed to send event"));

  http::Request request;
  request.method = "POST";
  request.url = base + std::string(kEventsPath);
  request.add_header("Content-Type", "application/json");
  request.add_header("App-Key", endpoints.analytics_api_key);
  request.body = std::move(*body);
  // Each send has its own bound; nobody waits for it.
  request.timeout = std::chrono::seconds(30);

  auto response = http::send(request, cancel);
  if (!response) return fail(response.error().wrap("Failed to send event"));
  // A non-2xx answer is logged, but the function still reports success.
  if (!response->ok())
    TLOG_WARN(kAnalyticsTarget, "⚠️ Analytics event failed: {}", status_text(response->status));
  return {};
}

Result<void> track_analytics_event(App& app, std::string event_name,
                                   std::optional<AnalyticsProps> properties) {
  // Absent properties become an empty map; this function always reports success.
  submit(app, std::move(event_name), properties ? std::move(*properties) : AnalyticsProps{});
  return {};
}

// ----- native usage events -----

std::string workspace_type_for_desk(db::Connection& conn, const std::string& desk_id) {
  auto category = workspace::get_desk_category(conn, desk_id);
  return category ? *category : std::string(kDefaultWorkspaceType);
}

std::string workspace_type_for_desk(const std::filesystem::path& db_path,
                                    const std::string& desk_id) {
  auto conn = db::open_connection(db_path);
  // A database that cannot be opened yields the same default as an unknown desk.
  if (!conn) return std::string(kDefaultWorkspaceType);
  return workspace_type_for_desk(*conn, desk_id);
}

ToolNameParts split_tool_name(const std::string& name) {
  // Exactly one underscore splits into (server, tool): "fs_read" gives ("fs", "read"), while
  // "fs_read_file" and "read" give ("unknown", name).
  auto first = name.find('_');
  if (first != std::string::npos && name.find('_', first + 1) == std::string::npos)
    return {name.substr(0, first), name.substr(first + 1)};
  return {"unknown", name};
}

std::string tool_error_category(const std::optional<std::string>& error, bool timed_out) {
  // The order of checks matters: a text containing both "timeout" and "invalid" gives "timeout",
  // and matching is case-sensitive, so only "Cancelled" with a capital C counts.
  if (timed_out) return "timeout";
  if (!error) return "unknown";
  const std::string& text = *error;
  auto has = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("timeout")) return "timeout";
  if (has("invalid") || has("parameter")) return "invalid_params";
  if (has("Cancelled")) return "cancelled";
  return "server_error";
}

int64_t round_file_size_kb(double size_kb) {
  // NaN, infinities, zero and negatives give 0; std::round rounds halves away from zero, so 1.5
  // gives 2.
  if (!std::isfinite(size_kb) || size_kb <= 0) return 0;
  return static_cast<int64_t>(std::round(size_kb));
}

void track_mcp_server_connected(App& app, std::string server_name, uint64_t tool_count) {
  // connection_time_ms is always sent as 0.
  submit(app, "mcp_server_connected",
         {{"server_name", std::move(server_name)},
          {"connection_time_ms", 0},
          {"tool_count", tool_count}});
}

void track_mcp_server_added(App& app, std::string server_name, std::string_view transport_type,
                            std::string workspace_type) {
  submit(app, "mcp_server_added",
         {{"server_name", std::move(server_name)},
          {"transport_type", transport_type == "http-streamable" ? "http-streamable" : "stdio"},
          {"workspace_type", std::move(workspace_type)}});
}

void track_conversation_created(App& app, std::string workspace_type, bool is_first_conversation) {
  submit(app, "conversation_created",
         {{"workspace_type", std::move(workspace_type)},
          {"is_first_conversation", is_first_conversation}});
}

void track_prompt_created(App& app, std::string desk_id, uint64_t variable_count) {
  // Without a sender, the database path is never looked up.
  auto* sender = analytics_sender(app);
  if (!sender) return;
  // The sender pointer stays valid for the task because the sender's destructor waits for its
  // runner; the send inside queues one more task.
  sender->spawn([sender, db_path = db::get_db_path(app), desk_id = std::move(desk_id),
                 variable_count] {
    sender->send("prompt_created", {{"has_variables", variable_count != 0},
                                    {"variable_count", variable_count},
                                    {"workspace_type", workspace_type_for_desk(db_path, desk_id)}});
  });
}

void track_file_attached(App& app, std::optional<std::string> file_type, double file_size_kb) {
  submit(app, "file_attached",
         {{"file_type", file_type ? std::move(*file_type) : std::string("unknown")},
          {"file_size_kb", round_file_size_kb(file_size_kb)},
          {"source", "local"}});
}

void track_credential_stored(App& app, std::string provider) {
  // vault_method is always "manual".
  submit(app, "credential_stored", {{"provider", std::move(provider)}, {"vault_method", "manual"}});
}

void track_tool_execution(App& app, std::string tool_name, bool success, uint64_t execution_time_ms,
                          std::optional<std::string> error, std::string workspace_type,
                          bool timed_out) {
  ToolNameParts parts = split_tool_name(tool_name);
  if (success) {
    submit(app, "tool_executed",
           {{"tool_name", std::move(parts.tool_name)},
            {"server_name", std::move(parts.server_name)},
            {"execution_time_ms", execution_time_ms},
            {"workspace_type", std::move(workspace_type)}});
  } else {
    // The failure event carries no execution time or workspace type, only the error category.
    submit(app, "tool_execution_failed",
           {{"tool_name", std::move(parts.tool_name)},
            {"server_name", std::move(parts.server_name)},
            {"error_category", tool_error_category(error, timed_out)}});
  }
}

void track_magic_operation_used(App& app, std::string operation_type, std::string desk_id) {
  auto* sender = analytics_sender(app);
  if (!sender) return;
  // The operation is always reported with success true.
  sender->spawn([sender, db_path = db::get_db_path(app), operation_type = std::move(operation_type),
                 desk_id = std::move(desk_id)] {
    sender->send("magic_operation_used",
                 {{"operation_type", operation_type},
                  {"success", true},
                  {"workspace_type", workspace_type_for_desk(db_path, desk_id)}});
  });
}

}  // namespace tandemix::commands
