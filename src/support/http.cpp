#include "support/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "support/encoding.hpp"
#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/url.hpp"

namespace tandemix::http {

namespace {

// Upper bound of one wait in the transfer loop; curl_multi_wakeup cuts it
// short on cancel, so this only bounds how stale a missed wakeup can be.
constexpr int kPollIntervalMs = 50;
constexpr std::string_view kCancelledText = "Request cancelled";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// RFC 9110 token characters (header names, methods).
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Names are not secret, but may carry control characters: show them escaped.
std::string printable(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The multi handle as seen from a cancel callback. CancelToken runs callbacks
// outside its lock, so a callback may still be running after our registration
// is removed; it reaches the handle only through this guarded pointer, which
// is cleared before the handle is freed.
struct WakeTarget {
  std::mutex mutex;
  CURLM* multi = nullptr;

  void wake() {
    std::lock_guard lock(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lock(mutex);
    multi = nullptr;
  }
};

// What the body callback needs: where bytes go and how many are allowed.
struct BodyTarget {
  Response* response = nullptr;
  const Request* request = nullptr;
  size_t received = 0;
  bool too_large = false;
  bool rejected = false;
  bool follow_redirects = false;
  // The status of the header block being read, and whether the final
  // answer's head is complete (1xx answers and a redirect that will be
  // followed are not final).
  long head_status = 0;
  bool head_complete = false;
};

// "32"; a limit that is not a whole number of MiB in its shortest form.
std::string mib_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return fmt::format("{}", bytes / kMiB);
  return fmt::format("{}", static_cast<double>(bytes) / static_cast<double>(kMiB));
}

long status_of_line(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Owns every handle of one transfer and tears them down in the order libcurl
// requires (easy handle out of the multi handle before either is freed).
class Transfer {
 public:
  Transfer() : m_wake(std::make_shared<WakeTarget>()) {}
  ~Transfer() {
    m_wake->detach();
    if (m_added) curl_multi_remove_handle(m_multi.get(), m_easy.get());
    m_easy.reset();
    m_multi.reset();
    m_headers.reset();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  EasyPtr m_easy;
  MultiPtr m_multi;
  SlistPtr m_headers;
  std::shared_ptr<WakeTarget> m_wake;
  bool m_added = false;
  char m_error[CURL_ERROR_SIZE] = {};
  Response m_response;
  BodyTarget m_body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<BodyTarget*>(user);
  size_t total = size * count;
  try {
    target->received += total;
    if (target->request->max_body_bytes != 0 &&
        target->received > target->request->max_body_bytes) {
      target->too_large = true;
      return 0;
    }
    if (target->request->body_sink) {
      if (!target->request->body_sink(target->response->headers, std::string_view(data, total))) {
        target->rejected = true;
        return 0;
      }
      return total;
    }
    target->response->body.append(data, total);
  } catch (...) {
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  return total;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<BodyTarget*>(user);
  Response* response = target->response;
  size_t total = size * count;
  try {
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) or redirect response came before;
      // keep only the final response's headers.
      response->headers.clear();
      target->head_status = status_of_line(line);
      target->head_complete = false;
    } else if (line.empty()) {
      // End of a header block.
      const long status = target->head_status;
      const bool followed = target->follow_redirects && status >= 300 && status < 400 &&
                            status != 304 && response->header("Location").has_value();
      target->head_complete = status >= 200 && !followed;
      if (target->head_complete && target->request->head_sink)
        target->request->head_sink(status, response->headers);
    } else if (line.front() == ' ' || line.front() == '\t') {
      // Obsolete line folding continues the previous value.
      if (!response->headers.empty()) {
        auto& value = response->headers.back().second;
        value += ' ';
        value += trim(line);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      response->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
    }
  } catch (...) {
    return 0;
  }
  return total;
}

// The URL's query may carry keys; an error text shows it only masked.
std::string scrub_query(std::string text, std::string_view url) {
  auto question = url.find('?');
  if (question == std::string_view::npos) return text;
  std::string_view query = url.substr(question + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  if (query.empty()) return text;
  const std::string masked = url::mask_query(query);
  for (size_t at = text.find(query); at != std::string::npos;
       at = text.find(query, at + masked.size())) {
    text.replace(at, query.size(), masked);
  }
  return text;
}

// Failures that end or break the connection while the body is read: once
// the answer's head was in, its body was cut off.
bool breaks_body(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kInvalidInput;
    default:
      return ErrorKind::kNetwork;
  }
}

Result<void> validate_request(const Request& request) {
  if (!is_token(request.method)) {
    return fail(fmt::format("Invalid request method \"{}\"", printable(request.method)),
                ErrorKind::kInvalidInput);
  }
  for (const auto& [name, value] : request.headers) {
    auto checked = validate_header(name, value);
    if (!checked) return checked;
  }
  return {};
}

// Connection sockets are close-on-exec from birth: a child started while a
// transfer is open must never hold the connection (libcurl's own sockets
// are not marked so).
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Applies one option; the first failure is kept for the caller.
template <class T>
void set_option(CURL* easy, CURLoption option, T value, CURLcode& first_error) {
  CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK && first_error == CURLE_OK) first_error = code;
}

}  // namespace

Request& Request::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return iequals(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

Request& Request::set_json_body(const nlohmann::json& value) {
  body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return set_header("Content-Type", "application/json");
}

Request& Request::set_bearer_token(std::string_view token) {
  return set_header("Authorization", "Bearer " + std::string(token));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Result<void> validate_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) {
    return fail(fmt::format("Invalid header name \"{}\"", printable(name)),
                ErrorKind::kInvalidInput);
  }
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return fail(
          fmt::format("Invalid value for header \"{}\": control characters are not allowed", name),
          ErrorKind::kInvalidInput);
    }
  }
  return {};
}

std::string media_type(std::string_view content_type) {
  return lower_ascii(files::trim(content_type.substr(0, content_type.find(';'))));
}

const char* redirect_protocols(std::string_view url) {
  // Anything not plainly an http URL gets the strict list.
  auto parsed = url::parse(url);
  return parsed && parsed->scheme == "http" ? "http,https" : "https";
}

std::string redirect_refused_text(std::string_view url, std::string_view location) {
  const bool from_http = std::string_view(redirect_protocols(url)) == "http,https";
  std::string scheme;
  if (auto colon = location.find(':');
      colon != std::string_view::npos && colon > 0 && colon <= 32) {
    scheme = lower_ascii(location.substr(0, colon));
    const bool plain =
        std::isalpha(static_cast<unsigned char>(scheme.front())) &&
        scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+.-") == std::string::npos;
    if (!plain) scheme.clear();
  }
  if (!from_http && scheme == "http") return kRedirectDowngradeText;
  return fmt::format(
      "Refused to follow a redirect to {}; only {} redirects are followed",
      scheme.empty() ? std::string("a URL of another scheme") : "a URL of scheme " + scheme,
      from_http ? "http and https" : "https");
}

Result<Response> send(const Request& request, const CancelToken& cancel) {
  auto response = send_detailed(request, cancel);
  if (!response) return fail(std::move(response.error().error));
  return std::move(*response);
}

Result<Response, SendFailure> send_detailed(const Request& request, const CancelToken& cancel) {
  bool head_complete = false;
  // Every failure below is reported with where the transfer stood.
  auto fail = [&head_complete](auto&&... args) {
    return tl::unexpected<SendFailure>(
        SendFailure{Error(std::forward<decltype(args)>(args)...), head_complete});
  };
  auto valid = validate_request(request);
  if (!valid) return fail(valid.error());
  if (cancel.is_cancelled()) return fail(std::string(kCancelledText), ErrorKind::kCancelled);

  ensure_global_init();
  Transfer transfer;
  transfer.m_easy.reset(curl_easy_init());
  transfer.m_multi.reset(curl_multi_init());
  if (!transfer.m_easy || !transfer.m_multi) return fail("Could not initialise libcurl");
  CURL* easy = transfer.m_easy.get();
  CURLM* multi = transfer.m_multi.get();

  // Header list. An empty value needs curl's "Name;" form, or curl would
  // drop the header. "Expect:" switches off 100-continue round trips, and
  // without a caller's Content-Type curl would claim a form body.
  bool has_content_type = false;
  auto append = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(transfer.m_headers.get(), line.c_str());
    if (head == nullptr) return false;  // the list so far stays owned
    if (head != transfer.m_headers.get()) {
      (void)transfer.m_headers.release();
      transfer.m_headers.reset(head);
    }
    return true;
  };
  bool appended = true;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    appended = appended && append(value.empty() ? name + ";" : name + ": " + value);
  }
  appended = appended && append("Expect:");
  if (!has_content_type) appended = appended && append("Content-Type:");
  if (!appended) return fail("Could not build the request headers");

  CURLcode setup = CURLE_OK;
  set_option(easy, CURLOPT_URL, request.url.c_str(), setup);
  set_option(easy, CURLOPT_NOSIGNAL, 1L, setup);
  set_option(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket, setup);
  set_option(easy, CURLOPT_ERRORBUFFER, transfer.m_error, setup);
  set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https", setup);
  set_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(request.url), setup);
  set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L, setup);
  set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L, setup);
  set_option(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()), setup);
  set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()),
             setup);
  set_option(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L, setup);
  set_option(easy, CURLOPT_MAXREDIRS, std::max(request.max_redirects, 0L), setup);
  set_option(easy, CURLOPT_HTTPHEADER, transfer.m_headers.get(), setup);
  set_option(easy, CURLOPT_WRITEFUNCTION, &on_body, setup);
  transfer.m_body.response = &transfer.m_response;
  transfer.m_body.request = &request;
  transfer.m_body.follow_redirects = request.follow_redirects;
  set_option(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer.m_body), setup);
  set_option(easy, CURLOPT_HEADERFUNCTION, &on_header, setup);
  set_option(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer.m_body), setup);
  // A declared length past the limit fails before the body is read (a HEAD
  // answer declares a length it does not send).
  if (request.max_body_bytes != 0 && request.method != "HEAD")
    set_option(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes),
               setup);

  const std::string& method = request.method;
  if (method == "HEAD") {
    set_option(easy, CURLOPT_NOBODY, 1L, setup);
  } else if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // Sent from the caller's buffer, which outlives this call.
    set_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()),
               setup);
    set_option(easy, CURLOPT_POSTFIELDS, request.body.data(), setup);
    if (method != "POST") set_option(easy, CURLOPT_CUSTOMREQUEST, method.c_str(), setup);
  } else {
    set_option(easy, CURLOPT_HTTPGET, 1L, setup);
    if (method != "GET") set_option(easy, CURLOPT_CUSTOMREQUEST, method.c_str(), setup);
  }
  if (setup != CURLE_OK) {
    return fail(scrub_query(curl_easy_strerror(setup), request.url), kind_of(setup));
  }

  if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    return fail(curl_multi_strerror(added), ErrorKind::kNetwork);
  }
  transfer.m_added = true;
  transfer.m_wake->multi = multi;
  std::shared_ptr<WakeTarget> wake = transfer.m_wake;
  CancelRegistration registration(cancel, [wake] { wake->wake(); });

  int running = 1;
  while (true) {
    head_complete = transfer.m_body.head_complete;
    if (cancel.is_cancelled()) return fail(std::string(kCancelledText), ErrorKind::kCancelled);
    CURLMcode code = curl_multi_perform(multi, &running);
    head_complete = transfer.m_body.head_complete;
    if (code != CURLM_OK) return fail(curl_multi_strerror(code), ErrorKind::kNetwork);
    if (running == 0) break;
    code = curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
    if (code != CURLM_OK) return fail(curl_multi_strerror(code), ErrorKind::kNetwork);
  }

  head_complete = transfer.m_body.head_complete;
  CURLcode result = CURLE_OK;
  bool done = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      result = message->data.result;
      done = true;
    }
  }
  if (!done)
    return fail(Error("Transfer ended without a result", ErrorKind::kNetwork).as_unreachable());
  if (transfer.m_body.too_large || result == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt::format("Response too large (limit {} MiB)", mib_text(request.max_body_bytes)),
                ErrorKind::kTooLarge);
  if (transfer.m_body.rejected) return fail("Response body rejected", ErrorKind::kNetwork);
  const long last_status = transfer.m_body.head_status;
  const bool at_redirect = last_status >= 300 && last_status < 400;
  if (result == CURLE_UNSUPPORTED_PROTOCOL && at_redirect && request.follow_redirects)
    return fail(Error(redirect_refused_text(request.url,
                                            transfer.m_response.header("Location").value_or("")),
                      ErrorKind::kNetwork)
                    .with_reason(FailureReason::kNotVendor));
  if (result == CURLE_TOO_MANY_REDIRECTS && at_redirect) {
    // Past the bound the last redirect answers, so callers word it as any
    // other status they do not accept.
    Response response = std::move(transfer.m_response);
    response.status = last_status;
    response.reason = std::string(reason_phrase(last_status));
    response.body.clear();
    return response;
  }
  if (result != CURLE_OK) {
    std::string text = transfer.m_error[0] != '\0' ? std::string(transfer.m_error)
                                                   : std::string(curl_easy_strerror(result));
    Error error(scrub_query(std::move(text), request.url), kind_of(result));
    // A malformed address never left.
    if (error.is(ErrorKind::kInvalidInput)) return fail(error);
    if (result == CURLE_OPERATION_TIMEDOUT) error = error.with_reason(FailureReason::kTimeout);
    // Once the status line of the final answer was read, the other side
    // answered: the failure came while reading the rest, and the status
    // stands. A redirect that was to be followed is no answer.
    const bool followed_redirect = request.follow_redirects && at_redirect;
    if (transfer.m_body.head_complete || (last_status >= 200 && !followed_redirect)) {
      if (breaks_body(result)) error = error.with_reason(FailureReason::kCutOff);
      return fail(error.with_http_status(static_cast<int>(last_status)));
    }
    // Whether the connection stood and the request went out on it.
    long sent_bytes = 0;
    if (curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent_bytes) == CURLE_OK && sent_bytes > 0)
      error = error.with_request_sent();
    return fail(error.as_unreachable());
  }

  Response response = std::move(transfer.m_response);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  response.reason = std::string(reason_phrase(response.status));
  return response;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::optional<FailureReason> status_reason(long status) {
  if ((status >= 300 && status < 400 && status != 304) || status == 511)
    return FailureReason::kNotVendor;
  return std::nullopt;
}

Result<nlohmann::json> parse_json_body(const Response& response) {
  auto parsed = parse_free_json(response.body);
  if (!parsed)
    return fail(fmt::format("Response body is not valid JSON ({})", parsed.error().message()));
  return parsed;
}

}  // namespace tandemix::http
