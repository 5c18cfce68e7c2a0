// The update check: the updater's settings, the release manifest the
// endpoints answer and whether it offers a newer version.
#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

#include "app/version.hpp"
#include "logging/logger.hpp"
#include "support/encoding.hpp"
#include "support/semver.hpp"
#include "support/time.hpp"
#include "support/url.hpp"
#include "updater/updater.hpp"
#include "updater/updater_common.hpp"

namespace tandemix::updater {

using namespace detail;

// The key is fixed at compile time by the target architecture; check() looks it up in a manifest's
// "platforms" map unless CheckOptions::target replaces it.
std::string update_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

namespace detail {

std::string user_agent() { return std::string("quillmar-tandemix-updater/") + kVersionText; }

// Header names compare case-insensitively, so a caller's "accept" suppresses the default Accept
// header just as "Accept" would.
bool has_header(const http::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (lower_ascii(key) == lower_ascii(name)) return true;
  return false;
}

namespace {

constexpr const char* kInsecureText =
    "The configured updater endpoint must use a secure protocol like `https`.";

// The scheme is the text before the first colon, lowercased; a URL with no colon yields an empty
// scheme, which only the insecure-transport setting lets through.
std::string url_scheme(std::string_view url) {
  auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string() : lower_ascii(url.substr(0, colon));
}

bool is_loopback_url(std::string_view text) {
  auto parsed = url::parse(text);
  return parsed && url::is_loopback(*parsed);
}

}  // namespace

// The tests run in order: https or the insecure-transport flag pass any URL; plain http passes
// only when loopback http is allowed and the URL parses to a loopback host; anything else fails as
// invalid input.
Result<void> check_endpoint_scheme(const Settings& settings, std::string_view endpoint) {
  std::string scheme = url_scheme(endpoint);
  if (scheme == "https" || settings.dangerous_insecure_transport) return {};
  if (scheme == "http" && settings.allow_loopback_http && is_loopback_url(endpoint)) return {};
  return fail(kInsecureText, ErrorKind::kInvalidInput);
}

// Every leading 'v' is removed, not just one: "vv1.2.0" becomes "1.2.0".
std::string strip_v(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return std::string(version);
}

// A missing member and a non-string member fail with different texts; the type error names the
// JSON type found, through describe_json.
Result<std::string> string_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string())
    return fail(fmt::format("invalid type: {}, expected a string", describe_json(*it)));
  return it->get<std::string>();
}

}  // namespace detail

