/*
 * Serves the embedded interface from a perfect-hash asset table. resolve_asset decodes a request
 * path into a table key and tries fallbacks ending at /index.html. It Brotli-decompresses the
 * stored bytes and, for HTML, makes them valid UTF-8 and builds a Content-Security-Policy header
 * from the configured directives plus the table's script and style hashes. A content type is then
 * chosen by sniffing the bytes, with the file extension as fallback. request_path_of turns a full
 * request URI into the path resolve_asset expects.
 */
#include "web_assets/web_assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "logging/logger.hpp"
#include "support/url.hpp"

namespace tandemix::web_assets {

namespace {

constexpr const char* kLogTarget = "quillmar_tandemix::web_assets";
// Size of both each input slice fed to the decoder and the output buffer drained per step.
constexpr std::size_t kBrotliChunk = 4096;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ASCII only and locale-independent, so sniffing gives the same answer everywhere.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

// The HTML sniffing rule: after leading whitespace, one of the markers in
// any letter case, followed by ">" or a space.
bool looks_like_html(std::string_view bytes) {
  // Markers are uppercase because input bytes are uppercased before comparison; "<B" cannot shadow
  // "<BODY" or "<BR", since a marker only counts when followed by ">" or a space.
  static constexpr std::array<std::string_view, 17> kMarkers = {"<!DOCTYPE HTML",
                                                                "<HTML",
                                                                "<HEAD",
                                                                "<SCRIPT",
                                                                "<IFRAME",
                                                                "<H1",
                                                                "<DIV",
                                                                "<FONT",
                                                                "<TABLE",
                                                                "<A",
                                                                "<STYLE",
                                                                "<TITLE",
                                                                "<B",
                                                                "<BODY",
                                                                "<BR",
                                                                "<P",
                                                                "<!--"};
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\f' ||
                              bytes[i] == '\r' || bytes[i] == ' '))
    ++i;
  std::string_view rest = bytes.substr(i);
  for (auto marker : kMarkers) {
    // One byte past the marker is required for the terminator, so input ending in "<P" is not
    // HTML.
    if (rest.size() < marker.size() + 1) continue;
    bool same = true;
    for (std::size_t k = 0; k < marker.size() && same; ++k)
      same = ascii_upper(rest[k]) == marker[k];
    if (!same) continue;
    char next = rest[marker.size()];
    if (next == '>' || next == ' ') return true;
  }
  return false;
}

// The first matching signature wins; nothing is answered when no signature matches.
std::optional<std::string_view> sniff(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(bytes, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(bytes, "GIF87a"sv) || starts_with_bytes(bytes, "GIF89a"sv))
    return "image/gif";
  // The length check guarantees the four bytes at offset 8 exist before comparing them.
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv)
    return "image/webp";
  if (starts_with_bytes(bytes, "%PDF"sv)) return "application/pdf";
  // The `sv` literal keeps the leading NUL byte; as a plain C string the prefix would be empty and
  // match everything.
  if (starts_with_bytes(bytes, "\0asm"sv)) return "application/wasm";
  if (starts_with_bytes(bytes, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(bytes, "wOF2"sv)) return "font/woff2";
  if (starts_with_bytes(bytes, "<?xml "sv)) return "text/xml";
  if (looks_like_html(bytes)) return "text/html";
  return std::nullopt;
}

// Uses the text after the last dot anywhere in the path: "app.min.js" gives "js", while
// "v1.2/page" gives "2/page" and falls to text/html.
std::string_view type_from_extension(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "bin") return "application/octet-stream";
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

// Table keys carry exactly one leading slash: "a.css" becomes "/a.css".
std::string key_of(const std::string& path) { return path.starts_with('/') ? path : "/" + path; }

}  // namespace

