#pragma once
// The one HTTP client of the application, on libcurl.
//
// send() blocks the calling thread (a worker thread, never the GTK main
// thread) until the response is complete, the timeout passes or the cancel
// token fires; cancellation aborts the transfer within about 50 ms in every
// phase (connect, waiting for the head, reading the body).
//
// Header names and values are checked before anything is sent; error texts
// name the offending header but never carry its value, and show the URL's
// query only masked (url::mask_query), since either may hold a key.
// Thread-safe: every call owns its own handles.
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/cancel.hpp"
#include "support/result.hpp"

namespace tandemix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{32} << 20;
inline constexpr long kDefaultMaxRedirects = 10;
inline constexpr const char* kRedirectDowngradeText =
    "Refused to follow a redirect from https to plain http";

// Why a redirect to `location` from a request to `url` was not followed:
// kRedirectDowngradeText for https to http, else "Refused to follow a
// redirect to {what}; only {https | http and https} redirects are
// followed", {what} being "a URL of scheme {scheme}" (lower case, when it is
// a plain scheme name) or "a URL of another scheme".
std::string redirect_refused_text(std::string_view url, std::string_view location);

// The protocols a request to `url` may be redirected to: "http,https" from
// a plain http URL, "https" from any other (never a downgrade).
const char* redirect_protocols(std::string_view url);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Zero means no limit (libcurl's convention).
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  // Redirects are followed up to `max_redirects` hops when asked. A request
  // that starts on https never follows one to plain http, and no request
  // follows one to another scheme (file:, data:, ftp:): that fails with
  // redirect_refused_text(). Past the bound, the last redirect is the
  // response (a 3xx, as is one without a Location).
  bool follow_redirects = false;
  long max_redirects = kDefaultMaxRedirects;
  // The most body bytes accepted (0: no limit), checked while the body
  // arrives; a longer body stops the transfer with "Response too large
  // (limit {N} MiB)".
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // When set, body bytes are handed here as they arrive (with the response's
  // headers so far) instead of being kept in Response::body; returning false
  // aborts the transfer with "Response body rejected". Streams (event
  // streams) are read this way.
  std::function<bool(const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view chunk)>
      body_sink;
  // When set, called with the final answer's status and headers once its head
  // has arrived, before any of its body reaches body_sink (so a stream can
  // tell a success from an error page before reading it).
  std::function<void(long status, const std::vector<std::pair<std::string, std::string>>& headers)>
      head_sink;

  // Appends a header; an existing one of the same name is kept.
  Request& add_header(std::string name, std::string value);
  // Replaces every header of that name (case-insensitive) with one.
  Request& set_header(std::string_view name, std::string value);
  // Serialises `value` as the body and sets "Content-Type: application/json".
  // Invalid UTF-8 inside strings is replaced by U+FFFD rather than throwing.
  Request& set_json_body(const nlohmann::json& value);
  // Sets "Authorization: Bearer <token>".
  Request& set_bearer_token(std::string_view token);
};

struct Response {
  long status = 0;
  // From reason_phrase(status), not from the wire.
  std::string reason;
  // Headers of the final response only (after redirects and 1xx), in wire order.
  Headers headers;
  std::string body;

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// Sends the request. Non-2xx statuses are responses, not errors. Errors:
//   kInvalidInput  bad header name/value, bad method, malformed URL or a scheme
//                  other than http/https (nothing is sent);
//   kTimeout       connect or total timeout passed;
//   kTooLarge      the body passed max_body_bytes;
//   kCancelled     "Request cancelled";
//   kNetwork       any other transfer failure, with libcurl's error text.
// A transfer failure after the final answer's status line arrived (a body
// cut off, a time-out while it was read) carries that status
// (Error::http_status) and is no unreachable one: the other side answered.
// Every other transfer failure is unreachable (Error::unreachable).
// Failures carry the reason the exchange names (Error::reason): kTimeout
// for a time limit passed, kCutOff for a connection that ended or broke
// while the answer's body was read, kNotVendor for a redirect refused.
Result<Response> send(const Request& request, const CancelToken& cancel = CancelToken::none());

// A failed send() and where it stopped: `after_head` is true when the final
// answer's status line and headers had fully arrived (the failure came while
// its body was read), false when it came before.
struct SendFailure {
  Error error;
  bool after_head = false;
};
// send(), telling where a failure happened.
Result<Response, SendFailure> send_detailed(const Request& request,
                                            const CancelToken& cancel = CancelToken::none());

// Checks one header the way send() does.
Result<void> validate_header(std::string_view name, std::string_view value);

// The media type of a Content-Type value, lower-cased and without its
// parameters ("text/html" of "Text/HTML; charset=utf-8"); "" for none.
std::string media_type(std::string_view content_type);

// Standard reason phrase of an HTTP status (IANA registry); empty if unknown.
std::string_view reason_phrase(long status);

// What an answer's status alone says of who answered an API call: a
// redirect (3xx other than 304) or 511 Network Authentication Required is
// never an API's own answer but a captive portal's or a proxy's
// (kNotVendor); nothing for any other status.
std::optional<FailureReason> status_reason(long status);

// Parses the body as JSON. The error text gives the byte offset only, never
// body content.
Result<nlohmann::json> parse_json_body(const Response& response);

}  // namespace tandemix::http
