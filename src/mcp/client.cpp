/*
 * Manages one configured MCP server's connection. connect opens a stdio or streamable-HTTP
 * session, completes the initialize handshake, checks health with tools/list, and then lists
 * tools, resources and prompts by following cursors. m_lifecycle makes connect, discovery and
 * disconnect run one at a time. m_mutex guards the session pointer, state, protocol version,
 * capability lists and failure facts, and it is never held while a session closes. A session's end
 * is reported through session_ended, and only while that session is current and connected.
 * Commands, URLs and header values are masked before they are logged.
 */
#include "mcp/client.hpp"

#include <algorithm>

#include "logging/flow.hpp"
#include "logging/logger.hpp"
#include "mcp/channels.hpp"
#include "mcp/frames.hpp"
#include "mcp/session.hpp"
#include "mcp/transport.hpp"
#include "support/url.hpp"

namespace tandemix::mcp {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::mcp::client";
// Caps cursor-following in list_all: a server that keeps returning a cursor yields at most 100
// pages of each kind, and what was gathered is then kept with a warning.
constexpr int kMaxListingPages = 100;

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Every log line uses this bounded form of the name rather than the raw configured one.
std::string name_for_log(const MCPServerConfig& config) { return bounded_text(config.name, 200); }

// "{command} {args}" as configured, with secrets masked.
std::string command_line_for_log(const MCPServerConfig& config) {
  // A config with no command still logs a line, with "unknown" in its place. Each argument is
  // masked on its full text before it is cut to 500.
  std::string line = config.command ? bounded_text(*config.command, 200) : "unknown";
  std::vector<std::string> masked;
  for (const auto& arg : config.args) masked.push_back(bounded_text(mask_argument(arg), 500));
  std::string joined;
  // Arguments are joined with single spaces. For example, "npx" with ["-y", "TOKEN=x"] gives "npx
  // -y TOKEN=***".
  for (size_t i = 0; i < masked.size(); ++i) joined += (i ? " " : "") + masked[i];
  return line + " " + joined;
}

// Header names are compared case-insensitively over ASCII, so "authorization" counts as
// Authorization. The unsigned char casts keep tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A value like "Bearer abc" or "Basic abc" already names its scheme.
bool has_auth_scheme(std::string_view value) {
  // The scheme is the text before the first space and may hold only letters, digits, '-', '_' and
  // '.'. "Bearer abc" passes. " abc" (space first), "abc" (no space) and "Bearer: abc" (':' not
  // allowed) all fail.
  size_t space = value.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  return std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(space), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// Stored credentials travel only encrypted or to this machine.
bool may_carry_secrets(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && url::is_loopback(*parsed);
}

// The text the transport is given. A loopback judgement holds only for the
// host curl connects to, and curl reads the host out of the text by rules of
// its own ("127.0.0.1." goes to the resolver as a name): a plain-http
// loopback URL is handed on as parsed, so the judged address is the one
// reached.
std::string transport_url(const std::string& text) {
  auto parsed = url::parse(text);
  // Anything other than a parsed, plain-http, loopback URL is passed on exactly as configured;
  // only that one case is re-serialised.
  if (!parsed || parsed->scheme != "http" || !url::is_loopback(*parsed)) return text;
  return url::serialize(*parsed);
}

// A listed page's items and its next cursor.
struct Page {
  std::vector<Json> items;
  // Stays empty when the answer has no string nextCursor; a nextCursor of another type is ignored
  // rather than refused.
  std::optional<std::string> next_cursor;
};

Result<Page> read_page(const Json& result, const char* key) {
  // A non-object result, and a missing or non-array list under `key`, both give the same generic
  // error.
  if (!result.is_object()) return fail("Unexpected response type from the server");
  auto items = result.find(key);
  if (items == result.end() || !items->is_array())
    return fail("Unexpected response type from the server");
  Page page;
  for (const auto& item : *items) page.items.push_back(item);
  if (auto cursor = result.find("nextCursor"); cursor != result.end() && cursor->is_string())
    page.next_cursor = cursor->get<std::string>();
  return page;
}

// The call-tool result in its declared key order; the content blocks are
// kept whatever their kind.
Result<Json> call_result_of(const Json& result) {
  if (!result.is_object()) return fail("Unexpected response type from the server");
  Json out = Json::object();
  auto content = result.find("content");
  // Content that is present but not an array is refused. Absent content becomes an empty array, so
  // `out` always has a content key.
  if (content != result.end() && !content->is_array())
    return fail("Unexpected response type from the server");
  out["content"] = content == result.end() ? Json::array() : sort_keys(*content);
  if (auto it = result.find("structuredContent"); it != result.end())
    out["structuredContent"] = sort_keys(*it);
  // isError is copied unchanged, while the other three fields go through sort_keys. Any other
  // top-level key of the result is dropped.
  if (auto it = result.find("isError"); it != result.end()) out["isError"] = *it;
  if (auto it = result.find("_meta"); it != result.end()) out["_meta"] = sort_keys(*it);
  return out;
}

// What a failed handshake says: a time limit names the one that passed (the
// address not reached within its connect limit, or no answer to
// initialize), anything else its own text.
std::string handshake_failure_text(const Error& error, bool over_http) {
  // Only time-outs are reworded. Over HTTP, a time-out that never reached the server reads "could
  // not connect within 10 seconds". Every other time-out names kHandshakeTimeout.
  if (!error.is(ErrorKind::kTimeout)) return error.message();
  if (over_http && error.unreachable())
    return "could not connect within " + std::to_string(kHttpConnectTimeout.count()) + " seconds";
  return "no answer to initialize within " + std::to_string(kHandshakeTimeout.count()) + " seconds";
}

}  // namespace

// ----- masking -----

std::string mask_argument(const std::string& argument) {
  // An argument containing "://" is masked as a URL first. That result stands when masking changed
  // the text, or when there is no '=' to fall back on. Otherwise the argument goes on to the
  // name=value rules below.
  if (argument.find("://") != std::string::npos) {
    std::string masked = url::mask_secrets(argument);
    if (masked != argument || argument.find('=') == std::string::npos) return masked;
  }
  size_t eq = argument.find('=');
  // With no '=' or a leading '=', the argument is returned as is.
  if (eq == std::string::npos || eq == 0) return argument;
  std::string_view name(argument.data(), eq);
  // A flag form such as "--token=abc" becomes "--token=***".
  if (name.starts_with("-")) return argument.substr(0, eq + 1) + "***";
  // A name made only of letters, digits and '_' that does not start with a digit is masked too.
  // "API_KEY=abc" gives "API_KEY=***", while "1X=abc" and "a.b=c" stay unchanged.
  bool identifier = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
  if (identifier && !std::isdigit(static_cast<unsigned char>(name.front())))
    return argument.substr(0, eq + 1) + "***";
  return argument;
}

// ----- the wrapper -----

MCPClientWrapper::MCPClientWrapper(MCPServerConfig config, std::filesystem::path resource_dir)
    : m_config(std::move(config)), m_resource_dir(std::move(resource_dir)) {}

// As in set_session, the session is swapped out under m_mutex and closed only after the lock is
// released.
MCPClientWrapper::~MCPClientWrapper() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(m_mutex);
    session.swap(m_session);
  }
  if (session) session->close();
}

