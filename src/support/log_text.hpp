#pragma once
// Text from outside the process (request lines, names, paths, file content)
// made safe to write into a log line: a control character or a byte that is
// not valid UTF-8 can neither end the line, forge another one nor drive the
// terminal that shows the log. Pure; safe from any thread.
#include <string>
#include <string_view>

namespace tandemix {

// The text with "\n", "\r", "\t", "\0" for those characters, "\u{1b}" for any
// other control character (C0, DEL, C1) and the line and paragraph
// separators, and "\xff" for each byte that does not start a well-formed
// UTF-8 sequence. Everything else is kept as is.
std::string log_safe(std::string_view text);

// The same inside double quotes, with `"` and `\` escaped as well: the
// debug form of a text (`"a\"b"`), used where a log line or message shows a
// value quoted.
std::string debug_quoted(std::string_view text);

}  // namespace tandemix
