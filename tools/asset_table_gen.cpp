// Build-time generator of the embedded web interface.
//
//   tandemix-asset-gen --dist DIR --out DIR [--icon-svg FILE]
//
// Walks the built interface (DIR), compresses every file with brotli, hashes
// each script for the page policy (and the inline <style>/<script> elements
// of each HTML page for that page's own policy), lays the paths out as a
// perfect-hash map and writes three files into --out:
//   web_assets.bin       the compressed entries, back to back
//   web_assets_data.S    pulls web_assets.bin into .rodata with .incbin
//   web_assets_table.cpp the table over that data, and the window icon
// The window icon is the logo rasterised to 32 x 32 RGBA from the polygons of
// the given SVG (the product mark is made of filled triangles).
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/encoding.hpp"
#include "web_assets/perfect_hash.hpp"

namespace fs = std::filesystem;
using namespace tandemix;
using namespace tandemix::web_assets;

namespace {

struct Entry {
  std::string path;  // URL path, "/..."
  std::string raw;
  std::string compressed;
  size_t offset = 0;
};

struct PageHash {
  bool style = false;
  std::string value;
};

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const fs::path& p, const std::string& data) {
  // Write-then-rename so an interrupted build never leaves a torn file that
  // looks up to date.
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

std::optional<std::string> compress(const std::string& raw) {
  size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
  if (out_size == 0) out_size = raw.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             raw.size(), reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(out_size);
  return out;
}

std::string csp_hash(std::string_view content) {
  return "'sha256-" + base64_encode(sha256(content)) + "'";
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Inline <style> and <script> (without src) elements of a page; the hash
// covers the exact text between the tags, as the browser computes it.
std::vector<PageHash> inline_hashes(const std::string& html) {
  std::vector<PageHash> out;
  static const std::regex kElement(R"(<(style|script)\b([^>]*)>([\s\S]*?)</\1\s*>)",
                                   std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kElement);
       it != std::sregex_iterator(); ++it) {
    std::string tag = (*it)[1].str();
    std::transform(tag.begin(), tag.end(), tag.begin(), ::tolower);
    std::string attrs = (*it)[2].str();
    std::string body = (*it)[3].str();
    if (tag == "script" && std::regex_search(attrs, std::regex(R"(\bsrc\s*=)", std::regex::icase)))
      continue;
    if (body.empty()) continue;
    out.push_back({tag == "style", csp_hash(body)});
  }
  return out;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// ----- window icon -----

struct Triangle {
  double x[3], y[3];
};

std::vector<Triangle> logo_triangles(const std::string& svg) {
  std::vector<Triangle> out;
  static const std::regex kPolygon(R"re(<polygon\b[^>]*\bpoints\s*=\s*"([^"]*)")re",
                                   std::regex::icase);
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), kPolygon);
       it != std::sregex_iterator(); ++it) {
    std::string pts = (*it)[1].str();
    std::replace(pts.begin(), pts.end(), ',', ' ');
    std::istringstream in(pts);
    std::vector<double> v;
    double d;
    while (in >> d) v.push_back(d);
    if (v.size() != 6) continue;
    out.push_back({{v[0], v[2], v[4]}, {v[1], v[3], v[5]}});
  }
  return out;
}

bool inside(const Triangle& t, double px, double py) {
  auto edge = [&](int i, int j) {
    return (t.x[j] - t.x[i]) * (py - t.y[i]) - (t.y[j] - t.y[i]) * (px - t.x[i]);
  };
  double e0 = edge(0, 1), e1 = edge(1, 2), e2 = edge(2, 0);
  return (e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0);
}

// 32 x 32 RGBA, 8 x 8 samples per pixel; the SVG's view box is 64 x 64.
std::string rasterise_icon(const std::vector<Triangle>& triangles) {
  constexpr int kSize = 32, kSamples = 8;
  constexpr double kScale = 64.0 / kSize;
  std::string pixels(kSize * kSize * 4, '\0');
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double px = (x + (sx + 0.5) / kSamples) * kScale;
          double py = (y + (sy + 0.5) / kSamples) * kScale;
          for (const auto& t : triangles) {
            if (inside(t, px, py)) {
              ++hits;
              break;
            }
          }
        }
      }
      size_t o = static_cast<size_t>(y * kSize + x) * 4;
      pixels[o] = static_cast<char>(0x69);
      pixels[o + 1] = static_cast<char>(0x61);
      pixels[o + 2] = static_cast<char>(0xeb);
      pixels[o + 3] = static_cast<char>(std::lround(255.0 * hits / (kSamples * kSamples)));
    }
  }
  return pixels;
}