ConnectionState MCPClientWrapper::state() const {
  std::lock_guard lock(m_mutex);
  return m_state;
}
std::vector<MCPTool> MCPClientWrapper::tools() const {
  std::lock_guard lock(m_mutex);
  return m_tools;
}
std::vector<MCPResource> MCPClientWrapper::resources() const {
  std::lock_guard lock(m_mutex);
  return m_resources;
}
std::vector<MCPPrompt> MCPClientWrapper::prompts() const {
  std::lock_guard lock(m_mutex);
  return m_prompts;
}
MCPCapabilities MCPClientWrapper::capabilities() const {
  std::lock_guard lock(m_mutex);
  // One lock gives a consistent snapshot of all three lists; three separate getters could return
  // lists from different discoveries.
  return {m_tools, m_resources, m_prompts};
}
bool MCPClientWrapper::has_live_session() const {
  // A session can stay stored after it ended, because session_ended only changes the state.
  // Openness is therefore checked on the session itself.
  auto current = session();
  return current && current->is_open();
}
std::string MCPClientWrapper::protocol_version() const {
  std::lock_guard lock(m_mutex);
  return m_protocol_version;
}

std::shared_ptr<Session> MCPClientWrapper::session() const {
  std::lock_guard lock(m_mutex);
  return m_session;
}

