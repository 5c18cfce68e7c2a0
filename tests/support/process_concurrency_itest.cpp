// A child started while the application holds live descriptors (an open
// HTTP transfer on another thread, a file opened without close-on-exec)
// sees none of them: only its standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <sstream>

#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "support/http.hpp"
#include "support/process.hpp"

namespace tandemix::process {
namespace {

using namespace std::chrono_literals;

// The descriptor numbers of an `ls -l /proc/self/fd` listing, without the
// one ls itself opened to read that folder.
std::vector<int> listed_descriptors(const std::string& listing) {
  static const std::regex entry(R"((\d+) -> (.*)$)");
  std::vector<int> found;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, entry)) continue;
    if (std::regex_match(match[2].str(), std::regex(R"(/proc/\d+/fd)"))) continue;
    found.push_back(std::stoi(match[1].str()));
  }
  return found;
}

TEST(ChildDescriptors, NothingAboveTheStandardStreamsWhileATransferIsOpen) {
  testkit::FakeHttpServer server;
  testkit::CannedResponse held = testkit::CannedResponse::text(200, "late");
  held.delay = 10s;  // ended early by stop()
  server.enqueue(held);
  http::Request request;
  request.url = server.url("/held");
  auto transfer = std::async(std::launch::async, [request] { return http::send(request); });
  ASSERT_TRUE(server.wait_for_requests(1, 10s));

  // A descriptor of ours that lacks close-on-exec (as a library's might).
  testkit::TempDir dir;
  int leaky = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaky, 3);

  Command command;
  command.program = "/bin/ls";
  command.args = {"-l", "/proc/self/fd"};
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  std::string listing;
  char buffer[4096];
  for (ssize_t got; (got = ::read((*child)->stdout_fd(), buffer, sizeof buffer)) > 0;)
    listing.append(buffer, static_cast<size_t>(got));
  (*child)->stop();
  ::close(leaky);
  server.stop();
  (void)transfer.get();

  EXPECT_EQ(listed_descriptors(listing), (std::vector<int>{0, 1, 2})) << listing;
}

}  // namespace
}  // namespace tandemix::process