// Feeds the input in 4096-byte slices and drains output through a 4096-byte buffer on every pass.
// It answers nothing when the decoder cannot be created, on a decode error, on a truncated stream,
// or when bytes follow the end of the stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  std::array<uint8_t, kBrotliChunk> buffer{};
  const uint8_t* next_in = stored.data();
  size_t avail_in = 0;
  size_t offset = 0;
  for (;;) {
    // A new slice is handed over only after the decoder has consumed the previous one.
    if (avail_in == 0 && offset < stored.size()) {
      avail_in = std::min(kBrotliChunk, stored.size() - offset);
      next_in = stored.data() + offset;
      offset += avail_in;
    }
    uint8_t* next_out = buffer.data();
    size_t avail_out = buffer.size();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in,
                                                               &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Trailing bytes after a complete stream make the entry invalid.
      if (avail_in != 0 || offset != stored.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // A request for more input after every slice was given means the stream is cut short;
    // NEEDS_MORE_OUTPUT simply loops with a fresh buffer.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 &&
        offset >= stored.size())
      return std::nullopt;  // truncated stream
  }
}

// Every key maps to some slot, so the stored path must match. Entries are decompressed on every
// lookup; nothing is cached.
std::optional<std::string> WebAssetTable::lookup(std::string_view key) const {
  auto slot = perfect_hash_slot(m_hash_key, m_displacements, m_files.size(), key);
  if (!slot) return std::nullopt;
  const StoredAsset& entry = m_files[*slot];
  if (entry.path != key) return std::nullopt;
  return brotli_decompress(entry.data);
}

// Table-wide script hashes come first, then the page's own hashes when page_key is in the page
// map, which has its own displacements but the same hash key.
std::vector<CspSourceHash> WebAssetTable::policy_hashes(std::string_view page_key) const {
  std::vector<CspSourceHash> out(m_script_hashes.begin(), m_script_hashes.end());
  auto slot = perfect_hash_slot(m_hash_key, m_page_displacements, m_page_hashes.size(), page_key);
  if (slot && m_page_hashes[*slot].page == page_key)
    out.insert(out.end(), m_page_hashes[*slot].hashes.begin(), m_page_hashes[*slot].hashes.end());
  return out;
}

// Directives are joined with "; ", each written as its name, its sources, then the hashes of the
// matching kind. Only script-src and style-src receive hashes.
std::string build_policy_header(const ContentSecurityPolicy& policy,
                                std::span<const CspSourceHash> hashes) {
  std::string header;
  bool has_script = false, has_style = false;
  auto append_directive = [&header](std::string_view name, const std::vector<std::string>& sources,
                                    std::span<const CspSourceHash> extra,
                                    std::optional<CspHashKind> kind) {
    if (!header.empty()) header += "; ";
    header += name;
    for (const auto& s : sources) {
      header += ' ';
      header += s;
    }
    if (kind) {
      for (const auto& h : extra) {
        if (h.kind != *kind) continue;
        header += ' ';
        header += h.value;
      }
    }
  };
  for (const auto& directive : policy) {
    std::optional<CspHashKind> kind;
    // The comma operator sets both values; a directive listed twice receives the hashes each time.
    if (directive.name == "script-src") kind = CspHashKind::kScript, has_script = true;
    if (directive.name == "style-src") kind = CspHashKind::kStyle, has_style = true;
    append_directive(directive.name, directive.sources, hashes, kind);
  }
  // A hash must never widen a policy that left the directive to default-src,
  // so missing directives are added with 'self' only.
  const std::vector<std::string> self{"'self'"};
  // Example: policy "default-src 'self'" with script hash H gives "default-src 'self'; script-src
  // 'self' H; style-src 'self'".
  if (!has_script) append_directive("script-src", self, hashes, CspHashKind::kScript);
  if (!has_style) append_directive("style-src", self, hashes, CspHashKind::kStyle);
  return header;
}

std::string content_type_for(std::string_view bytes, std::string_view path) {
  // SVG files skip sniffing, so one starting with an XML declaration is still typed by its
  // extension rather than as text/xml.
  if (!ends_with(path, ".svg")) {
    if (auto sniffed = sniff(bytes); sniffed && *sniffed != "text/plain")
      return std::string(*sniffed);
  }
  return std::string(type_from_extension(path));
}

