#pragma once
// JSON text at the edges: the strict parser of untrusted text and the
// writers of JSON text. Untrusted text is parsed once (parse_json) into an
// ordered document that keeps every key as written, duplicates included, so
// record readers can refuse a key given twice. A file that reads or writes
// typed records includes support/json.hpp, which adds the codecs.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tandemix {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted from outside the process.
// Every value parsed here is within it, so the library's own recursive
// operations (copy, compare, dump) stay shallow on them.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Strict parse: the whole text must be one JSON value. Duplicate object keys
// are kept in order (see above). Fails with the parser's message (kind
// kInvalidInput), or with "JSON nested deeper than 256 levels" (kind
// kTooLarge) past kMaxJsonDepth.
Result<Json> parse_json(std::string_view text);

// The same for free values in the library's sorted form (a repeated key keeps
// its last value), with the same nesting limit. A syntax error is reported as
// "at byte N" only, never with the text around it (bodies may hold keys).
// Every JSON text from outside that is not read into records goes through
// this parser or the next one.
Result<nlohmann::json> parse_free_json(std::string_view text);
// parse_free_json, telling where a syntax error stands: `at_byte` is the
// offset its "at byte N" names (none for any other failure).
struct FreeJsonFailure {
  Error error;
  std::optional<std::size_t> at_byte;
};
Result<nlohmann::json, FreeJsonFailure> parse_free_json_detailed(std::string_view text);
// The same, keeping keys in written order (a repeated key keeps its first
// place and its last value): messages whose key order is passed on.
Result<Json> parse_free_json_ordered(std::string_view text);

enum class KeyOrder {
  kFirstSeen,  // each key where it first appeared
  kSorted,     // ascending byte order
};
// Collapses duplicate keys (the last one wins) at every level: the form free
// JSON values take once read. Iterative, so any depth is safe.
Json normalize_json(const Json& value, KeyOrder order = KeyOrder::kFirstSeen);

// Serialises; fails (instead of throwing) on text that is not valid UTF-8.
Result<std::string> dump_json(const Json& value, int indent = -1);
// Serialises what goes out to a page (answers, events): bytes that are not
// valid UTF-8 (stored by another program or an older build) are written as
// U+FFFD, so such text never costs the whole answer.
std::string dump_json_lossy(const Json& value);

// Appends `text` as a JSON string exactly as dump_json writes it (quotes,
// the short escapes, \u00XX for the other control characters, everything
// else as is). False, with `out` partly written, when `text` is not valid
// UTF-8: the caller then takes the general path (dump_json_lossy).
bool append_json_string(std::string& out, std::string_view text);

// A command's answer already written as JSON text, byte for byte what
// dump_json would write for the same value; the dispatcher passes it on
// as is. For long answers built straight from rows.
struct JsonText {
  std::string text;
};

// A short description of a value for reader reasons: `string "5"`, `integer
// `7``, `map`, ... in the style "invalid type: X, expected Y".
std::string describe_json(const Json& value);

}  // namespace tandemix