void MCPClientWrapper::set_session(std::shared_ptr<Session> session) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(m_mutex);
    old = std::exchange(m_session, std::move(session));
  }
  // Ending the old session waits for its process; no lock is held for it.
  if (old) old->close();
}

Result<void> MCPClientWrapper::connect(const CancelToken& cancel) {
  // m_lifecycle is held for the whole connect, so a concurrent connect, discovery or disconnect
  // waits. A second connect on a connected wrapper returns at once without touching the session.
  std::lock_guard lifecycle(m_lifecycle);
  {
    std::lock_guard lock(m_mutex);
    if (m_state.is_connected()) return {};
    m_state = ConnectionState::connecting();
    // Cleared before any step, so an earlier attempt's failure is never reported for this one.
    m_connect_failure.reset();
  }
  // The failure's facts are kept beside its text, so the interface words it
  // without reading the text.
  auto failed = [&](Error error, models::FailureStep step) {
    std::lock_guard lock(m_mutex);
    // The facts record the step that failed, which is tagged kStart, kHandshake, kCheck or
    // kDiscover below.
    m_connect_failure = models::failure_facts(error, step);
    // A limit that passed (an install that took too long) reads as a time-out.
    if (!m_connect_failure->reason && error.is(ErrorKind::kTimeout))
      m_connect_failure->reason = FailureReason::kTimeout;
    return fail(std::move(error));
  };
  // The transport's connect updates `step` through its reference. A failure before the session
  // exists is tagged kStart, and one from the handshake onward is tagged kHandshake.
  models::FailureStep step = models::FailureStep::kStart;
  if (m_config.transport_type == TransportType::kStdio) {
    if (auto opened = connect_stdio(cancel, step); !opened)
      return failed(opened.error().wrap("Failed to establish stdio connection"), step);
  } else {
    if (auto opened = connect_http_streamable(cancel, step); !opened)
      return failed(opened.error().wrap("Failed to establish HTTP connection"), step);
  }
  // The health check and discovery both run on the session that set_session just stored.
  if (auto healthy = verify_connection(cancel); !healthy)
    return failed(
        healthy.error().wrap("Connection established but server is not responding properly"),
        models::FailureStep::kCheck);
  // A refused listing is only a warning; a server that went away while it was
  // being listed is not connected.
  if (auto discovered = discover_locked(cancel); !discovered)
    return failed(discovered.error().wrap("Failed to discover capabilities"),
                  models::FailureStep::kDiscover);
  // Connected only while the session is open: an end that came before this
  // point is this connect's failure, one that comes after it is told by
  // session_ended (both decided under m_mutex).
  std::optional<Error> gone;
  {
    std::lock_guard lock(m_mutex);
    if (m_session && m_session->is_open())
      m_state = ConnectionState::connected();
    else
      gone = m_session ? m_session->close_error() : Error("Service not connected");
  }
  if (gone)
    return failed(gone->wrap("Failed to discover capabilities"), models::FailureStep::kDiscover);
  return {};
}

void MCPClientWrapper::on_end(EndHandler handler) {
  std::lock_guard lock(m_mutex);
  // Only one handler is kept; a later call replaces it.
  m_on_end = std::move(handler);
}

void MCPClientWrapper::watch(const std::shared_ptr<Session>& session) {
  // The session ends before this wrapper does (the destructor closes it,
  // and a closed session tells nobody), so `this` outlives every call.
  session->on_end(
      [this, watched = session.get()](const Error& reason) { session_ended(watched, reason); });
}

