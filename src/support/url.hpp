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

}  // namespace tandemix::url
