#pragma once
// `MCPClientWrapper`: the application's side of one tool server. It holds the
// server's launch settings (never changed after construction), one session
// over stdio or streamable HTTP, and the tools, resources and prompts that the
// last discovery found.
//
// Threading: a wrapper is shared (the registry hands out shared handles, so
// no registry lock is held while a server is asked anything). connect,
// discover_capabilities and disconnect are serialised per wrapper by an
// internal lifecycle mutex; calls, reads and listings run concurrently on the
// current session, each under its own deadline. The lists and the state sit
// behind a small mutex held only to copy them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/types.hpp"
#include "models/failure_facts.hpp"
#include "support/cancel.hpp"
#include "support/json_parse.hpp"
#include "support/result.hpp"

namespace tandemix::mcp {

class Session;

// Deadlines of the requests sent to a server.
// The handshake: a package is downloaded before its server starts
// (transport::kPackageInstallTimeout), but a server may still set up at
// length before it answers.
inline constexpr std::chrono::seconds kHandshakeTimeout{120};
inline constexpr std::chrono::seconds kHealthCheckTimeout{5};
inline constexpr std::chrono::seconds kListingTimeout{30};
inline constexpr std::chrono::seconds kNamespacedCallTimeout{30};
inline constexpr std::chrono::seconds kServerCallTimeout{300};

// Client identity sent in every handshake.
inline constexpr const char* kClientName = "quillmar-tandemix";
inline constexpr const char* kClientTitle = "Quillmar Tandemix";
inline constexpr const char* kClientVersion = "0.3.6";

class MCPClientWrapper {
 public:
  // `resource_dir`: the application's resource folder, where a local
  // server's runtime is found (transport::launch_nodejs_dir); empty leaves
  // only the runtime override (tests).
  explicit MCPClientWrapper(MCPServerConfig config, std::filesystem::path resource_dir = {});
  // Ends a session that is still open (its child process group included).
  ~MCPClientWrapper();
  MCPClientWrapper(const MCPClientWrapper&) = delete;
  MCPClientWrapper& operator=(const MCPClientWrapper&) = delete;

  const MCPServerConfig& config() const { return m_config; }
  ConnectionState state() const;
  bool is_connected() const { return state().is_connected(); }
  std::vector<MCPTool> tools() const;
  std::vector<MCPResource> resources() const;
  std::vector<MCPPrompt> prompts() const;
  MCPCapabilities capabilities() const;
  // Whether a session is present and its transport still open.
  bool has_live_session() const;
  // The revision the server agreed to (empty before a handshake).
  std::string protocol_version() const;

  // Open the session, health check, discovery. Success at once when already
  // Connected. Errors: "Failed to establish stdio connection: …",
  // "Failed to establish HTTP connection: …",
  // "Connection established but server is not responding properly: …",
  // "Failed to discover capabilities: …" (the server went away meanwhile).
  Result<void> connect(const CancelToken& cancel = CancelToken::none());
  // The facts of the last connect's failure (the step it failed at, the
  // HTTP status, whether the address could not be reached); nothing after a
  // connect that succeeded or before any.
  std::optional<models::FailureFacts> connect_failure() const;

  // Lists tools, resources and prompts again (every page, up to 100 each).
  // A kind whose listing fails keeps its list and logs a warning; fails only
  // when there is a session and its transport has closed (the server is
  // gone), so a refresh can tell a dead server from a partial one. Without a
  // session: success, nothing touched.
  Result<void> discover_capabilities(const CancelToken& cancel = CancelToken::none());

  // Called once when the session of a Connected client ends by itself (the
  // child exited or closed its output, the server ended the HTTP session or
  // can no longer be reached), after the client has moved to Error; with no
  // lock held, on the thread that noticed the end (the transport's, or that
  // of a request that failed with it, before the request returns). Never for
  // disconnect() or a failed connect. Set before connect().
  using EndHandler = std::function<void(const Error& reason)>;
  void on_end(EndHandler handler);

  // Ends the session (closing stdin, then SIGTERM/SIGKILL to the child's
  // group, or DELETE over HTTP); state Disconnected; lists emptied. Never
  // fails.
  void disconnect();

  // resources/read; the result object (with "contents").
  Result<Json> get_resource(const std::string& uri,
                            const CancelToken& cancel = CancelToken::none()) const;
  // prompts/get; arguments are sent only when they are an object.
  Result<Json> get_prompt(const std::string& name, const Json& arguments,
                          const CancelToken& cancel = CancelToken::none()) const;
  // tools/call under kServerCallTimeout; arguments are sent only when they
  // are an object. The result: "content", then "structuredContent",
  // "isError" and "_meta" when the server sent them.
  Result<Json> call_tool(const std::string& name, const Json& arguments,
                         const CancelToken& cancel = CancelToken::none()) const;
  // Same under `seconds`; on expiry "Tool execution timed out after {seconds}
  // seconds" (and the server is told the request was cancelled).
  Result<Json> call_tool_with_timeout(const std::string& name, const Json& arguments,
                                      std::chrono::seconds seconds,
                                      const CancelToken& cancel = CancelToken::none()) const;

 private:
  // Both say in `step` how far they got when they fail (kStart: nothing was
  // contacted; kHandshake: the opening handshake failed).
  Result<void> connect_stdio(const CancelToken& cancel, models::FailureStep& step);
  Result<void> connect_http_streamable(const CancelToken& cancel, models::FailureStep& step);
  Result<void> verify_connection(const CancelToken& cancel);
  Result<void> discover_locked(const CancelToken& cancel);
  std::shared_ptr<Session> session() const;
  // Has `session` tell session_ended of its end.
  void watch(const std::shared_ptr<Session>& session);
  void session_ended(const Session* ended, const Error& reason) const;
  // After a request on `session` failed: when the session has ended, this
  // client leaves Connected before the failure is handed back (the end's
  // own report, on the transport's thread, may come a moment later), so
  // whoever asks next (a turn's next round) no longer finds it connected.
  void leave_if_ended(const std::shared_ptr<Session>& session) const;
  void set_session(std::shared_ptr<Session> session);
  Result<Json> call_tool_for(const std::string& name, const Json& arguments,
                             std::chrono::seconds seconds, const CancelToken& cancel) const;
  // One request under kServerCallTimeout whose answer must be an object;
  // answered with its keys sorted.
  Result<Json> request_object(const char* method, Json params, const CancelToken& cancel) const;

  const MCPServerConfig m_config;
  const std::filesystem::path m_resource_dir;
  std::mutex m_lifecycle;      // serialises connect / discover / disconnect
  mutable std::mutex m_mutex;  // guards the fields below
  // Mutable: a request (const) that finds its session ended moves it on.
  mutable ConnectionState m_state;
  std::vector<MCPTool> m_tools;
  std::vector<MCPResource> m_resources;
  std::vector<MCPPrompt> m_prompts;
  std::shared_ptr<Session> m_session;
  std::string m_protocol_version;
  std::optional<models::FailureFacts> m_connect_failure;
  EndHandler m_on_end;
};

// Masks secrets in a launch argument before it is logged: a URL's as
// url::mask_secrets masks them (every query value), `--flag=value` and
// `KEY=value` arguments' values.
std::string mask_argument(const std::string& argument);

}  // namespace tandemix::mcp