void MCPClientWrapper::session_ended(const Session* ended, const Error& reason) const {
  EndHandler told;
  {
    std::lock_guard lock(m_mutex);
    // Ends of sessions already replaced are dropped here. So are ends that come before connect
    // marks the state connected; connect's final check covers those.
    if (m_session.get() != ended || !m_state.is_connected()) return;
    m_state = ConnectionState::failed(reason.message());
    // The handler is copied under the lock and called after it is released, so it can use this
    // wrapper's locking getters without deadlocking.
    told = m_on_end;
  }
  // The registry logs the end (one line per failure).
  TLOG_DEBUG(kLogTarget, "🔴 [MCP] Server {} stopped: {}", name_for_log(m_config), reason.message());
  if (told) told(reason);
}

void MCPClientWrapper::leave_if_ended(const std::shared_ptr<Session>& session) const {
  // Called after a failed request. If the session is closed, its end is reported. A repeated
  // report is absorbed, because the first one sets the state to failed, and session_ended returns
  // early when the state is not connected.
  if (!session->is_open()) session_ended(session.get(), session->close_error());
}

std::optional<models::FailureFacts> MCPClientWrapper::connect_failure() const {
  std::lock_guard lock(m_mutex);
  return m_connect_failure;
}

Result<void> MCPClientWrapper::connect_stdio(const CancelToken& cancel, models::FailureStep& step) {
  step = models::FailureStep::kStart;
  const std::string name = name_for_log(m_config);
  TLOG_INFO(kLogTarget, "🔌 Connecting to MCP server via stdio: {}", name);
  // A command-creation failure returns through TRY unwrapped, with `step` still kStart.
  auto command = TRY(transport::create_transport_command(m_config, m_resource_dir, cancel));
  TLOG_INFO(kLogTarget, "🚀 Starting MCP server '{}' with command: {}", name,
            command_line_for_log(m_config));
  // The same secrets mask both the channel's logged output and the session's.
  const auto secrets = transport::launch_secrets(m_config);
  auto channel = spawn_stdio_channel(command, m_config.name, secrets);
  if (!channel) {
    // The connect's failure is logged once, by whoever connects.
    TLOG_DEBUG(kLogTarget, "Failed to spawn process for MCP server '{}': {}", name,
               channel.error().message());
    TLOG_DEBUG(kLogTarget, "Command was: {}", command_line_for_log(m_config));
    return fail("Failed to start MCP server '" + m_config.name + "': " + channel.error().message());
  }
  auto session = std::make_shared<Session>(std::move(*channel), m_config.name, SecretMask(secrets));
  // The watch is attached before start so that an end during the handshake is seen. session_ended
  // ignores that end, because this session is not stored yet.
  watch(session);
  step = models::FailureStep::kHandshake;
  auto initialized = [&]() -> Result<InitializeResult> {
    // start must run before initialize, and a start failure takes the same path as a failed
    // handshake.
    TRY(session->start());
    return session->initialize(duration_cast<milliseconds>(kHandshakeTimeout), cancel);
  }();
  if (!initialized) {
    std::string text = handshake_failure_text(initialized.error(), false);
    TLOG_DEBUG(kLogTarget, "Failed to initialize service for MCP server '{}': {}", name, text);
    // Nothing else holds this unstored session to close it, so it is closed here before returning.
    session->close();
    return fail(initialized.error().retold("Failed to initialize MCP server '" + m_config.name +
                                           "': " + text));
  }
  {
    std::lock_guard lock(m_mutex);
    // The version is stored before set_session, so a caller never sees the new session with the
    // old version.
    m_protocol_version = initialized->protocol_version;
  }
  set_session(std::move(session));
  return {};
}

