// The offline address set: every outside address at a port this process
// holds without listening, so calls fail at once on any machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "config/endpoint_set.hpp"
#include "support/http.hpp"

namespace tandemix {
namespace {

TEST(OfflineEndpoints, EveryOutsideAddressIsTheRefusingPort) {
  const int port = refusing_loopback_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(refusing_loopback_port(), port) << "one port for the whole process";
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  const EndpointSet offline = EndpointSet::offline();
  const EndpointSet compiled = EndpointSet::compiled();
  // Only the fields named in this table are checked, so any address field left out of it is not
  // covered by the loop.
  const std::pair<const char*, const std::string*> addresses[] = {
      {"backend", &offline.backend_url},
      {"web app", &offline.web_app_url},
      {"analytics us", &offline.analytics_us_url},
      {"analytics eu", &offline.analytics_eu_url},
      {"google auth", &offline.google_auth_url},
      {"anthropic", &offline.anthropic_api_url},
      {"openai", &offline.openai_api_url},
      {"gemini", &offline.gemini_api_url},
      {"feedback webhook", &offline.feedback_webhook_url},
      {"update", &offline.update_endpoint},
      {"avatars", &offline.avatar_base_url},
  };
  for (const auto& [name, url] : addresses) {
    EXPECT_TRUE(url->starts_with(origin)) << name << ": " << *url;
  }
  // What is not an address stays as built.
  EXPECT_EQ(offline.environment, compiled.environment);
  EXPECT_EQ(offline.update_pubkey, compiled.update_pubkey);
}

TEST(OfflineEndpoints, TheRefusingPortRefusesAndCannotBeTaken) {
  const int port = refusing_loopback_port();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // errno is read straight after connect fails. ECONNREFUSED, rather than a timeout, shows that
  // nothing accepts on the port.
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(client);

  // Another server cannot start listening there meanwhile.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR is set so that a failed bind cannot come from a lingering closed connection; it
  // can only mean the port is still held.
  int yes = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(other);

  http::Request request;
  request.url = EndpointSet::offline().backend_url;
  auto response = http::send(request);
  // send reports failure through its result rather than by throwing, and the kind must be
  // kNetwork.
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(ErrorKind::kNetwork));
}

}  // namespace
}  // namespace tandemix
