/*
 * Serves loopback HTTP for tests through cpp-httplib and routes every path of GET, POST, PUT,
 * PATCH, DELETE and OPTIONS into one serve routine. Each request is first recorded under the
 * shared mutex and announced on the condition variable. It is then answered by the handler
 * registered for its exact method and path, else the front of the response queue, else a 404 text.
 * Response delays and the pauses between streamed chunks wait on that same condition variable, so
 * stop() setting the stopping flag cuts them short. The constructor binds and starts the listening
 * thread, and stop(), which runs once, ends it.
 */
#include "kit/fake_http_server.hpp"

// The packaged cpp-httplib is a compiled library; its build flags come with
// the include path (pkg-config) and must match, so only this file sees it.
#include <httplib.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tandemix::testkit {

namespace {

// Lowers each byte through unsigned char, since tolower on a negative char is undefined; e.g.
// "content-type" against "Content-Type" is true, and unequal lengths return false before any byte
// is compared.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// httplib adds the peer's addresses to the request headers; they were never sent.
bool is_synthetic_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Linear scan in list order, so with duplicate names the earlier entry wins; nullopt when none
// matches.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

CannedResponse CannedResponse::json(int status, const nlohmann::json& value) {
  CannedResponse response;
  response.status = status;
  response.body = value.dump();
  response.content_type = "application/json";
  return response;
}

CannedResponse CannedResponse::text(int status, std::string body) {
  CannedResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

struct FakeHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;

  // Guards recorded, handlers, queue and both stop flags; mutable so const readers such as
  // requests() and wait_for_requests() can lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request was recorded, or stopping
  std::vector<RecordedRequest> recorded;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::deque<CannedResponse> queue;
  // Both flags are set together by stop(): stopping is what pause waits for, stopped makes a
  // second stop() return early.
  bool stopping = false;
  bool stopped = false;

  // Waits up to `duration`; false if the server began stopping meanwhile.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns the predicate's final value, so a full wait with no stop
    // gives true and a wait ended by stopping gives false.
    return !changed.wait_for(lock, duration, [&] { return stopping; });
  }

  RecordedRequest record(const httplib::Request& req) {
    RecordedRequest request;
    request.method = req.method;
    // The raw target keeps path and query encoded as sent; e.g. "/a%20b?x=1&y" gives path "/a%20b"
    // and query "x=1&y".
    const std::string& target = req.target.empty() ? req.path : req.target;
    auto question = target.find('?');
    // With no '?', substr up to npos takes the whole target and query stays empty.
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    for (const auto& [name, value] : req.params) request.params.emplace_back(name, value);
    for (const auto& [name, value] : req.headers) {
      if (!is_synthetic_header(name)) request.headers.emplace_back(name, value);
    }
    request.body = req.body;
    {
      std::lock_guard lock(mutex);
      // The copy is pushed under the lock and notified after the lock is released, so a waiter in
      // wait_for_requests can take the mutex at once.
      recorded.push_back(request);
    }
    changed.notify_all();
    return request;
  }