Result<void> MCPClientWrapper::connect_http_streamable(const CancelToken& cancel,
                                                       models::FailureStep& step) {
  step = models::FailureStep::kStart;
  const std::string name = name_for_log(m_config);
  TLOG_INFO(kLogTarget, "🔌 Connecting to MCP server via HTTP-Streamable: {}", name);
  // A missing URL fails as invalid input before any header is built.
  if (!m_config.url)
    return fail("HTTP-Streamable transport requires URL", ErrorKind::kInvalidInput);
  const std::string& url = *m_config.url;
  const std::string url_for_log = bounded_text(url::mask_secrets(url), 500);
  TLOG_INFO(kLogTarget, "🚀 Starting HTTP-Streamable MCP server '{}' at URL: {}", name, url_for_log);

  bool auth = false;
  std::vector<std::pair<std::string, std::string>> headers;
  // An Authorization value without a scheme gets "Bearer " prefixed: "abc" becomes "Bearer abc",
  // while "Basic abc" is sent as is. Other headers pass unchanged.
  for (const auto& [header, value] : m_config.headers) {
    if (iequals(header, "Authorization")) {
      auth = true;
      headers.emplace_back(header, has_auth_scheme(value) ? value : "Bearer " + value);
    } else {
      headers.emplace_back(header, value);
    }
  }
  if (auth)
    TLOG_INFO(kLogTarget, "🔐 Using Authorization header for {}", name);
  else
    TLOG_INFO(kLogTarget, "🔓 No Authorization header for {}", name);
  // The check applies only when some header is stored as a secret. A config with no stored secret
  // headers has its URL scheme and host left unchecked here.
  if (!m_config.secret_header_names.empty() && !may_carry_secrets(url))
    return fail("Stored credentials are only sent over https or to a loopback address, not to " +
                    url_for_log,
                ErrorKind::kInvalidInput);
  if (auth)
    TLOG_DEBUG(kLogTarget, "Creating transport with auth for URL: {}", url_for_log);
  else
    TLOG_DEBUG(kLogTarget, "Creating transport without auth for URL: {}", url_for_log);

  // A server may quote a header it was sent in what it answers.
  const auto secrets = transport::launch_secrets(m_config);
  // The channel gets the URL from transport_url, while the logs show the masked original.
  auto session = std::make_shared<Session>(
      make_http_channel(transport_url(url), headers, m_config.name, secrets), m_config.name,
      SecretMask(secrets));
  watch(session);
  TLOG_INFO(kLogTarget, "📡 Transport created, attempting to serve...");
  step = models::FailureStep::kHandshake;
  auto initialized = [&]() -> Result<InitializeResult> {
    TRY(session->start());
    return session->initialize(duration_cast<milliseconds>(kHandshakeTimeout), cancel);
  }();
  if (!initialized) {
    const std::string details = handshake_failure_text(initialized.error(), true);
    // The connect's failure is logged once, by whoever connects.
    TLOG_DEBUG(kLogTarget, "Failed to initialize HTTP service for MCP server '{}'", name);
    TLOG_DEBUG(kLogTarget, "   Error details: {}", details);
    TLOG_DEBUG(kLogTarget, "   URL was: {}", url_for_log);
    TLOG_DEBUG(kLogTarget, "   Auth configured: {}", auth);
    // These hints appear only when the failure text contains "connection closed".
    if (details.find("connection closed") != std::string::npos) {
      TLOG_DEBUG(kLogTarget,
                 "   💡 Connection closed - server may require authentication or the endpoint "
                 "may be incorrect");
      TLOG_DEBUG(kLogTarget, "   💡 For SSE endpoints, make sure the URL ends with /sse");
      TLOG_DEBUG(kLogTarget, "   💡 For regular HTTP endpoints, use /mcp or the base URL");
    }
    session->close();
    return fail(initialized.error().retold("Failed to initialize HTTP MCP server '" +
                                           m_config.name + "': " + details));
  }
  TLOG_INFO(kLogTarget, "✅ HTTP service initialized successfully for {}", name);
  {
    std::lock_guard lock(m_mutex);
    m_protocol_version = initialized->protocol_version;
  }
  set_session(std::move(session));
  return {};
}

