// The private scheme's way from a request address to an embedded file: the
// path cut out of the address, percent-decoded, looked up in a perfect-hash
// table of brotli entries (with the .html, /index.html and /index.html
// fallbacks), typed by signature and extension, and given its policy
// header. The input is an address, then (after a NUL byte) the bytes of a
// stored entry, decoded as the table decodes its entries.
#include "fuzz_kit.hpp"
#include "web_assets/asset_fixture.hpp"

using namespace tandemix;

namespace {

constexpr std::string_view kOrigin = "tandemix://localhost";

const testkit::AssetFixture& table() {
  static const testkit::AssetFixture fixture(
      {{"/index.html", "<!doctype html><html><script>boot()</script></html>"},
       {"/splashscreen.html", "<html><style>body{}</style></html>"},
       {"/assets/index-3f2a.js", "export const a = 1;"},
       {"/assets/index-3f2a.css", "body { margin: 0 }"},
       {"/assets/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
       {"/assets/font.woff2", std::string("wOF2\0\0\0\0", 8)},
       {"/docs/index.html", "<html>docs</html>"},
       {"/broken.js", "never decoded"}},
      {{"/broken.js", std::string("\x1b\xff\x00garbage", 10)}},
      {{"/index.html", {{web_assets::CspHashKind::kScript, "'sha256-boot'"}}}});
  return fixture;
}

const web_assets::ContentSecurityPolicy& policy() {
  static const web_assets::ContentSecurityPolicy csp = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:"}}};
  return csp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_logging();
  auto [uri, stored] = fuzz::split_at_nul(fuzz::bytes(data, size));

  // As the scheme handler does: an address of another origin serves "".
  const std::string path = web_assets::request_path_of(uri, kOrigin);
  auto resolved = web_assets::resolve_asset(table().table, policy(), path);
  if (!resolved) __builtin_trap();  // "/index.html" is always there
  // Also the raw text as a path (a handler that did not cut the origin).
  (void)web_assets::resolve_asset(table().table, std::nullopt, uri);
  (void)web_assets::percent_decode_lossy(uri);

  std::span<const unsigned char> entry(reinterpret_cast<const unsigned char*>(stored.data()),
                                       stored.size());
  if (auto decoded = web_assets::brotli_decompress(entry))
    (void)web_assets::content_type_for(*decoded, path);
  (void)web_assets::content_type_for(stored, uri);
  return 0;
}
