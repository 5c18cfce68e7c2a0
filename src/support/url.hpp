#pragma once
// A URL parser after the WHATWG URL Standard's basic parser, without a base
// URL. It decides what the standard decides: whether a text is a valid URL,
// and then its scheme (lower-cased), host, port, path, query and fragment.
// Special schemes (http, https, ws, wss, ftp, file) get the standard's host
// rules (IDNA through ICU, IPv4 and IPv6 forms); other schemes keep an
// opaque host with its letter case.
//
// Pure functions; callable from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tandemix::url {

struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised host; absent when the URL has none
  std::optional<std::uint16_t> port;  // absent for none or the scheme's default
  std::string path;                   // as written (not normalised)
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool opaque_path = false;  // "mailto:x", "quillmar:login"
  // A special URL's host is not set off by plain slashes: "http:/x",
  // "http:///x", a backslash for a slash ("http:\x"), or a backslash ending
  // the host ("http://a\@b/" has the host "a"). The standard recovers from
  // these; other URL readers (curl) may read another host out of the same
  // text, so callers deciding on the host refuse them.
  bool irregular_slashes = false;
};

// Nothing when the standard's parser reports failure.
std::optional<Url> parse(std::string_view input);

bool is_special_scheme(std::string_view scheme);

// Whether `input` itself starts with a scheme and ":", the standard's first
// test (without one it is a relative URL, which needs a base).
bool starts_with_scheme(std::string_view input);

// The host without IPv6 brackets, lower-cased ("[::1]" -> "::1"); "" when the
// URL has none.
std::string host(const Url& url);

// Whether the URL names this machine by its address: an IPv4 address in
// 127.0.0.0/8, the IPv6 loopback ::1, or the name "localhost" (any case).
// Every spelling the parser accepts counts ("127.1", "0x7f.0.0.1",
// "[0:0::1]"); a name that merely starts like one does not
// ("127.0.0.1.example.com", "localhost.example.com"). The IPv4-mapped form
// ::ffff:127.x.y.z counts as well: a connection to it reaches the IPv4
// loopback. A URL with irregular_slashes never counts.
bool is_loopback(const Url& url);

// The URL written back from its parts, the host as the parser serialised
// it ("http://127.0.0.1.:80/x" -> "http://127.0.0.1/x"). A caller that
// judged the parsed host hands this text on, so that a reader with rules of
// its own (curl, the resolver) connects to the host that was judged.
std::string serialize(const Url& url);

// Every "%" followed by two hex digits (either case) as that byte; any other
// "%" stays. The result may hold any byte, NUL included.
std::string percent_decode(std::string_view text);

// The local path a URL names: its path, percent-decoded, when the URL names
// no other machine (no host, or "localhost", with neither port nor
// user-info), its slashes are regular and the path starts with "/". Nothing
// otherwise. Any scheme: a caller that takes only "file:" checks it.
std::optional<std::string> to_file_path(const Url& url);

// ----- secrets in URL text, before it is logged or put in an error text -----

// The query keys a caller knows to carry secrets, compared as written. None
// named means every value is one: the safe choice where the keys are not
// known (a URL the user configured).
using SecretKeys = std::span<const std::string_view>;

// A URL or request target with its secrets masked as "***": user-info after
// "://" ("https://***@host/"), and the query (after the first "?" up to "#")
// piece by piece, pieces ending at "&" or "?": "key=value" as "key=***" where
// the key is secret, and, when every value is, a piece without "=" as "***".
// The fragment and everything else stay. The text is not parsed (it need not
// be a valid URL).
std::string mask_secrets(std::string_view text, SecretKeys secret_keys = {});

// The same rules for a query alone (the text after "?").
std::string mask_query(std::string_view query, SecretKeys secret_keys = {});

}  // namespace tandemix::url
