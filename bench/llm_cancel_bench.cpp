// How long a provider call takes to end after its cancel token fires while
// the request waits on a server that never answers (the target is 100 ms).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "config/endpoint_set.hpp"
#include "llm/provider_factory.hpp"

namespace {

using namespace std::chrono_literals;

// Accepts loopback connections, reads whatever comes and never answers.
class SilentServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back.
  SilentServer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(m_listener, 64);
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Accepted sockets are kept open and never answered, so a client stays waiting on its request.
    m_thread = std::thread([this] {
      while (!m_stop) {
        int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0) break;
        m_clients.push_back(client);
      }
    });
  }
  // Shutting the listener down makes the blocked accept fail and the thread leave its loop;
  // clients are closed only after join, when the thread no longer touches m_clients.
  ~SilentServer() {
    m_stop = true;
    ::shutdown(m_listener, SHUT_RDWR);
    ::close(m_listener);
    m_thread.join();
    for (int fd : m_clients) ::close(fd);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

 private:
  int m_listener = -1;
  int m_port = 0;
  // Atomic because the accept thread reads it while the destructor sets it.
  std::atomic<bool> m_stop{false};
  std::vector<int> m_clients;
  std::thread m_thread;
};

// Argument 0, 1 or 2 picks one model per provider, and every provider URL points at the silent
// server, so each call hangs until cancelled.
void BM_CancelLatency(benchmark::State& state) {
  SilentServer server;
  tandemix::EndpointSet endpoints;
  endpoints.anthropic_api_url = server.base_url();
  endpoints.gemini_api_url = server.base_url();
  endpoints.openai_api_url = server.base_url();
  const tandemix::llm_types::LLMModel models[] = {
      tandemix::llm_types::AnthropicModel::ClaudeSonnet45,
      tandemix::llm_types::GeminiModel::Gemini25Flash, tandemix::llm_types::OpenAIModel::GPT41};
  auto provider =
      tandemix::llm::create_provider(models[state.range(0)], "bench-key-0123456789", endpoints);
  for (auto _ : state) {
    tandemix::CancelToken cancel;
    // The call runs on its own thread; cancel outlives it because wait() returns before the
    // iteration ends.
    auto call = std::async(std::launch::async, [&] {
      return provider->call_api({{{"role", "user"}, {"content", "Hi"}}}, std::nullopt, std::nullopt,
                                std::nullopt, cancel);
    });
    std::this_thread::sleep_for(50ms);  // the request is out and waiting
    // Only the span from cancel() to the call's return is timed; with UseManualTime that is the
    // reported figure.
    auto start = std::chrono::steady_clock::now();
    cancel.cancel();
    call.wait();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_CancelLatency)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
