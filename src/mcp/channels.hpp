#pragma once
// The two transports of a session (see session.hpp).
//
// Stdio: the server is a child process in its own process group; messages
// are single lines of JSON on its stdin and stdout. One reader thread reads
// stdout (lines up to kMaxFrameBytes; a longer one ends the session with a
// clear error, a line that is not JSON is logged and skipped); a second
// thread drains stderr into the debug log so a chatty server never blocks.
// What is logged of its output has the server's own env and header values
// masked.
// When the child exits (even while a program it started still holds its
// output) or its output ends, the session learns it at once, with how the
// child ended; what the child started is ended with it.
//
// Streamable HTTP: each message is one POST; the answer is 202 (nothing to
// read), a JSON body, or an event stream read as it arrives (each event up
// to kMaxFrameBytes). The session id the server hands out is sent back on
// every later request, the agreed revision as MCP-Protocol-Version, and
// closing the channel sends DELETE for the session. Once the handshake is
// done, the session ends when the server ends it (404 on its session id) or
// when a request cannot reach the server at all (refused before it went
// out, host gone, TLS refused); a request that times out after it went out
// ends nothing. A request that went out and whose answer was dropped (the
// connection closed or reset before any answer, a refused resume of its
// stream) fails with FailureReason::kDropped, and the server is pinged at
// once: only a ping that cannot reach it ends the session, an answering
// server stays. What it logs or fails with of a server's answers (a body that is
// no message, a status line, a content type, an event id) has the server's
// own env and header values masked.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mcp/session.hpp"
#include "support/process.hpp"

namespace tandemix::mcp {

// How long an HTTP request may take to reach the server (connect and TLS),
// within its own limit.
inline constexpr std::chrono::seconds kHttpConnectTimeout{10};

// Starts the child. The error is the operating system's text. `secrets`
// (the server's own env and header values) are masked in every line of its
// output that is logged.
Result<std::unique_ptr<Channel>> spawn_stdio_channel(const process::Command& command,
                                                     std::string server_name,
                                                     std::vector<std::string> secrets = {});

// Headers are sent as given (after the caller's own checks). `secrets` as
// for stdio.
std::unique_ptr<Channel> make_http_channel(std::string url,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::string server_name,
                                           std::vector<std::string> secrets = {});

}  // namespace tandemix::mcp
