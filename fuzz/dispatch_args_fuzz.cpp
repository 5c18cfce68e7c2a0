// The page's way in: a bridge message is read ({cmd, args}), and the payload
// arguments of the named command are read by its row's strict readers. When
// the text is not a bridge message for a known command, it is taken as the
// payload of every command. Commands never run here: only their argument
// readers do, so nothing touches the network or the file system.
#include "fuzz_kit.hpp"
#include "main/bridge.hpp"
#include "main/dispatcher.hpp"

using namespace tandemix;

namespace {

void read_row(const dispatch::CommandRow& row, const Json& payload) {
  auto rejection = row.read_arguments(row, payload);
  if (rejection) {
    // The rejection goes back to the page inside an envelope.
    (void)bridge::error_envelope(*rejection);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logging();
  const std::string_view text = fuzz::bytes(data, size);
  if (auto call = bridge::read_bridge_message(text)) {
    if (const auto* row = dispatch::find_command(call->cmd)) {
      read_row(*row, call->args);
      return 0;
    }
  }
  auto payload = parse_json(text);
  if (!payload) return 0;
  for (const auto& row : dispatch::command_table()) read_row(row, *payload);
  return 0;
}
