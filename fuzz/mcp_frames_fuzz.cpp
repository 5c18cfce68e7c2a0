// What a tool server sends, below the session: an event stream cut into
// chunks at fuzzed places (the streamable HTTP transport), every message in
// it parsed as a frame, and each frame read the way discovery reads tools,
// resources and prompts. The whole stream is also taken as one frame (a stdio
// line or a plain JSON body) and as text for a log line.
#include "fuzz_kit.hpp"
#include "mcp/frames.hpp"
#include "mcp/types.hpp"

using namespace tandemix;

namespace {

void read_items(const Json& list) {
  if (!list.is_array()) return;
  for (const auto& item : list) {
    (void)write_json(mcp::tool_from_protocol(item));
    (void)write_json(mcp::resource_from_protocol(item));
    (void)write_json(mcp::prompt_from_protocol(item));
  }
}

void take_frame(std::string_view text) {
  auto frame = mcp::parse_frame(text);
  if (!frame) return;
  const std::string out = mcp::serialize_frame(*frame);
  // What we write, we read back.
  if (!mcp::parse_frame(out)) __builtin_trap();
  const Json sorted = mcp::sort_keys(*frame);
  (void)mcp::serialize_frame(sorted);
  if (!frame->is_object()) return;
  auto result = frame->find("result");
  if (result == frame->end() || !result->is_object()) return;
  for (const char* key : {"tools", "resources", "prompts"})
    if (auto list = result->find(key); list != result->end()) read_items(*list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logging();
  if (size == 0) return 0;
  // The first byte sets a small event limit (16 to 4096 bytes) so the
  // fuzzer reaches it; the rest is the stream.
  const size_t limit = 16 + size_t{data[0]} * 16;
  const std::string_view stream = fuzz::bytes(data + 1, size - 1);

  (void)mcp::bounded_text(stream, limit);
  take_frame(stream);

  mcp::EventStreamReader events([](std::string_view message) { take_frame(message); }, limit);
  // Chunk boundaries follow the bytes of the stream itself, so they move
  // with the input without a second source of randomness.
  std::string_view rest = stream;
  bool open = true;
  while (!rest.empty() && open) {
    size_t cut = 1 + static_cast<unsigned char>(rest.front()) % 64;
    cut = std::min(cut, rest.size());
    open = events.feed(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  if (open) events.finish();
  return 0;
}
