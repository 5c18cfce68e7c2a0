#pragma once
// The one handler of every command the interface invokes. A command is a
// free function returning Result<T>; its parameters are either injected (the
// App& handle, or a managed state object by reference) or read from the
// payload by the camelCase keys its table row names, in order.
//
// Rows are built with `command<&fn>("name", Mode::kSync, {"key1", "key2"})`;
// the number of keys is checked against the payload parameters at compile
// time. Sync commands run on the calling thread before dispatch() returns;
// async ones run on the App's task runner and read their arguments there.
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::dispatch {

enum class Mode { kSync, kAsync };

// Success: the result as JSON text. Failure: the rejection, whose message is
// the text the page gets; a command's own error keeps its kind, a payload the
// row cannot read is kInvalidInput, an unknown name kNotFound.
using Answer = Result<std::string>;
// Called exactly once per handled call; from a worker thread for async rows.
using Resolver = std::function<void(Answer)>;

struct CommandRow;
using Invoker = Answer (*)(App&, const CommandRow&, const Json& payload);
// Reads the payload arguments only: the rejection text, or nothing when
// every argument reads.
using ArgumentReader = std::optional<std::string> (*)(const CommandRow&, const Json& payload);

inline constexpr size_t kMaxKeys = 8;

struct CommandRow {
  std::string_view name;
  Mode mode;
  std::array<std::string_view, kMaxKeys> keys{};
  size_t key_count = 0;
  Invoker invoke = nullptr;
  ArgumentReader read_arguments = nullptr;
  // The records each key's value and the answer carry, from the handler's
  // signature: what the page contract compares with the page's types.
  std::array<JsonShapeOf, kMaxKeys> key_shapes{};
  JsonShapeOf answer_shape = nullptr;
};

// The rejection texts, built in one place.
std::string not_found_text(std::string_view name);
std::string missing_key_text(std::string_view name, std::string_view key);
std::string invalid_arg_text(std::string_view name, std::string_view key, std::string_view reason);

// Handles one call. False when the name is not a command (the caller then
// rejects with not_found_text(name)); otherwise the resolver gets the answer.
bool dispatch(App& app, std::string_view name, Json payload, Resolver resolver);
// The same for a row already found (find_command): callers that answer the
// not-found case themselves look the name up once.
void dispatch_row(App& app, const CommandRow& row, Json payload, Resolver resolver);

// Runs one call to its end on the calling thread (tools and tests): the
// answer, or the not-found rejection.
Answer dispatch_blocking(App& app, std::string_view name, Json payload);

// Reads the arguments and runs one row's command on the calling thread; an
// exception escaping the command becomes a rejection with its text.
Answer run_row(App& app, const CommandRow& row, const Json& payload);

std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);

// ----- row construction -----

namespace detail {

template <class T>
struct fn_traits;
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};

template <class P>
constexpr bool is_injected() {
  if constexpr (std::is_lvalue_reference_v<P>) {
    using T = std::remove_cvref_t<P>;
    return std::is_same_v<T, App> || is_managed_state<T>::value;
  } else {
    return false;
  }
}

template <class Tuple, size_t... I>
constexpr size_t count_payload(std::index_sequence<I...>) {
  return ((is_injected<std::tuple_element_t<I, Tuple>>() ? 0 : 1) + ... + 0);
}

template <class Tuple, size_t I>
constexpr size_t payload_index() {
  return count_payload<Tuple>(std::make_index_sequence<I>());
}

template <class P>
using Slot = std::conditional_t<is_injected<P>(), std::remove_reference_t<P>*,
                                std::optional<std::remove_cvref_t<P>>>;

const Json* find_key(const Json& payload, std::string_view key);

template <class T>
bool read_payload_arg(const CommandRow& row, std::string_view key, const Json& payload,
                      std::optional<T>& out, std::optional<Error>& error) {
  const Json* value = find_key(payload, key);
  if (!value) {
    if constexpr (is_optional<T>::value) {
      out.emplace();
      return true;
    } else {
      error = Error(missing_key_text(row.name, key), ErrorKind::kInvalidInput);
      return false;
    }
  }
  auto read = JsonCodec<T>::read(*value);
  if (!read) {
    error =
        Error(invalid_arg_text(row.name, key, read.error().message()), ErrorKind::kInvalidInput);
    return false;
  }
  out.emplace(std::move(*read));
  return true;
}

template <class P, size_t PayloadIndex>
bool fill_slot(App& app, const CommandRow& row, const Json& payload, Slot<P>& slot,
               std::optional<Error>& error) {
  if constexpr (is_injected<P>()) {
    using T = std::remove_cvref_t<P>;
    if constexpr (std::is_same_v<T, App>)
      slot = &app;
    else
      slot = &app.state<T>();
    return true;
  } else {
    return read_payload_arg<std::remove_cvref_t<P>>(row, row.keys[PayloadIndex], payload, slot,
                                                    error);
  }
}