// Copies valid UTF-8 and replaces each invalid sequence with U+FFFD. The lead byte fixes the
// allowed range of the first continuation byte: E0 needs A0..BF (no overlongs), ED allows up to 9F
// (no surrogates), F0 needs 90..BF, and F4 allows up to 8F (nothing above U+10FFFF).
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      need = 1;
    else if (c == 0xE0)
      need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      need = 2;
    else if (c == 0xED)
      need = 2, hi = 0x9F;
    else if (c == 0xF0)
      need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      need = 3;
    else if (c == 0xF4)
      need = 3, hi = 0x8F;
    else {
      // Bytes 80..C1 and F5..FF never start a sequence, so each becomes its own replacement.
      out += kReplacement;
      ++i;
      continue;
    }
    // Maximal subpart: the longest valid prefix becomes one replacement.
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      unsigned char lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xBF;
      if (j >= n || p[j] < lower || p[j] > upper) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    // On failure j points at the offending byte, which is read again as a new lead byte. Example:
    // E2 82 41 yields one U+FFFD, then "A".
    i = j;
  }
  return out;
}

// Decoding can yield invalid UTF-8 (for example "%FF"), which becomes U+FFFD here.
std::string percent_decode_lossy(std::string_view text) {
  return utf8_lossy(url::percent_decode(text));
}

Result<AssetResponse> resolve_asset(const WebAssetTable& table,
                                    const std::optional<ContentSecurityPolicy>& policy,
                                    std::string_view request_path) {
  std::string_view trimmed = request_path;
  // Only one trailing slash is dropped: "/docs/" becomes "/docs".
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode_lossy(trimmed);
  // The leading slash is removed so the fallback suffixes build on the bare path; key_of adds it
  // back.
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  std::string key = key_of(path);
  std::optional<std::string> bytes = table.lookup(key);
  // Lookups run in this order: "/docs", "/docs.html", "/docs/index.html", then "/index.html". The
  // request fails only when even /index.html is missing.
  if (!bytes) {
    TLOG_DEBUG(kLogTarget, "Asset `{}` not found; fallback to {}.html", path, path);
    key = key_of(path + ".html");
    bytes = table.lookup(key);
  }
  if (!bytes) {
    TLOG_DEBUG(kLogTarget, "Asset `{}` not found; fallback to {}/index.html", path, path);
    key = key_of(path + "/index.html");
    bytes = table.lookup(key);
  }
  if (!bytes) {
    TLOG_DEBUG(kLogTarget, "Asset `{}` not found; fallback to index.html", path);
    key = "/index.html";
    bytes = table.lookup(key);
  }
  if (!bytes) {
    TLOG_ERROR(kLogTarget, "asset not found: {}", path);
    return fail("asset not found: " + path, ErrorKind::kNotFound);
  }

  AssetResponse response;
  // HTML is decided by the key that matched, so a fallback to /index.html gets that page's policy
  // hashes.
  if (ends_with(key, ".html")) {
    response.bytes = utf8_lossy(*bytes);
    if (policy) response.policy_header = build_policy_header(*policy, table.policy_hashes(key));
  } else {
    response.bytes = std::move(*bytes);
  }
  // The type comes from the decoded request path, not the matched key: "/docs" served from
  // "/docs.html" has no known extension and is typed by sniffing or falls to text/html.
  response.content_type = content_type_for(response.bytes, path);
  return response;
}

// The query and fragment are cut before the origin check. With origin O, "O/a.js?v=1#x" gives
// "/a.js"; a foreign origin gives an empty path, which resolve_asset serves as index.html.
std::string request_path_of(std::string_view uri, std::string_view origin) {
  auto cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  if (!uri.starts_with(origin)) return "";
  return std::string(uri.substr(origin.size()));
}

}  // namespace tandemix::web_assets
