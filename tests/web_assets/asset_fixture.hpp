/*
 * Builds a WebAssetTable in memory for tests: each file is brotli-compressed, or replaced by given
 * raw bytes, and its path is placed with build_perfect_hash. The stored entries are then reordered
 * into slot order. Script files (.js, .mjs) get a CSP sha256 hash of their uncompressed text, and
 * per-page hash lists are placed by a second layout that reuses the first layout's hash key. The
 * table is built from this object's own vectors, so the fixture must outlive it and cannot be
 * copied.
 */
#pragma once
// A small asset table built in memory the way tools/asset_table_gen lays
// out the real one: brotli entries in a perfect-hash map, with script hashes
// and per-page hashes.
#include <brotli/encode.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/encoding.hpp"
#include "web_assets/web_assets.hpp"

namespace tandemix::testkit {

// Compresses at quality 5 with the default window into a buffer sized to the encoder's bound plus
// slack, then shrinks it to the size the encoder reports back.
inline std::string brotli_compress(const std::string& raw) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Formats a CSP source expression: the base64 of the content's sha256, inside single quotes after
// the "sha256-" prefix.
inline std::string csp_hash_of(const std::string& content) {
  return "'sha256-" + base64_encode(sha256(content)) + "'";
}

// Owns every buffer the table's spans point into.
class AssetFixture {
 public:
  // `stored_override` puts raw bytes in place of a compressed entry.
  AssetFixture(std::map<std::string, std::string> files,
               std::map<std::string, std::string> stored_override = {},
               std::map<std::string, std::vector<web_assets::CspSourceHash>> page_hashes = {}) {
    for (auto& [path, raw] : files) {
      m_paths.push_back(path);
      // An override replaces only the stored bytes; the script hash below is still taken from the
      // original text.
      m_stored.push_back(stored_override.count(path) ? stored_override.at(path)
                                                     : brotli_compress(raw));
      // The map iterates in sorted path order, so script hashes follow path order, not insertion
      // order.
      if (path.ends_with(".js") || path.ends_with(".mjs")) m_hash_texts.push_back(csp_hash_of(raw));
    }
    // These views point into m_paths, which is not changed after this point.
    std::vector<std::string_view> keys(m_paths.begin(), m_paths.end());
    layout = *web_assets::build_perfect_hash(keys);
    // slot_keys[slot] is the index of the key placed in that slot, so m_files ends up in slot
    // order.
    for (size_t slot = 0; slot < layout.slot_keys.size(); ++slot) {
      const std::string& stored = m_stored[layout.slot_keys[slot]];
      m_files.push_back({m_paths[layout.slot_keys[slot]],
                         {reinterpret_cast<const unsigned char*>(stored.data()), stored.size()}});
    }
    for (const auto& h : m_hash_texts)
      m_script_hashes.push_back({web_assets::CspHashKind::kScript, h});
    std::vector<std::string_view> page_keys;
    for (auto& [page, hashes] : page_hashes) {
      m_page_names.push_back(page);
      m_page_lists.push_back(hashes);
    }
    for (const auto& p : m_page_names) page_keys.push_back(p);
    // The page layout reuses the asset table's hash key, so both maps are read with one key.
    page_layout = *web_assets::layout_with_key(page_keys, layout.hash_key);
    for (size_t slot = 0; slot < page_layout.slot_keys.size(); ++slot) {
      size_t k = page_layout.slot_keys[slot];
      m_pages.push_back({m_page_names[k], m_page_lists[k]});
    }
    table = web_assets::WebAssetTable(layout.hash_key, layout.displacements, m_files,
                                      m_script_hashes, page_layout.displacements, m_pages);
  }
  // Copying is deleted because a copy's table would still refer to the original's buffers.
  AssetFixture(const AssetFixture&) = delete;

  web_assets::PerfectHashLayout layout;
  web_assets::PerfectHashLayout page_layout;
  web_assets::WebAssetTable table;

 private:
  std::vector<std::string> m_paths;
  std::vector<std::string> m_stored;
  std::vector<std::string> m_hash_texts;
  std::vector<web_assets::StoredAsset> m_files;
  std::vector<web_assets::CspSourceHash> m_script_hashes;
  std::vector<std::string> m_page_names;
  std::vector<std::vector<web_assets::CspSourceHash>> m_page_lists;
  std::vector<web_assets::PageHashes> m_pages;
};

}  // namespace tandemix::testkit
