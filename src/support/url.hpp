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
};

// Nothing when the standard's parser reports failure.
std::optional<Url> parse(std::string_view input);

bool is_special_scheme(std::string_view scheme);

}  // namespace tandemix::url
