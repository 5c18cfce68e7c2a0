/*
 * Runs a server as a child process with pipes on its stdin and stdout and speaks JSON-RPC to it,
 * one line per message. request sends a numbered message and reads lines until the answer with
 * that id, skipping unparsable lines and any other message; handshake is built on request and
 * comes before other calls. The destructor closes both pipes, then terminates and reaps the child.
 */
#include "bare_mcp_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tandemix::bench {

BareMcpClient::BareMcpClient(const std::vector<std::string>& argv) {
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 0 and 1 clears the flag, so
  // the child still gets its stdin and stdout.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn does no PATH search, so args[0] must be a path to the program.
  if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  m_in = to_child[1];
  m_out = from_child[0];
}

BareMcpClient::~BareMcpClient() {
  // Closing stdin first lets the server see end of input before SIGTERM; waitpid then reaps it.
  if (m_in >= 0) ::close(m_in);
  if (m_out >= 0) ::close(m_out);
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
}

bool BareMcpClient::write_all(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
    // A short write advances done and loops; zero or an error ends with false.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool BareMcpClient::read_line(std::string& line) {
  size_t scanned = 0;
  while (true) {
    if (auto nl = m_buffer.find('\n', scanned); nl != std::string::npos) {
      line.assign(m_buffer, 0, nl);
      m_buffer.erase(0, nl + 1);
      return true;
    }
    scanned = m_buffer.size();
    char chunk[65536];
    ssize_t got = ::read(m_out, chunk, sizeof chunk);
    if (got <= 0) return false;
    m_buffer.append(chunk, static_cast<size_t>(got));
  }
}

nlohmann::json BareMcpClient::request(const std::string& method, const nlohmann::json& params) {
  const long long id = ++m_next_id;
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  // A write failure, or the child's output ending before the answer, gives a null value instead of
  // an answer.
  if (!write_all(message.dump() + "\n")) return nullptr;
  std::string line;
  while (read_line(line)) {
    // Parsing with exceptions off gives a discarded value for a bad line, which is not an object
    // and so is skipped.
    auto answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_object() && answer.contains("id") && answer["id"] == id) return answer;
  }
  return nullptr;
}

bool BareMcpClient::handshake() {
  auto answer = request("initialize", {{"protocolVersion", "2025-06-18"},
                                       {"capabilities", nlohmann::json::object()},
                                       {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
  if (!answer.is_object() || !answer.contains("result")) return false;
  return write_all(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                   "\n");
}

}  // namespace tandemix::bench