Result<void> MCPClientWrapper::verify_connection(const CancelToken& cancel) {
  auto current = session();
  if (!current) return fail("No service connection available");
  const std::string name = name_for_log(m_config);
  TLOG_INFO(kLogTarget, "🔍 Verifying MCP server connection for: {}", name);
  auto answer = current->request("tools/list", Json::object(),
                                 duration_cast<milliseconds>(kHealthCheckTimeout), cancel);
  // A time-out keeps its error but replaces the text; other failures are wrapped instead.
  if (!answer && answer.error().is(ErrorKind::kTimeout)) {
    TLOG_DEBUG(kLogTarget, "MCP server {} health check timed out after 5 seconds", name);
    return fail(answer.error().retold("Server health check timed out after 5 seconds"));
  }
  // A reply counts as healthy only if it has a tools array. A request failure and a malformed
  // reply share the same wrapping.
  Result<Page> page = answer ? read_page(*answer, "tools") : fail(answer.error());
  if (!page) {
    TLOG_DEBUG(kLogTarget, "MCP server {} failed health check: {}", name, page.error().message());
    return fail(page.error().wrap("Server health check failed"));
  }
  TLOG_INFO(kLogTarget, "✅ MCP server {} is healthy and has {} tools available", name,
            page->items.size());
  return {};
}

Result<void> MCPClientWrapper::discover_capabilities(const CancelToken& cancel) {
  // The public entry takes m_lifecycle itself; connect calls discover_locked directly because it
  // already holds that lock.
  std::lock_guard lifecycle(m_lifecycle);
  return discover_locked(cancel);
}

Result<void> MCPClientWrapper::discover_locked(const CancelToken& cancel) {
  auto current = session();
  // With no session there is nothing to list, and discovery succeeds.
  if (!current) return {};
  const std::string name = name_for_log(m_config);

  // Every page of one kind, following nextCursor (bounded).
  auto list_all = [&](const char* method, const char* key) -> Result<std::vector<Json>> {
    std::vector<Json> all;
    std::optional<std::string> cursor;
    for (int page_number = 0; page_number < kMaxListingPages; ++page_number) {
      Json params = Json::object();
      if (cursor) params["cursor"] = *cursor;
      auto answer = current->request(method, std::move(params),
                                     duration_cast<milliseconds>(kListingTimeout), cancel);
      if (!answer) return fail(answer.error());
      auto page = TRY(read_page(*answer, key));
      for (auto& item : page.items) all.push_back(std::move(item));
      // An empty cursor ends the listing just like a missing one.
      if (!page.next_cursor || page.next_cursor->empty()) return all;
      cursor = std::move(page.next_cursor);
    }
    TLOG_WARN(kLogTarget, "⚠️ [MCP] {} of {} stopped after {} pages", key, name,
              kMaxListingPages);
    return all;
  };

  // One kind's listing replaces what the client knew of it; the log line
  // says how many were found, or that the server offers none.
  auto discover = [&](const char* method, const char* key, auto& into, auto from_protocol,
                      const char* found_line_icon, const char* label) {
    using Item = typename std::decay_t<decltype(into)>::value_type;
    // A failed listing of one kind keeps that kind's earlier list and logs that none are
    // available. The other kinds are still listed.
    auto items = list_all(method, key);
    size_t count = 0;
    if (items) {
      std::vector<Item> converted;
      converted.reserve(items->size());
      // Items are converted outside the lock; only the move into the member is locked.
      for (const auto& item : *items) converted.push_back(from_protocol(item));
      count = converted.size();
      std::lock_guard lock(m_mutex);
      into = std::move(converted);
    }
    if (count)
      TLOG_INFO(logging::kFlowTarget, "{} [MCP] {} discovered: {} ({} {})", found_line_icon, label,
                name, count, key);
    else
      TLOG_WARN(logging::kFlowTarget, "⚠️ [MCP] No {} available: {}", key, name);
  };
  discover("tools/list", "tools", m_tools, tool_from_protocol, "🔧", "Tools");
  discover("resources/list", "resources", m_resources, resource_from_protocol, "📋", "Resources");
  discover("prompts/list", "prompts", m_prompts, prompt_from_protocol, "💬", "Prompts");
  // A server that is gone cannot be refreshed: say so, so the registry
  // reconnects it instead of keeping a dead client.
  if (!current->is_open()) return fail(current->close_error());
  return {};
}

