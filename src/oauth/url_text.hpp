#pragma once
// The small pieces of URL text handling the Google sign-in needs, with the
// exact rules its callback server applies. Pure functions; any thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandemix::oauth {

// "%" followed by two hex digits (either case) becomes that byte; any other
// "%" stays, and so does "+". When the result is not valid UTF-8 the raw
// text is returned unchanged.
std::string percent_decode(std::string_view raw);

// application/x-www-form-urlencoded: A-Z a-z 0-9 "*-._" unchanged, a space
// as "+", every other byte as %XX (upper-case hex).
std::string form_urlencode(std::string_view text);

// The query of a request target: after its first "?" up to the next "?"
// (or the end); empty without "?".
std::string_view query_of(std::string_view target);

// Splits a query at every "&". Each piece's key is the text before its first
// "="; its value the text between that "=" and the next "=" (or the end).
// Pieces without "=" are dropped; empty values stay. Nothing is decoded.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The request target as it may be logged: the values of the keys "code" and
// "state" masked by url::mask_secrets.
std::string redact_target(std::string_view target);

}  // namespace tandemix::oauth