namespace {

// Only control bytes, DEL and '+' are escaped, so "1.2.0+build.5" becomes "1.2.0%2Bbuild.5" and
// the '+' is not read as a space in a query; all other bytes pass unchanged.
std::string percent_encode_version(std::string_view version) {
  std::string out;
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f || c == '+')
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again and the loop always ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The architecture comes from uname() at run time, unlike update_platform_key(); when uname fails,
// "x86_64" is used.
std::string machine_arch() {
  struct utsname name {};
  if (::uname(&name) == 0) return name.machine;
  return "x86_64";
}

// read_manifest fills `url` and `signature` only when `platforms` is absent or null, so a manifest
// carries one form or the other.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Json platforms;  // null when absent
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

Result<Manifest> read_manifest(const Json& json) {
  if (!json.is_object())
    return fail("invalid type: " + describe_json(json) + ", expected a release manifest");
  Manifest manifest;
  // "name" is read in place of "version" only when "version" is absent; the error text quotes the
  // version as given, before strip_v.
  auto version_key = json.contains("version") ? "version" : "name";
  auto version = TRY(string_field(json, version_key));
  manifest.version = strip_v(version);
  if (!parse_semver(manifest.version)) return fail("invalid version: " + version);
  // A non-string `notes` is ignored rather than refused.
  if (auto it = json.find("notes"); it != json.end() && it->is_string())
    manifest.notes = it->get<std::string>();
  // A null `pub_date` counts as absent; a present one must parse as RFC 3339 with a zone, yet the
  // original text is kept, not the parsed value.
  if (auto it = json.find("pub_date"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid value for `pub_date`: expected a string");
    auto parsed = parse_rfc3339_zoned(it->get<std::string>());
    if (!parsed) return fail("invalid value for `pub_date`: " + parsed.error().message());
    manifest.pub_date = it->get<std::string>();
  }
  if (auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return fail("invalid type: " + describe_json(*it) + ", expected a map");
    // Every platform entry is validated here, so check() can read `url` and `signature` of the
    // chosen entry without further type checks.
    for (const auto& [key, entry] : it->items()) {
      if (!entry.is_object())
        return fail("invalid type: " + describe_json(entry) + ", expected a platform entry");
      TRY(string_field(entry, "url"));
      TRY(string_field(entry, "signature"));
    }
    manifest.platforms = *it;
  } else {
    auto url = json.find("url");
    if (url == json.end() || !url->is_string())
      return fail("the `url` field was not set on the updater response");
    auto signature = json.find("signature");
    if (signature == json.end() || !signature->is_string())
      return fail("the `signature` field was not set on the updater response");
    manifest.url = url->get<std::string>();
    manifest.signature = signature->get<std::string>();
  }
  return manifest;
}

}  // namespace

// When either side does not parse as a semantic version, the original texts, any 'v' included, are
// compared as plain strings.
int compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_semver(strip_v(a));
  auto vb = parse_semver(strip_v(b));
  if (!va || !vb) return a < b ? -1 : (a == b ? 0 : 1);
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  // A pre-release ranks below the release itself.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  if (va->pre != vb->pre) {
    // Dot-separated identifiers: numeric ones compare as numbers and rank
    // below alphanumeric ones.
    auto split = [](const std::string& s) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      while (true) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      return parts;
    };
    // Example: "alpha.2" against "alpha.10" splits into ["alpha","2"] and ["alpha","10"]; both
    // second parts are numeric and the shorter digit string ranks lower, so the result is -1
    // without converting either to a number.
    auto pa = split(va->pre), pb = split(vb->pre);
    for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
      bool na = !pa[i].empty() && std::all_of(pa[i].begin(), pa[i].end(), ::isdigit);
      bool nb = !pb[i].empty() && std::all_of(pb[i].begin(), pb[i].end(), ::isdigit);
      if (na && nb) {
        if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
        if (int c = pa[i].compare(pb[i])) return c < 0 ? -1 : 1;
      } else if (na != nb) {
        return na ? -1 : 1;
      } else if (int c = pa[i].compare(pb[i])) {
        return c < 0 ? -1 : 1;
      }
    }
    // With all shared parts equal, the longer list ranks higher: "alpha" ranks below "alpha.1".
    if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
  }
  // Build metadata: none ranks below any.
  if (va->build.empty() != vb->build.empty()) return va->build.empty() ? -1 : 1;
  // Two different build texts compare as plain strings, so "1.0.0+b2" ranks above "1.0.0+b10".
  if (int c = va->build.compare(vb->build)) return c < 0 ? -1 : 1;
  return 0;
}

