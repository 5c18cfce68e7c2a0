#pragma once
// A loopback port and what connecting to it meets, for tests that need an
// address that refuses or never answers without assuming any port is free.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tandemix::testkit {

// A loopback port and what connecting to it meets: a bound socket that
// does not listen refuses; a listening one whose queue is full never
// answers (the connect times out); one that drops takes each connection,
// reads the request and closes it without an answer. Closed with the
// object.
class LoopbackPort {
 public:
  enum class Meets { kRefusal, kSilence, kDrop };
  explicit LoopbackPort(Meets meets) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback port");
    m_port = ntohs(address.sin_port);
    if (meets == Meets::kSilence) {
      // A backlog of 0 holds one connection; with it taken (and never
      // accepted), further handshakes are dropped.
      ::listen(m_fd, 0);
      m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
      (void)::connect(m_filler, reinterpret_cast<sockaddr*>(&address), length);
    }
    if (meets == Meets::kDrop) {
      ::listen(m_fd, 8);
      m_dropper = std::thread([fd = m_fd] {
        // Until the listening socket is shut down.
        for (int peer; (peer = ::accept(fd, nullptr, nullptr)) >= 0;) {
          char request[65536];
          (void)::recv(peer, request, sizeof request, 0);
          ::close(peer);
        }
      });
    }
  }
  ~LoopbackPort() {
    if (m_dropper.joinable()) {
      ::shutdown(m_fd, SHUT_RDWR);
      m_dropper.join();
    }
    if (m_filler >= 0) ::close(m_filler);
    ::close(m_fd);
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
  }

 private:
  int m_fd = -1;
  int m_filler = -1;
  std::thread m_dropper;
  int m_port = 0;
};

}  // namespace tandemix::testkit
