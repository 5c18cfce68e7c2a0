#pragma once
// Errors are values. An Error carries the full user-visible text (already
// wrapped as "Failed to X: cause") and a kind that callers branch on; callers
// never detect a kind by matching text.
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace tandemix {

enum class ErrorKind {
  kOther,
  kCancelled,
  kNotFound,
  kTimeout,
  kInvalidInput,
  kNetwork,
  kDatabase,
  kTooLarge,
};

// What the other side's answer (or the exchange itself) said of a failure,
// where it names one: lets the interface word it without reading the text.
enum class FailureReason {
  // The vendor refused the key itself (not a quota, not the region).
  kInvalidKey,
  // The vendor does not serve the caller's country or region.
  kRegion,
  // The model asked for does not exist for this key.
  kModelNotFound,
  // Something that is not the vendor's API answered: a redirect, a
  // captive portal's page.
  kNotVendor,
  // The answer ended before its body did.
  kCutOff,
  // No answer within the time allowed.
  kTimeout,
  // A tool server stopped: its process exited or closed its output, or its
  // HTTP session ended.
  kStopped,
  // An answer to a request that carried no message (202, 204, an empty
  // 200).
  kNoMessage,
  // A tool server took the request and closed the connection (or reset it,
  // or refused to resume the answer's stream) before it answered.
  kDropped,
  // A file the user chose is no longer on disk (deleted or moved).
  kFileMissing,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : m_message(std::move(message)), m_kind(kind) {}

  static Error cancelled(std::string message) {
    return Error(std::move(message), ErrorKind::kCancelled);
  }
  static Error not_found(std::string message) {
    return Error(std::move(message), ErrorKind::kNotFound);
  }

  const std::string& message() const { return m_message; }
  ErrorKind kind() const { return m_kind; }
  bool is(ErrorKind kind) const { return m_kind == kind; }
  // The status of the HTTP answer this error reports, 0 when no answer came
  // (or none was involved): lets the interface word a server's failure
  // without reading it from the text.
  int http_status() const { return m_http_status; }
  Error with_http_status(int status) const {
    Error out = *this;
    out.m_http_status = status;
    return out;
  }
  // Whether the failure is that the other side could not be reached at all
  // (refused, unresolved, TLS failed, reset, timed out): no answer came.
  // Set by the HTTP client on transport failures; kept through wrap/retold.
  bool unreachable() const { return m_unreachable; }
  Error as_unreachable() const {
    Error out = *this;
    out.m_unreachable = true;
    return out;
  }

  // Whether the request had gone out on a connection that stood when the
  // failure came: a time-out then means the other side took it and never
  // answered, not that it could not be reached. Set by the HTTP client;
  // kept through wrap/retold.
  bool request_sent() const { return m_request_sent; }
  Error with_request_sent() const {
    Error out = *this;
    out.m_request_sent = true;
    return out;
  }

  // What the answer or the exchange named as the cause, if anything;
  // kept through wrap/retold.
  std::optional<FailureReason> reason() const { return m_reason; }
  Error with_reason(FailureReason reason) const {
    Error out = *this;
    out.m_reason = reason;
    return out;
  }

  // How a child process whose end this error reports ended: its exit
  // status, or the signal that ended it; kept through wrap/retold.
  std::optional<int> exit_status() const { return m_exit_status; }
  std::optional<int> exit_signal() const { return m_exit_signal; }
  Error with_exit(std::optional<int> status, std::optional<int> signal) const {
    Error out = *this;
    out.m_exit_status = status;
    out.m_exit_signal = signal;
    return out;
  }

  // The wire name of the model vendor whose API call failed ("anthropic",
  // "gemini", "openai"); empty when the failure is no model call's. Set
  // where a model call fails, so that whoever reports the error can name
  // the vendor in the failure's facts; kept through wrap/retold.
  const std::string& model_vendor() const { return m_model_vendor; }
  Error with_model_vendor(std::string_view wire_name) const {
    Error out = *this;
    out.m_model_vendor = wire_name;
    return out;
  }

  // "{action}: {this message}", keeping the kind and the status.
  Error wrap(std::string_view action) const {
    std::string text(action);
    text += ": ";
    text += m_message;
    return retold(std::move(text));
  }
  // The same failure under another text (masked, shortened), kind and
  // status kept.
  Error retold(std::string message) const {
    Error out = *this;
    out.m_message = std::move(message);
    return out;
  }

 private:
  std::string m_message;
  ErrorKind m_kind = ErrorKind::kOther;
  int m_http_status = 0;
  bool m_unreachable = false;
  bool m_request_sent = false;
  std::optional<FailureReason> m_reason;
  std::optional<int> m_exit_status;
  std::optional<int> m_exit_signal;
  std::string m_model_vendor;
};

// The result of anything that can fail. [[nodiscard]]: a dropped Result is a
// dropped error, so the compiler refuses it; a call whose failure truly does
// not matter says so with `(void)` and a comment. `Result<void>` is the one
// spelling of a result without a value.
//
// The error is an Error. A caller that must tell apart where a failure
// happened gets a small struct holding the Error and that place instead
// (`Result<T, Failure>`); an OS call passes errno on as `Result<T, int>`.
template <class T, class E = Error>
class [[nodiscard]] Result : public tl::expected<T, E> {
  using Base = tl::expected<T, E>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

namespace detail {
template <class T>
T take_value(tl::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void take_value(tl::expected<void, Error>&&) {}
template <class T>
T take_value(tl::expected<T, Error>& r) {
  return std::move(*r);
}
inline void take_value(tl::expected<void, Error>&) {}
template <class T>
T take_value(Result<T>&& r) {
  return std::move(*r);
}
inline void take_value(Result<void>&&) {}
template <class T>
T take_value(Result<T>& r) {
  return std::move(*r);
}
inline void take_value(Result<void>&) {}
}  // namespace detail

}  // namespace tandemix

// Propagates the error of a Result expression; evaluates to its value.
#define TANDEMIX_CONCAT_INNER(a, b) a##b
#define TANDEMIX_CONCAT(a, b) TANDEMIX_CONCAT_INNER(a, b)
#define TRY(expr)                                                           \
  ({                                                                        \
    auto&& TANDEMIX_CONCAT(try_result_, __LINE__) = (expr);                 \
    if (!TANDEMIX_CONCAT(try_result_, __LINE__))                            \
      return ::tl::unexpected<::tandemix::Error>(                           \
          std::move(TANDEMIX_CONCAT(try_result_, __LINE__)).error());       \
    ::tandemix::detail::take_value(TANDEMIX_CONCAT(try_result_, __LINE__)); \
  })
// Same, wrapping the error as "{action}: {cause}".
#define TRY_WRAP(expr, action)                                              \
  ({                                                                        \
    auto&& TANDEMIX_CONCAT(try_result_, __LINE__) = (expr);                 \
    if (!TANDEMIX_CONCAT(try_result_, __LINE__))                            \
      return ::tl::unexpected<::tandemix::Error>(                           \
          TANDEMIX_CONCAT(try_result_, __LINE__).error().wrap(action));     \
    ::tandemix::detail::take_value(TANDEMIX_CONCAT(try_result_, __LINE__)); \
  })