Result<Settings> read_settings(const Json& entry) {
  if (!entry.is_object()) return fail("invalid updater settings: expected a map");
  Settings settings;
#ifdef TANDEMIX_ALLOW_LOOPBACK_UPDATES
  // Loopback http is allowed only in builds that define TANDEMIX_ALLOW_LOOPBACK_UPDATES; no
  // settings key turns it on.
  settings.allow_loopback_http = true;
#endif
  auto endpoints = entry.find("endpoints");
  // Absent or null endpoints leave the list empty; read_settings accepts that, but check() then
  // fails.
  if (endpoints != entry.end() && !endpoints->is_null()) {
    if (!endpoints->is_array()) return fail("invalid updater settings: endpoints must be a list");
    for (const auto& endpoint : *endpoints) {
      if (!endpoint.is_string())
        return fail("invalid updater settings: endpoints must be a list of URLs");
      settings.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  auto pubkey = entry.find("pubkey");
  // The key must be a string but may be empty; download() refuses to run with an empty key.
  if (pubkey == entry.end() || !pubkey->is_string())
    return fail("invalid updater settings: missing field `pubkey`");
  settings.pubkey = pubkey->get<std::string>();
  // Only the camel-case "installMode" is read when both spellings are present; a "windows" entry
  // that is not an object is ignored.
  if (auto windows = entry.find("windows"); windows != entry.end() && windows->is_object()) {
    auto mode = windows->find("installMode");
    if (mode == windows->end()) mode = windows->find("install-mode");
    if (mode != windows->end()) {
      if (!mode->is_string()) return fail("invalid updater settings: installMode");
      std::string name = mode->get<std::string>();
      if (name != "basicUi" && name != "quiet" && name != "passive")
        return fail("unknown variant `" + name +
                    "`, expected one of `basicUi`, `quiet`, `passive`");
      settings.install_mode = name;
    }
  }
  // Both spellings are read in this order, so when both hold booleans the hyphenated one wins;
  // non-boolean values leave the flag false.
  for (const char* key :
       {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"})
    if (auto it = entry.find(key); it != entry.end() && it->is_boolean())
      settings.dangerous_insecure_transport = it->get<bool>();
  // Schemes are checked only after the insecure-transport flag is read, so the flag applies
  // whatever the order of keys in the JSON.
  for (const auto& endpoint : settings.endpoints) TRY(check_endpoint_scheme(settings, endpoint));
  return settings;
}

Result<std::optional<Update>> check(const Settings& settings, std::string_view current_version,
                                    const CheckOptions& options, const CancelToken& cancel) {
  if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  std::string arch = machine_arch();
  // The target option replaces both the {{target}} text, which defaults to "linux", and the
  // platform key, which defaults to update_platform_key().
  std::string target = options.target.value_or("linux");
  std::string platform_key = options.target.value_or(update_platform_key());

  // `remembered` keeps the last transport or manifest error; a non-2xx answer is skipped without
  // recording or clearing one.
  std::optional<Error> remembered;
  std::optional<Manifest> manifest;
  Json raw;
  for (const auto& endpoint : settings.endpoints) {
    // Each endpoint is checked again before use; an insecure one ends the whole check rather than
    // being skipped.
    TRY(check_endpoint_scheme(settings, endpoint));
    std::string url = endpoint;
    std::string version = percent_encode_version(current_version);
    replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
    replace_all(url, "%7B%7Btarget%7D%7D", target);
    replace_all(url, "%7B%7Barch%7D%7D", arch);
    replace_all(url, "{{current_version}}", version);
    replace_all(url, "{{target}}", target);
    replace_all(url, "{{arch}}", arch);
    TLOG_DEBUG(kLogTarget, "checking for updates {}", url);

    http::Request request;
    request.url = url;
    request.headers = options.headers;
    request.set_header("User-Agent", user_agent());
    if (!has_header(options.headers, "Accept")) request.set_header("Accept", "application/json");
    request.timeout = options.timeout.value_or(std::chrono::seconds(60));
    request.max_body_bytes = kMaxManifestBytes;
    request.follow_redirects = true;
    request.max_redirects = kMaxRedirects;
    auto response = http::send(request, cancel);
    if (!response) {
      // Cancellation ends the check at once; other transport errors move on to the next endpoint.
      if (response.error().is(ErrorKind::kCancelled)) return fail(response.error());
      TLOG_ERROR(kLogTarget, "failed to check for updates: {}", response.error().message());
      remembered = response.error();
      continue;
    }
    if (!response->ok()) {
      TLOG_ERROR(kLogTarget, "update endpoint did not respond with a successful status code");
      continue;
    }
    // 204 means no update and stops at once, without asking later endpoints.
    if (response->status == 204) {
      TLOG_DEBUG(kLogTarget, "update endpoint returned 204 No Content");
      return std::optional<Update>();
    }
    auto json = parse_json(response->body);
    // A body that is not JSON ends the check instead of trying the next endpoint, unlike JSON that
    // is not a valid manifest.
    if (!json) return fail(json.error());
    raw = normalize_json(*json);
    TLOG_DEBUG(kLogTarget, "update response: {}", raw.dump());
    auto parsed = read_manifest(raw);
    if (!parsed) {
      TLOG_ERROR(kLogTarget, "failed to deserialize update response: {}", parsed.error().message());
      remembered = parsed.error();
      continue;
    }
    // A valid manifest clears earlier errors, so a failing first endpoint does not hide a working
    // second one.
    remembered.reset();
    TLOG_DEBUG(kLogTarget, "parsed release response version {}", parsed->version);
    manifest = std::move(*parsed);
    break;
  }
  // When no endpoint gave a manifest, the last recorded error is returned; the generic text
  // appears only when none was recorded, as when every endpoint answered a non-2xx status.
  if (remembered) return fail(*remembered);
  if (!manifest) return fail("Could not fetch a valid release JSON from the remote");

  int order = compare_versions(manifest->version, current_version);
  // Example: manifest 1.2.0 against running 1.3.0 gives order -1 and is offered only with
  // allow_downgrades; an equal version is never offered.
  bool available = options.allow_downgrades ? order != 0 : order > 0;
  if (!available) return std::optional<Update>();

  Update update;
  update.current_version = std::string(current_version);
  update.version = manifest->version;
  update.date = manifest->pub_date;
  update.body = manifest->notes;
  update.raw_json = raw;
  // A platform missing from the map fails the check instead of reporting no update.
  if (!manifest->platforms.is_null()) {
    auto entry = manifest->platforms.find(platform_key);
    if (entry == manifest->platforms.end())
      return fail("the platform `" + platform_key +
                  "` was not found on the response `platforms` object");
    update.download_url = (*entry)["url"].get<std::string>();
    update.signature = (*entry)["signature"].get<std::string>();
  } else {
    update.download_url = *manifest->url;
    update.signature = *manifest->signature;
  }
  return std::optional<Update>(std::move(update));
}

}  // namespace tandemix::updater
