#pragma once
// A loopback HTTP server for tests. It listens on 127.0.0.1 on a free port
// from construction until stop() (or destruction), records every request in
// arrival order and answers from a script:
//   1. a handler registered for the exact (method, path), else
//   2. the next response of the FIFO queue, else
//   3. 404 "No scripted response".
// Responses may be delayed and may be streamed as chunks with pauses between
// them; both waits end at once when the server stops.
//
// Thread-safe: requests are served on the server's own threads; every public
// member may be called from any thread. Handlers run on a server thread and
// must not call stop().
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandemix::testkit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, before '?', not percent-decoded
  std::string query;  // as sent, after '?', without it; empty if none
  HeaderList params;  // the query decoded into name/value pairs
  // Ordered by name (case-insensitive), not in wire order.
  HeaderList headers;
  std::string body;

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct CannedResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Used unless `headers` holds a Content-Type.
  std::string content_type = "text/plain";
  // Waited after the request is recorded and before anything is answered.
  std::chrono::milliseconds delay{0};
  // When not empty, the body is sent with chunked transfer encoding, one
  // write per element, waiting `chunk_interval` between writes; `body` is
  // then ignored.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_interval{0};
  // After the last chunk, close the connection instead of ending the body:
  // the peer sees the transfer cut off in the middle.
  bool drop_after_chunks = false;
  // When set, the chunks go as one body of this declared Content-Length
  // instead of chunked encoding; chunks shorter than it in all end the
  // connection with the body cut short.
  std::optional<std::size_t> declared_length;

  static CannedResponse json(int status, const nlohmann::json& value);
  static CannedResponse text(int status, std::string body);
};

class FakeHttpServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  // Binds and starts serving; throws std::runtime_error if it cannot.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  // base_url() + path
  std::string url(std::string_view path) const;

  // Replaces any handler for the same method and path.
  void on(std::string method, std::string path, Handler handler);
  void enqueue(CannedResponse response);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // True once at least `count` requests were recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Wakes pending delays and stops serving; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tandemix::testkit