// Unlike session_ended, this also clears all three lists and sets the state to disconnected. A
// session closed here tells nobody, so m_on_end is not called.
void MCPClientWrapper::disconnect() {
  std::lock_guard lifecycle(m_lifecycle);
  std::shared_ptr<Session> current;
  {
    std::lock_guard lock(m_mutex);
    current.swap(m_session);
  }
  if (current) current->close();
  std::lock_guard lock(m_mutex);
  m_state = ConnectionState::disconnected();
  m_tools.clear();
  m_resources.clear();
  m_prompts.clear();
}

Result<Json> MCPClientWrapper::request_object(const char* method, Json params,
                                              const CancelToken& cancel) const {
  auto current = session();
  // Both resources/read and prompts/get go through here with kServerCallTimeout. A non-object
  // reply is refused, and an object reply comes back with sorted keys.
  if (!current) return fail("Service not connected");
  auto answer = current->request(method, std::move(params),
                                 duration_cast<milliseconds>(kServerCallTimeout), cancel);
  if (!answer) {
    leave_if_ended(current);
    return fail(answer.error());
  }
  if (!answer->is_object()) return fail("Unexpected response type from the server");
  return sort_keys(*answer);
}

Result<Json> MCPClientWrapper::get_resource(const std::string& uri,
                                            const CancelToken& cancel) const {
  Json params = Json::object();
  params["uri"] = uri;
  return request_object("resources/read", std::move(params), cancel);
}

Result<Json> MCPClientWrapper::get_prompt(const std::string& name, const Json& arguments,
                                          const CancelToken& cancel) const {
  Json params = Json::object();
  // Arguments that are not an object are left out of the request entirely.
  if (arguments.is_object()) {
    // Prompt arguments are text on the wire; a server refuses anything else.
    Json texts = sort_keys(arguments);
    // Each non-string value is replaced by its serialize_frame text, so every argument value sent
    // is a string.
    for (auto& value : texts)
      if (!value.is_string()) value = serialize_frame(value);
    params["arguments"] = std::move(texts);
  }
  params["name"] = name;
  return request_object("prompts/get", std::move(params), cancel);
}

Result<Json> MCPClientWrapper::call_tool_for(const std::string& name, const Json& arguments,
                                             std::chrono::seconds seconds,
                                             const CancelToken& cancel) const {
  auto current = session();
  if (!current) return fail("Service not connected");
  Json params = Json::object();
  // Tool arguments keep their JSON types; only their keys are sorted, unlike prompt arguments.
  if (arguments.is_object()) params["arguments"] = sort_keys(arguments);
  params["name"] = name;
  auto answer = current->request("tools/call", std::move(params),
                                 duration_cast<milliseconds>(seconds), cancel);
  if (!answer) {
    leave_if_ended(current);
    // Time-out and cancel errors are replaced by fixed texts of the same kind. A 30-second call
    // that lapses reads "Tool execution timed out after 30 seconds", and other errors pass through
    // unchanged.
    if (answer.error().is(ErrorKind::kTimeout))
      return fail("Tool execution timed out after " + std::to_string(seconds.count()) + " seconds",
                  ErrorKind::kTimeout);
    if (answer.error().is(ErrorKind::kCancelled))
      return fail("Tool execution cancelled", ErrorKind::kCancelled);
    return fail(answer.error());
  }
  return call_result_of(*answer);
}

Result<Json> MCPClientWrapper::call_tool(const std::string& name, const Json& arguments,
                                         const CancelToken& cancel) const {
  // Uses the default kServerCallTimeout; call_tool_with_timeout lets the caller choose the limit
  // instead.
  return call_tool_for(name, arguments, kServerCallTimeout, cancel);
}

Result<Json> MCPClientWrapper::call_tool_with_timeout(const std::string& name,
                                                      const Json& arguments,
                                                      std::chrono::seconds seconds,
                                                      const CancelToken& cancel) const {
  return call_tool_for(name, arguments, seconds, cancel);
}

}  // namespace tandemix::mcp
