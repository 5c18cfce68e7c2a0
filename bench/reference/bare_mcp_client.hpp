#pragma once
// The reference MCP client: newline-delimited JSON-RPC over a child's
// stdin/stdout and nothing else (no request table, no reader thread, no
// result shaping). What a tools/call costs when the client adds nothing.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tandemix::bench {

class BareMcpClient {
 public:
  // Starts `argv` (argv[0] is an absolute path) with pipes on stdin/stdout.
  explicit BareMcpClient(const std::vector<std::string>& argv);
  ~BareMcpClient();
  BareMcpClient(const BareMcpClient&) = delete;
  BareMcpClient& operator=(const BareMcpClient&) = delete;

  // initialize + notifications/initialized; false when the server did not answer.
  bool handshake();
  // One request line out, lines in until the answer with this id; the parsed answer.
  nlohmann::json request(const std::string& method, const nlohmann::json& params);

 private:
  bool read_line(std::string& line);
  bool write_all(const std::string& text);

  int m_pid = -1;
  int m_in = -1;   // the child's stdin
  int m_out = -1;  // the child's stdout
  long long m_next_id = 0;
  std::string m_buffer;
};

}  // namespace tandemix::bench