  // The handler is copied out under the lock and called after it is released, so a handler may
  // call on(), enqueue() or requests() without blocking on the mutex. A matching handler answers
  // every such request and never consumes the queue; queued responses are used once each, in FIFO
  // order.
  CannedResponse choose(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      if (auto it = handlers.find({request.method, request.path}); it != handlers.end()) {
        handler = it->second;
      } else if (!queue.empty()) {
        CannedResponse next = std::move(queue.front());
        queue.pop_front();
        return next;
      }
    }
    if (handler) return handler(request);
    // Reached only when no handler matched and the queue was empty.
    return CannedResponse::text(404, "No scripted response");
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request = record(req);
    CannedResponse canned = choose(request);
    // A delay cut short by stop() answers 503 instead of the scripted response.
    if (canned.delay.count() > 0 && !pause(canned.delay)) {
      res.status = 503;
      return;
    }
    res.status = canned.status;
    // A Content-Type in headers overrides content_type; Content-Length headers are skipped, the
    // length coming from the body or declared_length instead.
    std::string content_type = canned.content_type;
    for (const auto& [name, value] : canned.headers) {
      if (iequals(name, "Content-Type")) {
        content_type = value;
      } else if (!iequals(name, "Content-Length")) {
        res.set_header(name, value);
      }
    }
    if (canned.chunks.empty()) {
      res.set_content(canned.body, content_type);
      return;
    }
    struct Stream {
      std::vector<std::string> chunks;
      std::chrono::milliseconds interval;
      std::size_t next = 0;
      bool drop = false;
    };
    // The provider runs after serve has returned, so the stream is shared into the lambda instead
    // of living on this stack.
    auto stream = std::make_shared<Stream>(
        Stream{std::move(canned.chunks), canned.chunk_interval, 0, canned.drop_after_chunks});
    // Dropping empty chunks means each provider call that writes sends at least one byte.
    std::erase_if(stream->chunks, [](const std::string& chunk) { return chunk.empty(); });
    if (canned.declared_length) {
      res.set_content_provider(
          *canned.declared_length, content_type,
          [this, stream](std::size_t /*offset*/, std::size_t /*length*/, httplib::DataSink& sink) {
            // The pause comes before every chunk but the first, so chunk_interval separates writes
            // without delaying the first; a stop during it returns false and ends the connection.
            if (stream->next > 0 && stream->interval.count() > 0 && !pause(stream->interval)) {
              return false;
            }
            // E.g. declared_length 10 with chunks "abc" and "de" sends 5 bytes over two calls, and
            // the third call returns false.
            if (stream->next < stream->chunks.size()) {
              const std::string& chunk = stream->chunks[stream->next++];
              if (!sink.write(chunk.data(), chunk.size())) return false;
              return true;
            }
            // Every chunk is out and the declared length is not reached:
            // the connection closes with the body short.
            return false;
          });
      return;
    }
    res.set_chunked_content_provider(
        content_type, [this, stream](std::size_t /*offset*/, httplib::DataSink& sink) {
          if (stream->next > 0 && stream->interval.count() > 0 && !pause(stream->interval)) {
            return false;
          }
          if (stream->next < stream->chunks.size()) {
            const std::string& chunk = stream->chunks[stream->next++];
            // A failed write means the client went away: end the stream.
            if (!sink.write(chunk.data(), chunk.size())) return false;
          }
          // Checked after the write, so the call that sends the last chunk also ends the body;
          // drop_after_chunks returns false instead of calling done(). If filtering left no
          // chunks, the first call ends the body at once.
          if (stream->next >= stream->chunks.size()) {
            if (stream->drop) return false;
            sink.done();
          }
          return true;
        });
  }
};

// The lambda holds the raw Impl pointer; it stays valid because the destructor's stop() joins the
// server thread before m_impl is destroyed.
FakeHttpServer::FakeHttpServer() : m_impl(std::make_unique<Impl>()) {
  Impl* impl = m_impl.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  // The pattern matches any characters, newlines included, so every path of the six registered
  // methods reaches serve.
  const std::string any = "[\\s\\S]*";
  impl->server.Get(any, serve);
  impl->server.Post(any, serve);
  impl->server.Put(any, serve);
  impl->server.Patch(any, serve);
  impl->server.Delete(any, serve);
  impl->server.Options(any, serve);
  // An idle kept-alive connection holds a server thread; keep stop() short.
  impl->server.set_keep_alive_timeout(1);

  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  // A port that is not positive is taken as a failed bind.
  if (impl->port <= 0) throw std::runtime_error("FakeHttpServer: cannot bind to 127.0.0.1");
  // listen_after_bind runs the accept loop on its own thread until server.stop() ends it.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // httplib's stop() does nothing until the loop runs, so wait for it. The
  // socket already listens, so early clients are merely queued.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() { stop(); }

int FakeHttpServer::port() const { return m_impl->port; }

std::string FakeHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(m_impl->port);
}

std::string FakeHttpServer::url(std::string_view path) const {
  return base_url() + std::string(path);
}

// The key is compared with RecordedRequest.path, which excludes the query and is not decoded, so a
// handler registered for "/a?b" never matches.
void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::enqueue(CannedResponse response) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->queue.push_back(std::move(response));
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->recorded;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->recorded.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_impl->mutex);
  // The predicate is rechecked under the lock on each notify from record(); with count 0 it
  // returns true at once, otherwise false when the timeout passes first.
  return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->recorded.size() >= count; });
}

void FakeHttpServer::stop() {
  {
    std::lock_guard lock(m_impl->mutex);
    // Later calls, such as the destructor's after an explicit stop(), return here.
    if (m_impl->stopped) return;
    m_impl->stopped = true;
    m_impl->stopping = true;
  }
  // Wakes paused delays and chunk intervals, so their connections end instead of holding server
  // threads while server.stop() and the join run.
  m_impl->changed.notify_all();
  m_impl->server.stop();
  if (m_impl->thread.joinable()) m_impl->thread.join();
}

}  // namespace tandemix::testkit
