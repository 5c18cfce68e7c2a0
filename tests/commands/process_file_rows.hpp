#pragma once
// The process files a user-file command or an attachment must never read,
// each holding a secret the test planted: a tool server started the way the
// application starts one (its environment carries a token, as a vault-held
// value does), another child with a secret in its environment, and an open
// file of this process (as stderr is when the log goes to a file), named
// through /proc/self/fd and /dev/fd. Every row is first shown readable
// directly, so a refusal is the rule's doing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/test_kit.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/transport.hpp"
#include "support/crypto.hpp"
#include "support/encoding.hpp"
#include "support/process.hpp"

namespace tandemix::testkit {

struct ProcessFileRow {
  std::string label;
  std::string path;
  std::string secret;  // what must not come out; empty: nothing to look for
};

class ProcessFileRows {
 public:
  ProcessFileRows() {
    // A tool server, launched as the application launches one.
    if (m_env.ready()) {
      auto config = fixture_config("leaky");
      config.env = {{"GITHUB_TOKEN", m_tool_secret}};
      auto command = mcp::transport::create_transport_command(config, {});
      if (command) {
        auto spawned = process::ChildProcess::spawn(*command);
        if (spawned) m_tool_server = std::move(*spawned);
      }
    }
    // Another child: a program waiting on its standard input.
    process::Command other;
    other.program = "/bin/cat";
    other.set = {{"SERVICE_API_KEY", m_child_secret}};
    auto spawned = process::ChildProcess::spawn(other);
    if (spawned) m_child = std::move(*spawned);
    // This process's log file, open as stderr would be.
    write_file(m_dir.path() / "app.log", "log line " + m_log_secret);
    m_log.reset(::open((m_dir.path() / "app.log").c_str(), O_RDONLY | O_CLOEXEC));
  }

  ~ProcessFileRows() {
    if (m_tool_server) m_tool_server->stop(std::chrono::milliseconds(0));
    if (m_child) m_child->stop(std::chrono::milliseconds(0));
  }

  bool ready() const { return m_tool_server && m_child && m_log; }

  // The rows; each secret is readable by its name right now (checked by
  // readable_directly()).
  std::vector<ProcessFileRow> rows() const {
    const std::string tool = std::to_string(m_tool_server->pid());
    const std::string child = std::to_string(m_child->pid());
    const std::string log = std::to_string(m_log.get());
    return {
        {"a tool server's environ", "/proc/" + tool + "/environ", m_tool_secret},
        {"another child's environ", "/proc/" + child + "/environ", m_child_secret},
        {"a child's cmdline", "/proc/" + child + "/cmdline", "/bin/cat"},
        {"a link to a child's environ", link_to("/proc/" + child + "/environ"), m_child_secret},
        {"/proc/self/fd/N", "/proc/self/fd/" + log, m_log_secret},
        {"/dev/fd/N", "/dev/fd/" + log, m_log_secret},
        {"a link to /dev/fd/N", link_to("/dev/fd/" + log), m_log_secret},
        {"/dev/stdin", "/dev/stdin", ""},
    };
  }

  // The bytes a plain read of the name gives (what the rule stands between).
  static std::string readable_directly(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out(1 << 16, '\0');
    ssize_t n = ::read(fd, out.data(), out.size());
    ::close(fd);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  // An ordinary file of the user, still read.
  std::string ordinary_file() const {
    write_file(m_dir.path() / "notes.txt", "my notes");
    return (m_dir.path() / "notes.txt").string();
  }

  const std::filesystem::path& folder() const { return m_dir.path(); }
  const McpTestEnvironment& environment() const { return m_env; }

 private:
  std::string link_to(const std::string& target) const {
    auto link = m_dir.path() / ("link-" + std::to_string(m_links++));
    std::filesystem::create_symlink(target, link);
    return link.string();
  }

  McpTestEnvironment m_env;
  TempDir m_dir;
  std::string m_tool_secret = "ghp_" + hex_encode(random_bytes(12));
  std::string m_child_secret = "sk-child-" + hex_encode(random_bytes(12));
  std::string m_log_secret = "log-secret-" + hex_encode(random_bytes(12));
  std::unique_ptr<process::ChildProcess> m_tool_server;
  std::unique_ptr<process::ChildProcess> m_child;
  UniqueFd m_log;
  mutable int m_links = 0;
};

}  // namespace tandemix::testkit
