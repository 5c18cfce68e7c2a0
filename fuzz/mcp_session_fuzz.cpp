// The JSON-RPC side of a tool-server session against a server that answers
// with fuzzed lines. The input is a stdio-like stream: one message per line,
// and groups of lines separated by an empty line. The session sends
// initialize, then tools/list, then tools/call; while each request is sent,
// the next group is delivered (as the HTTP transport delivers answers inside
// send), so answers, errors, batches, server requests and notifications
// meet a waiting request. Lines that are not frames are skipped as the
// transports skip them.
#include <memory>
#include <vector>

#include "fuzz_kit.hpp"
#include "mcp/frames.hpp"
#include "mcp/session.hpp"

using namespace tandemix;

namespace {

class ScriptedChannel final : public mcp::Channel {
 public:
  explicit ScriptedChannel(std::vector<std::vector<std::string_view>> groups)
      : m_groups(std::move(groups)) {}

  Result<void> start(MessageHandler on_message, CloseHandler on_close) override {
    m_on_message = std::move(on_message);
    m_on_close = std::move(on_close);
    return {};
  }

  Result<void> send(const Json& message, mcp::Clock::time_point, const CancelToken&) override {
    // Whatever the session writes must be a frame a server can read.
    if (!mcp::parse_frame(mcp::serialize_frame(message))) __builtin_trap();
    // Only requests (a method and an id) get the next group; answers to the
    // server's own requests and notifications are sent from inside delivery.
    if (m_delivering || !message.contains("method") || !message.contains("id")) return {};
    if (m_next >= m_groups.size()) return {};
    m_delivering = true;
    for (std::string_view line : m_groups[m_next++]) {
      if (line == "\x04") {  // the server goes away
        m_on_close(Error("Server closed the connection", ErrorKind::kNetwork));
        continue;
      }
      auto frame = mcp::parse_frame(line);
      if (frame) m_on_message(std::move(*frame));
    }
    m_delivering = false;
    return {};
  }

  void close() override {}

 private:
  std::vector<std::vector<std::string_view>> m_groups;
  size_t m_next = 0;
  bool m_delivering = false;
  MessageHandler m_on_message;
  CloseHandler m_on_close;
};

std::vector<std::vector<std::string_view>> split_groups(std::string_view text) {
  std::vector<std::vector<std::string_view>> groups(1);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty())
      groups.emplace_back();
    else
      groups.back().push_back(line);
  }
  return groups;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logging();
  auto session = std::make_shared<mcp::Session>(
      std::make_unique<ScriptedChannel>(split_groups(fuzz::bytes(data, size))), "fuzz");
  if (!session->start()) return 0;
  // Answers arrive inside send(), so no wait is needed: a zero timeout ends
  // each request at once when its answer did not come.
  const auto now = std::chrono::milliseconds(0);
  auto init = session->initialize(now);
  if (init) (void)mcp::serialize_frame(init->capabilities);
  auto tools = session->request("tools/list", Json::object(), now);
  if (tools) (void)mcp::sort_keys(*tools);
  Json params = Json::object();
  params["name"] = "echo";
  auto call = session->request("tools/call", std::move(params), now);
  if (!call) (void)call.error().message();
  session->close();
  return 0;
}
