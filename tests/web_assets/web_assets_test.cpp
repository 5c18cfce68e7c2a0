/*
 * Tests the web asset table and request handling built on it, using the AssetFixture's in-memory
 * table. It covers exact-key lookup and decoding, the stored entries, the order of CSP hashes, and
 * request resolution with its fallbacks and debug logs. It also checks the policy header on HTML
 * pages. Free helpers are tested on their own: request path extraction, content-type sniffing,
 * lossy UTF-8, percent-decoding and brotli decoding.
 */
#include "web_assets/web_assets.hpp"

#include <gtest/gtest.h>

#include "app_context/configuration.hpp"
#include "kit/test_kit.hpp"
#include "web_assets/asset_fixture.hpp"

namespace tandemix::web_assets {
namespace {

using testkit::AssetFixture;

const std::string kIndex =
    "<!doctype html>\n<html><head><title>Main</title></head><body>main page</body></html>";
const std::string kSplash =
    "<!DOCTYPE "
    "html><html><head><style>body{background:#EDEDED}</style></head><body>splash</body></html>";
const std::string kScript = "export const answer = 42;\n";
const std::string kStyle = "body { margin: 0 }\n";
// The explicit length keeps the embedded zero bytes, which would otherwise end the literal early.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

// Nine files covering pages, scripts, a module, a style sheet, an image, an SVG, JSON, and one
// entry whose stored bytes are replaced.
std::map<std::string, std::string> files() {
  return {{"/index.html", kIndex},
          {"/splashscreen.html", kSplash},
          {"/assets/app-Ab12_-xZ.js", kScript},
          {"/assets/app-Q1.css", kStyle},
          {"/slides/tutorial-1.png", kPng},
          {"/logo-claude.svg", kSvg},
          {"/data.json", "{\"a\":1}"},
          {"/worker.mjs", "self.onmessage = () => {};"},
          {"/broken.js", "never stored"}};
}

class AssetTableTest : public ::testing::Test {
 protected:
  // /broken.js is stored as bytes that are not a brotli stream, and the splash page gets one style
  // hash of its own.
  AssetFixture fixture{files(),
                       {{"/broken.js", "not a brotli stream at all"}},
                       {{"/splashscreen.html", {{CspHashKind::kStyle, "'sha256-style'"}}}}};
};

TEST_F(AssetTableTest, LookupDecodesExactKeysOnly) {
  EXPECT_EQ(fixture.table.lookup("/index.html"), kIndex);
  EXPECT_EQ(fixture.table.lookup("/slides/tutorial-1.png"), kPng);
  // Keys must match exactly: other letter case, a missing leading slash or a trailing slash all
  // miss.
  EXPECT_FALSE(fixture.table.lookup("/INDEX.HTML"));
  EXPECT_FALSE(fixture.table.lookup("index.html"));
  EXPECT_FALSE(fixture.table.lookup("/index.html/"));
  EXPECT_FALSE(fixture.table.lookup("/broken.js"))
      << "a stream that does not decode counts as absent";
}

TEST_F(AssetTableTest, EntriesHandOutTheStoredBytes) {
  auto entries = fixture.table.entries();
  // The count includes /broken.js even though it cannot be decoded.
  ASSERT_EQ(entries.size(), files().size());
  for (const auto& e : entries) {
    // Skipped because its stored bytes are the override, not compressed output.
    if (e.path == "/broken.js") continue;
    std::string stored(reinterpret_cast<const char*>(e.data.data()), e.data.size());
    // Recompressing with the same settings reproduces the stored bytes exactly.
    EXPECT_EQ(stored, testkit::brotli_compress(files().at(std::string(e.path))));
  }
}

TEST_F(AssetTableTest, PolicyHashesAreTheScriptsThenThePagesOwn) {
  // The index page has no page entry, so it gets only the shared script hashes.
  auto index = fixture.table.policy_hashes("/index.html");
  ASSERT_EQ(index.size(), 3u);  // the three script files
  for (const auto& h : index) {
    EXPECT_EQ(h.kind, CspHashKind::kScript);
    // 53 characters: 8 for "'sha256-", 44 base64 characters for a 32-byte digest, and the closing
    // quote.
    EXPECT_EQ(h.value.size(), 53u) << h.value;
    EXPECT_TRUE(h.value.starts_with("'sha256-") && h.value.ends_with("='")) << h.value;
  }
  // kScript's path sorts first among the script paths, so its hash comes first; broken.js is
  // hashed from its original text despite the override.
  EXPECT_EQ(index[0].value, testkit::csp_hash_of(kScript));
  auto splash = fixture.table.policy_hashes("/splashscreen.html");
  // The splash page gets the three script hashes, then its own style hash last.
  ASSERT_EQ(splash.size(), 4u);
  EXPECT_EQ(splash.back().kind, CspHashKind::kStyle);
  EXPECT_EQ(splash.back().value, "'sha256-style'");
}

struct ResolveCase {
  std::string request;
  std::string body;
  std::string content_type;
};

// Each request path must resolve to a body and content type, falling back to HTML pages when
// needed.
TEST_F(AssetTableTest, ResolvesRequestPathsWithFallbacks) {
  const ResolveCase cases[] = {
      {"", kIndex, "text/html"},
      {"/", kIndex, "text/html"},
      {"/index.html", kIndex, "text/html"},
      {"/splashscreen", kSplash, "text/html"},
      {"/splashscreen.html", kSplash, "text/html"},
      {"/assets/", kIndex, "text/html"},
      {"/assets/missing.js", kIndex, "text/html"},  // sniffed as the page it is
      {"/favicon.svg", kIndex, "image/svg+xml"},    // .svg is never sniffed
      {"/slides/tutorial%2D1.png", kPng, "image/png"},
      {"/%2Findex.html", kIndex, "text/html"},  // "//index.html": one "/" dropped
      {"/INDEX.HTML", kIndex, "text/html"},     // case matters; last fallback
      {"/assets/app-Ab12_-xZ.js", kScript, "text/javascript"},
      {"/worker.mjs", "self.onmessage = () => {};", "text/javascript"},
      {"/assets/app-Q1.css", kStyle, "text/css"},
      {"/logo-claude.svg", kSvg, "image/svg+xml"},
      {"/data.json", "{\"a\":1}", "application/json"},
      {"/broken.js", kIndex, "text/html"},
  };
  for (const auto& c : cases) {
    // No policy is passed, so no header may be produced.
    auto r = resolve_asset(fixture.table, std::nullopt, c.request);
    ASSERT_TRUE(r) << c.request << ": " << r.error().message();
    EXPECT_EQ(r->bytes, c.body) << c.request;
    EXPECT_EQ(r->content_type, c.content_type) << c.request;
    EXPECT_FALSE(r->policy_header) << "no policy configured";
  }
}

TEST_F(AssetTableTest, FallbacksAreLoggedAtDebugLevel) {
  // Debug logging is enabled only around the call and restored before any assertion, so a failure
  // cannot leave the filter changed.
  logging::set_filter(logging::Filter::parse("debug"));
  testkit::LogCapture logs;
  auto r = resolve_asset(fixture.table, std::nullopt, "/nowhere");
  logging::init_from_env();
  ASSERT_TRUE(r);
  auto messages = logs.messages();
  // For "/nowhere", the fallbacks tried in order are the name plus ".html", then name/index.html,
  // then the root index.html, which succeeds; the messages show the name without its leading
  // slash.
  std::vector<std::string> expected = {"Asset `nowhere` not found; fallback to nowhere.html",
                                       "Asset `nowhere` not found; fallback to nowhere/index.html",
                                       "Asset `nowhere` not found; fallback to index.html"};
  EXPECT_EQ(messages, expected);
}

TEST_F(AssetTableTest, HtmlPagesCarryThePolicyWithTheirHashes) {
  auto policy = app_context::default_content_security_policy();
  auto splash = resolve_asset(fixture.table, policy, "/splashscreen.html");
  ASSERT_TRUE(splash && splash->policy_header);
  const std::string& header = *splash->policy_header;
  // script-src lists 'self' followed by the script hashes, starting with kScript's.
  EXPECT_NE(header.find("script-src 'self' " + testkit::csp_hash_of(kScript)), std::string::npos)
      << header;
  EXPECT_NE(header.find("style-src 'self' 'sha256-style'"), std::string::npos) << header;
  EXPECT_NE(header.find("default-src 'self'"), std::string::npos);
  // The policy relies on hashes, so 'unsafe-inline' must not appear.
  EXPECT_EQ(header.find("unsafe-inline"), std::string::npos);

  auto index = resolve_asset(fixture.table, policy, "/");
  ASSERT_TRUE(index && index->policy_header);
  EXPECT_EQ(index->policy_header->find("'sha256-style'"), std::string::npos)
      << "page hashes stay with their page";

  // Non-HTML responses carry no policy header even when a policy is configured.
  auto script = resolve_asset(fixture.table, policy, "/assets/app-Ab12_-xZ.js");
  ASSERT_TRUE(script);
  EXPECT_FALSE(script->policy_header);
}

// A table without /index.html: "/nothing/" exhausts every fallback, so the call fails and logs the
// name stripped of its slashes, while "/about" still resolves through the ".html" fallback.
TEST(AssetTable, FailsOnlyWhenTheEntryPageIsMissing) {
  AssetFixture fixture(std::map<std::string, std::string>{{"/about.html", "<p>about</p>"}});
  testkit::LogCapture logs;
  auto r = resolve_asset(fixture.table, std::nullopt, "/nothing/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "asset not found: nothing");
  EXPECT_TRUE(logs.contains("asset not found: nothing"));
  auto about = resolve_asset(fixture.table, std::nullopt, "/about");
  ASSERT_TRUE(about);
  EXPECT_EQ(about->bytes, "<p>about</p>");
}

// HTML bytes go through lossy UTF-8: the valid two-byte é is kept and the lone 0xff becomes the
// three-byte replacement character.
TEST(AssetTable, HtmlBytesPassThroughALossyUtf8Conversion) {
  AssetFixture fixture(
      std::map<std::string, std::string>{{"/index.html", std::string("<p>caf\xc3\xa9 \xff</p>")}});
  auto r = resolve_asset(fixture.table, std::nullopt, "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, "<p>caf\xc3\xa9 \xEF\xBF\xBD</p>");
}

TEST(RequestPath, CutsQueryAndFragmentAndNeedsOurOrigin) {
  const std::string origin = "tandemix://localhost";
  EXPECT_EQ(request_path_of("tandemix://localhost/index.html?x=1#top", origin), "/index.html");
  // An origin with no path gives an empty path.
  EXPECT_EQ(request_path_of("tandemix://localhost", origin), "");
  // Cutting the fragment leaves only "/".
  EXPECT_EQ(request_path_of("tandemix://localhost/#/settings", origin), "/");
  // A different host gives an empty path.
  EXPECT_EQ(request_path_of("tandemix://otherhost/index.html", origin), "");
}

// An HTML signature after leading whitespace overrides the extension, an .svg extension overrides
// any signature, and unknown, missing or upper-case extensions fall back to text/html.
TEST(ContentType, SignatureFirstExceptForSvgThenExtension) {
  struct Case {
    std::string bytes, path, type;
  };
  const Case cases[] = {
      {"  \n<!DOCTYPE html><html>", "page", "text/html"},
      {"<!doctype HTML>", "x.js", "text/html"},
      {"<p>hi</p>", "x.txt", "text/html"},
      {"<pre>code</pre>", "x.txt", "text/plain"},  // "<P" must be followed by ">" or a space
      {"<!-- c -->", "x.css", "text/html"},
      {"<a href=x>", "x.json", "text/html"},
      {"<html>", "x.svg", "image/svg+xml"},
      {kPng, "x.svg", "image/svg+xml"},
      {kPng, "x.bin", "image/png"},
      {"wOF2....", "font", "font/woff2"},
      {"plain", "a.bin", "application/octet-stream"},
      {"plain", "a.less", "text/css"},
      {"plain", "a.csv", "text/csv"},
      {"plain", "a.ico", "image/vnd.microsoft.icon"},
      {"plain", "a.jsonld", "application/ld+json"},
      {"plain", "a.mp4", "video/mp4"},
      {"plain", "a.rtf", "application/rtf"},
      {"plain", "a.JS", "text/html"},  // case-sensitive
      {"plain", "noextension", "text/html"},
      {"plain", "a.unknown", "text/html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(content_type_for(c.bytes, c.path), c.type) << c.bytes << " @ " << c.path;
}

TEST(AssetUtf8, LossyConversionReplacesMaximalInvalidParts) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  // Each invalid sequence must be replaced as the cases above state; valid multi-byte sequences
  // must pass through unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

TEST(PercentDecode, DecodesValidEscapesOnly) {
  EXPECT_EQ(percent_decode_lossy("/slides/tutorial%2D1.png"), "/slides/tutorial-1.png");
  // '+' is not decoded to a space.
  EXPECT_EQ(percent_decode_lossy("a+b"), "a+b");
  // Malformed escapes stay as written.
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode_lossy("%E2%82%AC"), "\xe2\x82\xac");
  // Decoded bytes are then passed through lossy UTF-8, so a lone 0xff becomes the replacement
  // character.
  EXPECT_EQ(percent_decode_lossy("%FF"), "\xEF\xBF\xBD");
}

// The decoder accepts only a stream that ends exactly where the input ends: dropping two bytes or
// appending junk both fail.
TEST(Brotli, RefusesTruncatedAndTrailingData) {
  std::string stored = testkit::brotli_compress(std::string(10000, 'x'));
  auto as_span = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                          s.size());
  };
  EXPECT_EQ(brotli_decompress(as_span(stored)), std::string(10000, 'x'));
  std::string truncated = stored.substr(0, stored.size() - 2);
  EXPECT_FALSE(brotli_decompress(as_span(truncated)));
  std::string trailing = stored + "junk";
  EXPECT_FALSE(brotli_decompress(as_span(trailing)));
}

}  // namespace
}  // namespace tandemix::web_assets
