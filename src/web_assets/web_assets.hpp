#pragma once
// The embedded web interface: one read-only table of brotli-compressed files
// keyed by URL path, laid out at build time by tools/asset_table_gen as a
// perfect-hash map, plus the content-security-policy hashes of its scripts.
// Entries are decompressed on every request; the table keeps no decoded copy.
//
// The table refers to static data (the generated unit for the executable, or
// a test's own buffers) and is immutable: any thread may read it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "web_assets/perfect_hash.hpp"

namespace tandemix::web_assets {

enum class CspHashKind { kScript, kStyle };

// A hash source of a Content-Security-Policy source list:
// "'sha256-<base64 of the digest>'".
struct CspSourceHash {
  CspHashKind kind = CspHashKind::kScript;
  std::string_view value;
};

struct StoredAsset {
  std::string_view path;                // URL path, begins with "/"
  std::span<const unsigned char> data;  // one complete brotli stream
};

// A page's own hashes (its inline <style> and <script> elements).
struct PageHashes {
  std::string_view page;
  std::span<const CspSourceHash> hashes;
};

class WebAssetTable {
 public:
  WebAssetTable() = default;
  WebAssetTable(std::uint64_t hash_key, std::span<const Displacement> displacements,
                std::span<const StoredAsset> files, std::span<const CspSourceHash> script_hashes,
                std::span<const Displacement> page_displacements,
                std::span<const PageHashes> page_hashes)
      : m_hash_key(hash_key),
        m_displacements(displacements),
        m_files(files),
        m_script_hashes(script_hashes),
        m_page_displacements(page_displacements),
        m_page_hashes(page_hashes) {}

  // The decompressed file stored under exactly `key`, or nothing (also when
  // the stored stream does not decode).
  std::optional<std::string> lookup(std::string_view key) const;
  // Every slot in slot order, with the bytes as stored (compressed).
  std::span<const StoredAsset> entries() const { return m_files; }
  // The script hashes of the whole table followed by the page's own hashes.
  std::vector<CspSourceHash> policy_hashes(std::string_view page_key) const;
  std::span<const CspSourceHash> script_hashes() const { return m_script_hashes; }
  std::uint64_t hash_key() const { return m_hash_key; }

 private:
  std::uint64_t m_hash_key = 0;
  std::span<const Displacement> m_displacements;
  std::span<const StoredAsset> m_files;
  std::span<const CspSourceHash> m_script_hashes;
  std::span<const Displacement> m_page_displacements;
  std::span<const PageHashes> m_page_hashes;
};

// Decodes one complete brotli stream; nothing on a decoding error.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored);

// A policy as ordered directives ("script-src" -> {"'self'"}).
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};
using ContentSecurityPolicy = std::vector<CspDirective>;

// The header value for an HTML page: the policy with the script hashes added
// to "script-src" and the style hashes to "style-src".
std::string build_policy_header(const ContentSecurityPolicy& policy,
                                std::span<const CspSourceHash> hashes);

struct AssetResponse {
  std::string bytes;
  std::string content_type;
  std::optional<std::string> policy_header;
};

// Maps a request path to a file of the table, with the fallbacks
// "{path}.html", "{path}/index.html" and "/index.html". Fails with
// "asset not found: {path}" only when even "/index.html" is missing.
Result<AssetResponse> resolve_asset(const WebAssetTable& table,
                                    const std::optional<ContentSecurityPolicy>& policy,
                                    std::string_view request_path);

// The content type of a served file: its signature unless the path ends with
// ".svg", else the path's extension.
std::string content_type_for(std::string_view bytes, std::string_view path);

// Percent-decoding ("+" stays "+"); invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_lossy(std::string_view text);
std::string utf8_lossy(std::string_view bytes);

// Serving a request of the private scheme: the path part of `uri` when it
// begins with `origin` (query and fragment cut off), otherwise "".
std::string request_path_of(std::string_view uri, std::string_view origin);

}  // namespace tandemix::web_assets