int usage() {
  std::cerr << "usage: tandemix-asset-gen --dist DIR --out DIR [--icon-svg FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist, out_dir, icon_svg;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--dist")
      dist = argv[++i];
    else if (arg == "--out")
      out_dir = argv[++i];
    else if (arg == "--icon-svg")
      icon_svg = argv[++i];
    else
      return usage();
  }
  if (dist.empty() || out_dir.empty()) return usage();
  dist = fs::absolute(dist);
  out_dir = fs::absolute(out_dir);
  std::error_code ec;
  fs::create_directories(out_dir, ec);

  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(dist, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto raw = read_file(it->path());
    if (!raw) {
      std::cerr << "asset-gen: cannot read " << it->path() << "\n";
      return 1;
    }
    Entry e;
    e.path = "/" + fs::relative(it->path(), dist).generic_string();
    e.raw = std::move(*raw);
    entries.push_back(std::move(e));
  }
  if (ec) {
    std::cerr << "asset-gen: cannot walk " << dist << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  if (std::none_of(entries.begin(), entries.end(),
                   [](const Entry& e) { return e.path == "/index.html"; })) {
    std::cerr << "asset-gen: " << dist << " has no index.html\n";
    return 1;
  }

  std::string blob;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<PageHash>> page_hashes;
  for (auto& e : entries) {
    auto c = compress(e.raw);
    if (!c) {
      std::cerr << "asset-gen: brotli failed for " << e.path << "\n";
      return 1;
    }
    e.compressed = std::move(*c);
    e.offset = blob.size();
    blob += e.compressed;
    if (ends_with(e.path, ".js") || ends_with(e.path, ".mjs"))
      script_hashes.push_back(csp_hash(e.raw));
    if (ends_with(e.path, ".html")) {
      auto hashes = inline_hashes(e.raw);
      if (!hashes.empty()) page_hashes[e.path] = std::move(hashes);
    }
  }

  std::vector<std::string_view> file_keys;
  for (const auto& e : entries) file_keys.push_back(e.path);
  std::vector<std::string_view> page_keys;
  for (const auto& [page, _] : page_hashes) page_keys.push_back(page);

  std::optional<PerfectHashLayout> files_layout, pages_layout;
  for (std::uint64_t seed = 1; seed < 64 && !pages_layout; ++seed) {
    auto built = build_perfect_hash(file_keys, seed);
    if (!built) {
      std::cerr << "asset-gen: " << built.error().message() << "\n";
      return 1;
    }
    files_layout = std::move(*built);
    pages_layout = layout_with_key(page_keys, files_layout->hash_key);
  }
  if (!pages_layout) {
    std::cerr << "asset-gen: no hash key fits both maps\n";
    return 1;
  }

  std::string icon;
  if (!icon_svg.empty()) {
    auto svg = read_file(icon_svg);
    if (!svg) {
      std::cerr << "asset-gen: cannot read " << icon_svg << "\n";
      return 1;
    }
    auto triangles = logo_triangles(*svg);
    if (triangles.empty()) {
      std::cerr << "asset-gen: no polygons in " << icon_svg << "\n";
      return 1;
    }
    icon = rasterise_icon(triangles);
  }

  // The assembler file names the blob by absolute path.
  fs::path blob_path = out_dir / "web_assets.bin";
  std::string asm_text;
  asm_text += "  .section .rodata.tandemix_web_assets,\"a\",@progbits\n";
  asm_text +=
      "  .balign 16\n  .global tandemix_web_assets_blob\n  .type tandemix_web_assets_blob, "
      "@object\n";
  asm_text += "tandemix_web_assets_blob:\n  .incbin \"" + blob_path.string() + "\"\n";
  asm_text += "  .size tandemix_web_assets_blob, . - tandemix_web_assets_blob\n";
  asm_text += "  .byte 0\n";
  asm_text += "  .section .note.GNU-stack,\"\",@progbits\n";

  std::ostringstream cpp;
  cpp << "// Generated by tools/asset_table_gen from the built interface. Do not edit.\n"
      << "#include <array>\n#include \"web_assets/embedded_assets.hpp\"\n\n"
      << "extern \"C\" const unsigned char tandemix_web_assets_blob[];\n\n"
      << "namespace tandemix::web_assets::generated {\n\nnamespace {\n\n";
  cpp << "constexpr std::array<Displacement, " << files_layout->displacements.size()
      << "> kDisplacements{{";
  for (const auto& d : files_layout->displacements) cpp << "{" << d.a << "u, " << d.b << "u}, ";
  cpp << "}};\n\n";
  cpp << "const std::array<StoredAsset, " << entries.size() << "> kFiles{{\n";
  for (size_t slot = 0; slot < files_layout->slot_keys.size(); ++slot) {
    const Entry& e = entries[files_layout->slot_keys[slot]];
    cpp << "    {" << cpp_string(e.path) << ", {tandemix_web_assets_blob + " << e.offset << ", "
        << e.compressed.size() << "}},\n";
  }
  cpp << "}};\n\n";
  cpp << "constexpr std::array<CspSourceHash, " << script_hashes.size() << "> kScriptHashes{{\n";
  for (const auto& h : script_hashes)
    cpp << "    {CspHashKind::kScript, " << cpp_string(h) << "},\n";
  cpp << "}};\n\n";
  size_t page_index = 0;
  std::vector<std::string> page_array_names(page_keys.size());
  for (const auto& [page, hashes] : page_hashes) {
    std::string name = "kPage" + std::to_string(page_index);
    page_array_names[page_index++] = name;
    cpp << "constexpr std::array<CspSourceHash, " << hashes.size() << "> " << name << "{{\n";
    for (const auto& h : hashes)
      cpp << "    {" << (h.style ? "CspHashKind::kStyle" : "CspHashKind::kScript") << ", "
          << cpp_string(h.value) << "},\n";
    cpp << "}};\n";
  }
  cpp << "constexpr std::array<Displacement, " << pages_layout->displacements.size()
      << "> kPageDisplacements{{";
  for (const auto& d : pages_layout->displacements) cpp << "{" << d.a << "u, " << d.b << "u}, ";
  cpp << "}};\n";
  cpp << "const std::array<PageHashes, " << page_keys.size() << "> kPageHashes{{\n";
  for (size_t slot = 0; slot < pages_layout->slot_keys.size(); ++slot) {
    size_t k = pages_layout->slot_keys[slot];
    cpp << "    {" << cpp_string(page_keys[k]) << ", " << page_array_names[k] << "},\n";
  }
  cpp << "}};\n\n";
  if (!icon.empty()) {
    cpp << "constexpr std::array<unsigned char, " << icon.size() << "> kWindowIcon{{";
    for (size_t i = 0; i < icon.size(); ++i) {
      if (i % 32 == 0) cpp << "\n    ";
      cpp << static_cast<unsigned>(static_cast<unsigned char>(icon[i])) << ",";
    }
    cpp << "\n}};\n\n";
  }
  cpp << "}  // namespace\n\n";
  cpp << "const EmbeddedAssets& embedded_assets() {\n"
      << "  static const EmbeddedAssets assets{\n"
      << "      WebAssetTable(0x" << std::hex << files_layout->hash_key << std::dec
      << "ULL, kDisplacements, kFiles, kScriptHashes, kPageDisplacements, kPageHashes),\n";
  if (!icon.empty())
    cpp << "      RgbaImage{kWindowIcon, 32, 32}};\n";
  else
    cpp << "      std::nullopt};\n";
  cpp << "  return assets;\n}\n\n}  // namespace tandemix::web_assets::generated\n";

  if (!write_file(blob_path, blob) || !write_file(out_dir / "web_assets_data.S", asm_text) ||
      !write_file(out_dir / "web_assets_table.cpp", cpp.str())) {
    std::cerr << "asset-gen: cannot write into " << out_dir << "\n";
    return 1;
  }
  size_t raw_total = 0;
  for (const auto& e : entries) raw_total += e.raw.size();
  std::cout << "asset-gen: " << entries.size() << " files, " << script_hashes.size()
            << " script hashes, " << blob.size() << " of " << raw_total << " bytes stored\n";
  return 0;
}