template <class P>
decltype(auto) unwrap(Slot<P>& slot) {
  if constexpr (is_injected<P>())
    return *slot;
  else
    return std::move(*slot);
}

template <class R>
Answer to_answer(R&& result) {
  if (!result) return fail(result.error());
  using V = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<V>) {
    return std::string("null");
  } else if constexpr (std::is_same_v<V, JsonText>) {
    return std::move(result->text);
  } else {
    // Stored text may hold bytes that are not UTF-8: they are answered as
    // U+FFFD rather than failing the call.
    return dump_json_lossy(write_json<V>(*result));
  }
}

template <auto Fn, class Args, size_t... I>
Answer invoke_with(App& app, const CommandRow& row, const Json& payload,
                   std::index_sequence<I...>) {
  std::tuple<Slot<std::tuple_element_t<I, Args>>...> slots;
  std::optional<Error> error;
  bool ok = (fill_slot<std::tuple_element_t<I, Args>, payload_index<Args, I>()>(
                 app, row, payload, std::get<I>(slots), error) &&
             ...);
  if (!ok) return fail(std::move(*error));
  return to_answer(Fn(unwrap<std::tuple_element_t<I, Args>>(std::get<I>(slots))...));
}

template <auto Fn>
Answer invoke(App& app, const CommandRow& row, const Json& payload) {
  using Args = typename fn_traits<decltype(Fn)>::args;
  return invoke_with<Fn, Args>(app, row, payload,
                               std::make_index_sequence<std::tuple_size_v<Args>>());
}

// The same reading as invoke_with, without the injected parameters and
// without running the command.
template <class P, size_t PayloadIndex>
bool read_slot(const CommandRow& row, const Json& payload, std::optional<Error>& error) {
  if constexpr (is_injected<P>()) {
    return true;
  } else {
    std::optional<std::remove_cvref_t<P>> slot;
    return read_payload_arg<std::remove_cvref_t<P>>(row, row.keys[PayloadIndex], payload, slot,
                                                    error);
  }
}

template <class Args, size_t... I>
std::optional<std::string> read_with(const CommandRow& row, const Json& payload,
                                     std::index_sequence<I...>) {
  std::optional<Error> error;
  bool ok =
      (read_slot<std::tuple_element_t<I, Args>, payload_index<Args, I>()>(row, payload, error) &&
       ...);
  if (ok) return std::nullopt;
  return error->message();
}

template <auto Fn>
std::optional<std::string> read_arguments(const CommandRow& row, const Json& payload) {
  using Args = typename fn_traits<decltype(Fn)>::args;
  return read_with<Args>(row, payload, std::make_index_sequence<std::tuple_size_v<Args>>());
}

template <class Args, size_t... I>
constexpr std::array<JsonShapeOf, kMaxKeys> key_shapes(std::index_sequence<I...>) {
  std::array<JsonShapeOf, kMaxKeys> shapes{};
  (
      [&] {
        using P = std::tuple_element_t<I, Args>;
        if constexpr (!is_injected<P>())
          shapes[payload_index<Args, I>()] = &json_shape<std::remove_cvref_t<P>>;
      }(),
      ...);
  return shapes;
}

template <auto Fn>
constexpr CommandRow make_row(std::string_view name, Mode mode) {
  using Traits = fn_traits<decltype(Fn)>;
  using Args = typename Traits::args;
  using Value = typename std::remove_cvref_t<typename Traits::result>::value_type;
  JsonShapeOf answer = nullptr;
  if constexpr (!std::is_void_v<Value> && !std::is_same_v<Value, JsonText>)
    answer = &json_shape<Value>;
  return CommandRow{name,
                    mode,
                    {},
                    0,
                    &invoke<Fn>,
                    &read_arguments<Fn>,
                    key_shapes<Args>(std::make_index_sequence<std::tuple_size_v<Args>>()),
                    answer};
}

}  // namespace detail

template <auto Fn, size_t N>
constexpr CommandRow command(std::string_view name, Mode mode, const std::string_view (&keys)[N]) {
  using Args = typename detail::fn_traits<decltype(Fn)>::args;
  static_assert(N <= kMaxKeys, "too many payload keys");
  static_assert(
      N == detail::count_payload<Args>(std::make_index_sequence<std::tuple_size_v<Args>>()),
      "payload keys must match the handler's payload parameters");
  CommandRow row = detail::make_row<Fn>(name, mode);
  row.key_count = N;
  for (size_t i = 0; i < N; ++i) row.keys[i] = keys[i];
  return row;
}

template <auto Fn>
constexpr CommandRow command(std::string_view name, Mode mode) {
  using Args = typename detail::fn_traits<decltype(Fn)>::args;
  static_assert(
      detail::count_payload<Args>(std::make_index_sequence<std::tuple_size_v<Args>>()) == 0,
      "handler takes payload parameters: name their keys");
  return detail::make_row<Fn>(name, mode);
}

}  // namespace tandemix::dispatch
