#pragma once
// The id of a stored tool server: the row id of its `mcp_servers` row, one
// type from the records through the registry, the tool routing and the
// status events to the commands.
//
// On the wire it has two forms, both kept as the page knows them: the stored
// server's record and the commands that change a row take it as a number;
// the registry's records, the status events and the connection commands
// carry it as text, the decimal digits of the number. parse() reads the text
// form and accepts exactly what to_string() writes, so an id read from the
// page goes back to it byte for byte.
//
// A value type of the tool-server vocabulary (hence its namespace), kept
// here with the other shared types so that the flow log lines can name a
// server without depending on the tool-server folder.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace tandemix::mcp {

class ServerId {
 public:
  constexpr ServerId() = default;
  constexpr explicit ServerId(int64_t row_id) : m_value(row_id) {}

  // "17", "-4"; anything else ("+17", "017", " 1", "abc", out of range)
  // fails with "Invalid server id: {text}", kind kInvalidInput.
  static Result<ServerId> parse(std::string_view text);

  constexpr int64_t value() const { return m_value; }
  std::string to_string() const { return std::to_string(m_value); }

  // By number: server 9 comes before server 10.
  friend constexpr auto operator<=>(ServerId, ServerId) = default;

 private:
  int64_t m_value = 0;
};

}  // namespace tandemix::mcp

template <>
struct std::hash<tandemix::mcp::ServerId> {
  size_t operator()(tandemix::mcp::ServerId id) const noexcept {
    return std::hash<int64_t>()(id.value());
  }
};

namespace tandemix {

// The number form: read and written as the row id itself (the reasons are
// those of an i64).
template <>
struct JsonCodec<mcp::ServerId> {
  static Result<mcp::ServerId> read(const Json& value) {
    auto number = TRY(JsonCodec<int64_t>::read(value));
    return mcp::ServerId(number);
  }
  static Json write(mcp::ServerId id) { return id.value(); }
};

namespace mcp {
// The text form, for a record field declared with
// json_field_as<ServerIdText>(...).
struct ServerIdText {
  static Result<ServerId> read(const Json& value) {
    auto text = TRY(JsonCodec<std::string>::read(value));
    return ServerId::parse(text);
  }
  static Json write(ServerId id) { return id.to_string(); }
};
}  // namespace mcp

}  // namespace tandemix
