// The updater against a loopback update server, with archives signed by the
// minisign tool (keys made by the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "app_context/configuration.hpp"
#include "commands/platform.hpp"
#include "commands/platform_calls.hpp"
#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "main/bootstrap.hpp"
#include "support/encoding.hpp"
#include "updater/update_fixture.hpp"
#include "updater/updater.hpp"

namespace tandemix::updater {
namespace {

namespace fs = std::filesystem;
using testkit::CannedResponse;
using testkit::FakeHttpServer;
using testkit::read_file;
using testkit::write_file;
using testkit::update::Entry;
using testkit::update::InstalledApp;
using testkit::update::make_tar_gz;
using testkit::update::marker_text;
using testkit::update::Signer;

// Builds updater settings from a list of endpoints and a Base64 public key; every test here that
// talks to the loopback fake server goes through it, since that server speaks plain http only.
Settings settings_for(std::vector<std::string> endpoints, std::string pubkey) {
  Settings settings;
  settings.endpoints = std::move(endpoints);
  settings.pubkey = std::move(pubkey);
  // With this set, plain http is taken for a loopback address; PlainHttpOnlyToALoopbackAddress
  // shows every other host is still held to https even so.
  settings.allow_loopback_http = true;
  return settings;
}

// A release JSON as the check reads it: version and notes at the top, and the download address and
// signature under platforms, keyed by "linux-x86_64". CheckOutcomes expects notes to come back as
// the update's body and this url as its download_url.
nlohmann::json manifest(const std::string& version, const std::string& url,
                        const std::string& signature) {
  return {{"version", version},
          {"notes", "Fixes"},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
}

// read_settings judges the raw configuration entry: a plain-http endpoint is refused with the same
// sentence the check and download use, an installMode of "loud" is refused, and an https endpoint
// is read even with an empty key.
TEST(Updater, SettingsRefuseInsecureEndpoints) {
  Json entry = {{"endpoints", {"http://updates.example/latest.json"}},
                {"pubkey", "x"},
                {"windows", {{"installMode", "passive"}}}};
  auto refused = read_settings(entry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "The configured updater endpoint must use a secure protocol like `https`.");
  // The same entry is read once insecure transport is asked for by name.
  entry["dangerousInsecureTransportProtocol"] = true;
  EXPECT_TRUE(read_settings(entry));
  // The entry has no endpoints at all, so the refusal can only come from the unknown installMode.
  Json bad_mode = {
      {"endpoints", Json::array()}, {"pubkey", ""}, {"windows", {{"installMode", "loud"}}}};
  EXPECT_FALSE(read_settings(bad_mode));
  Json https = {{"endpoints", {"https://updates.example/latest.json"}}, {"pubkey", ""}};
  EXPECT_TRUE(read_settings(https));
}

// Plain http is taken only for a loopback address, decided on the address
// and not on how the host name begins; both the endpoints and the download
// address are held to it before anything is sent.
TEST(Updater, PlainHttpOnlyToALoopbackAddress) {
  // The one sentence shared by read_settings, check and download, so each refusal below must be an
  // address refusal and not some later failure.
  const char* kInsecure =
      "The configured updater endpoint must use a secure protocol like `https`.";
  for (const char* url :
       {"http://127.0.0.1.attacker.invalid/latest.json", "http://127.evil/latest.json",
        "http://localhost.attacker.invalid/latest.json", "http://127.0.0.1@attacker.invalid/x",
        "http://127.0.0.1\\@attacker.invalid/x", "http://[::2]/latest.json"}) {
    SCOPED_TRACE(url);
    // The check refuses from its settings alone; no request is sent.
    auto checked = check(settings_for({url}, "key"), "0.7.1", CheckOptions{});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), kInsecure);
    // Only the download address is set. The message must still be the insecure-address one, so the
    // address is judged before the key "key" or the empty signature.
    Update update;
    update.download_url = url;
    auto downloaded = download(settings_for({}, "key"), update, nullptr, {}, std::nullopt);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().message(), kInsecure);
  }
  // The settings are held to the same rule.
  Json entry = {{"endpoints", {"http://127.0.0.1.attacker.invalid/latest.json"}}, {"pubkey", "x"}};
  // Reading the settings is held to the same loopback rule as the check and the download.
  auto read = read_settings(entry);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), kInsecure);
}

// The check asks the endpoints in order. A 204 ends it with no update, an error status moves on to
// the next endpoint, and when every endpoint fails, one message stands for all of them.
TEST(Updater, CheckOutcomes) {
  FakeHttpServer server;
  // The check never verifies signatures, so the placeholder key "k" and the manifest's "sig" are
  // enough here; every check runs as version 0.7.1.
  auto check_with = [&](std::vector<std::string> endpoints) {
    return check(settings_for(std::move(endpoints), "k"), "0.7.1", {});
  };
  // 204: no update, later endpoints not asked.
  server.on("GET", "/none", [](const auto&) { return CannedResponse::text(204, ""); });
  // A server error, which the check passes over to the next endpoint.
  server.on("GET", "/fail", [](const auto&) { return CannedResponse::text(500, "boom"); });
  // A 200 whose body does not parse as JSON.
  server.on("GET", "/garbage", [](const auto&) { return CannedResponse::text(200, "{not json"); });
  // The offered version carries a leading "v"; the check reports it as "0.7.2".
  server.on("GET", "/good", [&](const auto&) {
    return CannedResponse::json(200, manifest("v0.7.2", server.url("/a.tar.gz"), "sig"));
  });
  // A platforms object is present, so the top-level url and signature are not used as a fallback;
  // the error names the missing linux-x86_64 key.
  server.on("GET", "/other-platform", [&](const auto&) {
    // Another platform's entry only; the top-level url and signature are
    // not this platform's either.
    auto m = manifest("0.7.2", server.url("/a.tar.gz"), "sig");
    m.erase("platforms");
    m["platforms"]["darwin-aarch64"] = {{"url", "u"}, {"signature", "s"}};
    m["url"] = "u";
    m["signature"] = "s";
    return CannedResponse::json(200, m);
  });
  // No platforms object here, so the top-level fields are read, and their missing signature is the
  // error.
  server.on("GET", "/no-signature", [](const auto&) {
    return CannedResponse::json(200, {{"version", "0.7.2"}, {"url", "u"}});
  });

  // The 204 ends the check, so /good is never asked: one request in all.
  auto none = check_with({server.url("/none"), server.url("/good")});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(server.request_count(), 1u);

  // The 500 from /fail is passed over and /good supplies the update.
  auto after_errors = check_with({server.url("/fail"), server.url("/good")});
  ASSERT_TRUE(after_errors) << after_errors.error().message();
  ASSERT_TRUE(*after_errors);
  EXPECT_EQ((*after_errors)->version, "0.7.2");
  EXPECT_EQ((*after_errors)->body, "Fixes");
  EXPECT_EQ((*after_errors)->download_url, server.url("/a.tar.gz"));

  // Both endpoints fail, so the check gives the generic message rather than either status.
  auto both_fail = check_with({server.url("/fail"), server.url("/fail")});
  ASSERT_FALSE(both_fail);
  EXPECT_EQ(both_fail.error().message(), "Could not fetch a valid release JSON from the remote");

  // A 200 with bad JSON fails the whole check; unlike the 500 above, it does not move on to /good.
  EXPECT_FALSE(check_with({server.url("/garbage"), server.url("/good")}));

  // Only another platform is offered, so the check fails instead of reporting no update.
  auto missing = check_with({server.url("/other-platform")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the platform `linux-x86_64` was not found on the response `platforms` object");

  auto unsigned_manifest = check_with({server.url("/no-signature")});
  ASSERT_FALSE(unsigned_manifest);
  EXPECT_EQ(unsigned_manifest.error().message(),
            "the `signature` field was not set on the updater response");

  // An empty endpoint list is an error, not "no update".
  auto no_endpoints = check(settings_for({}, "k"), "0.7.1", {});
  ASSERT_FALSE(no_endpoints);
  EXPECT_EQ(no_endpoints.error().message(), "Updater does not have any endpoints set.");

  // Placeholders and the request's headers.
  server.on("GET", "/linux/0.7.1", [](const auto&) { return CannedResponse::text(204, ""); });
  // {{target}} becomes linux and {{current_version}} becomes 0.7.1, so the request lands on
  // /linux/0.7.1, which answers 204.
  ASSERT_TRUE(check_with({server.base_url() + "/{{target}}/{{current_version}}"}));
  // The last request is this check's, and its headers are checked: Accept asks for JSON, and
  // User-Agent names the updater.
  auto last = server.requests().back();
  EXPECT_EQ(last.path, "/linux/0.7.1");
  EXPECT_EQ(last.header("Accept"), "application/json");
  EXPECT_NE(last.header("User-Agent").value_or("").find("quillmar-tandemix-updater"),
            std::string::npos);
}

// Each offered version is compared with 0.7.1. A leading "v" does not count, a pre-release of
// 0.7.1 is older, 0.7.1+5 is taken as newer, and number parts compare as numbers, so 0.7.10 is
// newer than 0.7.1.
TEST(Updater, VersionOrder) {
  struct {
    const char* offered;
    bool newer;
  } cases[] = {{"v0.7.2", true}, {"0.7.1", false}, {"0.7.1-beta", false}, {"0.7.1+5", true},
               {"0.7.0", false}, {"1.0.0", true},  {"0.7.10", true},      {"vv0.8.0", true}};
  // compare_versions gives a positive number only when the first version is the newer one.
  for (const auto& c : cases)
    EXPECT_EQ(compare_versions(c.offered, "0.7.1") > 0, c.newer) << c.offered;
  // Pre-release parts: a longer list with the same start is newer, and numeric parts compare as
  // numbers, so alpha.2 comes before alpha.10.
  EXPECT_LT(compare_versions("1.0.0-alpha", "1.0.0-alpha.1"), 0);
  EXPECT_LT(compare_versions("1.0.0-alpha.2", "1.0.0-alpha.10"), 0);
}

// A fake server, a signing key made for the test, and a small archive with a top-level folder,
// version.txt and a nested script; what the server answers at /a.tar.gz is up to each test.
struct DownloadFixture {
  FakeHttpServer server;
  Signer signer;
  std::string archive = make_tar_gz({{"app/", "", AE_IFDIR},
                                     {"app/version.txt", "0.7.2"},
                                     {"app/bin/", "", AE_IFDIR},
                                     {"app/bin/tool", "#!/bin/sh\n"}});

  // An Update that points at /a.tar.gz on this server with the given signature; the version
  // defaults to 0.7.2, the version the signed comments below name.
  Update update_with(const std::string& signature, const std::string& version = "0.7.2") {
    Update update;
    update.version = version;
    update.download_url = server.url("/a.tar.gz");
    update.signature = signature;
    return update;
  }
  // The endpoint /latest.json is only answered where a test registers it; the key is the signer's,
  // so its signatures verify.
  Settings settings() { return settings_for({server.url("/latest.json")}, signer.pubkey_b64); }
  // The archive at /a.tar.gz, as a release host serves it.
  void serve_archive() {
    // Serves the archive whole, as an octet stream.
    server.on("GET", "/a.tar.gz", [this](const auto&) {
      CannedResponse r;
      r.body = archive;
      r.content_type = "application/octet-stream";
      return r;
    });
  }
};

// Download must return the archive byte for byte and report Started, Progress and Finished, under
// both forms the signer can make.
TEST(Updater, DownloadVerifiesAndReportsProgress) {
  DownloadFixture f;
  f.serve_archive();
  // The signer's legacy flag off and then on; the same archive and comment are signed both ways.
  for (bool legacy : {false, true}) {
    std::vector<Json> events;
    auto sig = f.signer.sign(f.archive, "quillmar-tandemix 0.7.2", legacy);
    auto bytes = download(
        f.settings(), f.update_with(sig), [&](const Json& e) { events.push_back(e); }, {},
        std::nullopt);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, f.archive);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    // The whole body is served with a known length, so Started carries contentLength equal to the
    // archive's size.
    EXPECT_EQ(events.front()["data"]["contentLength"], f.archive.size());
    EXPECT_EQ(events.back()["event"], "Finished");
    // Progress chunk lengths add up to the whole archive, however the bytes arrive: for a 300-byte
    // archive the chunkLength values sum to 300.
    std::size_t total = 0;
    for (const auto& e : events)
      if (e["event"] == "Progress") total += e["data"]["chunkLength"].get<std::size_t>();
    EXPECT_EQ(total, f.archive.size());
  }
  // The archive is asked for as an octet stream, unlike the JSON the check asks for.
  EXPECT_EQ(f.server.requests().back().header("Accept"), "application/octet-stream");
}

// The archive is sent as two chunks, the first ten bytes and the rest, with no length given up
// front.
TEST(Updater, ProgressWithoutContentLength) {
  DownloadFixture f;
  f.server.on("GET", "/a.tar.gz", [&](const auto&) {
    CannedResponse r;
    r.chunks = {f.archive.substr(0, 10), f.archive.substr(10)};
    r.content_type = "application/octet-stream";
    return r;
  });
  std::vector<Json> events;
  auto sig = f.signer.sign(f.archive, "quillmar-tandemix 0.7.2");
  auto bytes = download(
      f.settings(), f.update_with(sig), [&](const Json& e) { events.push_back(e); }, {},
      std::nullopt);
  ASSERT_TRUE(bytes) << bytes.error().message();
  ASSERT_FALSE(events.empty());
  // With no length to report, Started leaves contentLength out rather than sending a zero.
  EXPECT_FALSE(events.front()["data"].contains("contentLength"));
}

// Each refusal below uses a correct setup except for one thing, so the failure can only come from
// that one thing.
TEST(Updater, DownloadRefusals) {
  DownloadFixture f;
  // Captured by reference in the handler, so the byte changed further down alters what is served
  // afterwards.
  std::string served = f.archive;
  f.server.on("GET", "/a.tar.gz", [&](const auto&) {
    CannedResponse r;
    r.body = served;
    return r;
  });
  f.server.on("GET", "/missing.tar.gz", [](const auto&) { return CannedResponse::text(404, ""); });
  // A second key pair whose signatures the settings' key must not accept.
  Signer other;
  auto good = f.signer.sign(f.archive, "quillmar-tandemix 0.7.2");

  // Signed with another key.
  EXPECT_FALSE(download(f.settings(),
                        f.update_with(other.sign(f.archive, "quillmar-tandemix 0.7.2")), nullptr,
                        {}, std::nullopt));
  // An older archive, validly signed, offered as newer.
  auto older = f.signer.sign(f.archive, "quillmar-tandemix 0.7.0");
  // Right key, right archive, but the signed comment names 0.7.0 while the update offers 0.7.2.
  auto replay = download(f.settings(), f.update_with(older), nullptr, {}, std::nullopt);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().message(), "The signed comment does not name version 0.7.2");
  // One changed byte.
  served[served.size() / 2] ^= 0x01;
  EXPECT_FALSE(download(f.settings(), f.update_with(good), nullptr, {}, std::nullopt));
  // A failed download names its status.
  auto update = f.update_with(good);
  // A 404 is reported with its status line, inside backticks.
  update.download_url = f.server.url("/missing.tar.gz");
  auto missing = download(f.settings(), update, nullptr, {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "`Download request failed with status: 404 Not Found`");
  // Builds without a key never download.
  auto off = f.settings();
  // An empty public key refuses the download even though the signature would verify.
  off.pubkey.clear();
  EXPECT_FALSE(download(off, f.update_with(good), nullptr, {}, std::nullopt));
}

// A release archive of the next version: one top-level folder with the
// marker, the executable and whatever else it ships.
std::string release_archive(std::vector<Entry> more = {}, bool with_marker = true,
                            std::vector<std::string> more_names = {}) {
  // A release of 0.7.2: one top-level folder with the executable (mode 0755), version.txt and,
  // unless with_marker is false, a marker naming the executable, version.txt and more_names.
  std::vector<Entry> entries = {
      {"bundle/", "", AE_IFDIR},
      {"bundle/quillmar-tandemix", "#!/bin/sh\necho 0.7.2\n", AE_IFREG, "", 0755},
      {"bundle/version.txt", "0.7.2"}};
  // Marker entries are names inside the release folder. Extra files in `more` are only accepted
  // when their top-level name is added here, as "bin" is for bin/tool.
  std::vector<std::string> names = {"quillmar-tandemix", "version.txt"};
  names.insert(names.end(), more_names.begin(), more_names.end());
  if (with_marker)
    entries.push_back({std::string("bundle/") + kAppMarkerName, marker_text("0.7.2", names)});
  // Extra entries go after the marker, so archive order does not decide whether they are named.
  entries.insert(entries.end(), more.begin(), more.end());
  return make_tar_gz(entries);
}

// The signed comment names the offered version as a whole token: not a
// pre-release, build or longer version of it.
TEST(Updater, SignedCommentMustNameTheVersionAsAWhole) {
  // Only the comment changes from case to case; key, archive and version stay correct, so each
  // result shows the comment rule alone.
  DownloadFixture f;
  f.serve_archive();
  struct {
    const char* comment;
    bool accepted;
  } cases[] = {
      {"quillmar-tandemix 0.7.2", true},
      {"0.7.2", true},
      {"timestamp:1765000000\tversion:0.7.2\tsigned", true},
      {"v0.7.2 final", true},
      {"quillmar-tandemix 0.7.2 for linux", true},
      {"quillmar-tandemix 0.7.2 prebuilt", true},
      // Nothing but white space may join a word to the number...
      {"release 0.7.2, linux", false},
      {"quillmar-tandemix 0.7.2~rc1", false},
      {"quillmar-tandemix 0.7.2/rc1", false},
      {"quillmar-tandemix 0.7.2\u2011rc1", false},
      {"quillmar-tandemix 0.7.2\u2013rc1", false},
      // ...and the word after it is no pre-release marker, in any case.
      {"quillmar-tandemix 0.7.2 beta", false},
      {"quillmar-tandemix 0.7.2 RC1", false},
      {"quillmar-tandemix 0.7.2  rc", false},
      {"quillmar-tandemix 0.7.2 Alpha.2", false},
      {"quillmar-tandemix 0.7.2 pre", false},
      {"quillmar-tandemix 0.7.2 preview3", false},
      {"quillmar-tandemix 0.7.2 dev", false},
      {"quillmar-tandemix 0.7.2 nightly", false},
      {"quillmar-tandemix 0.7.2 SNAPSHOT", false},
      {"quillmar-tandemix 0.7.2 canary", false},
      {"quillmar-tandemix 0.7.2 b1", false},
      {"quillmar-tandemix 0.7.2 unstable", false},
      {"quillmar-tandemix 0.7.2 Insiders", false},
      {"quillmar-tandemix 0.7.2 experimental", false},
      {"quillmar-tandemix 0.7.2 release candidate", false},
      {"quillmar-tandemix 0.7.2 Release  Candidate 2", false},
      {"quillmar-tandemix 0.7.2 release", true},
      {"quillmar-tandemix 0.7.2 release build", true},
      {"quillmar-tandemix 0.7.2 binary", true},
      {"quillmar-tandemix 0.7.2 (beta)", false},
      {"0.7.2 rc1, not quillmar-tandemix 0.7.2", false},
      {"quillmar-tandemix 0.7.2-rc.1", false},
      {"quillmar-tandemix 0.7.2-beta", false},
      {"quillmar-tandemix 0.7.2+5", false},
      {"quillmar-tandemix 0.7.2_candidate", false},
      {"file:quillmar-tandemix-0.7.2.tar.gz", false},
      {"quillmar-tandemix 0.7.20", false},
      {"quillmar-tandemix 0.7.2a", false},
      {"quillmar-tandemix 10.7.2", false},
      {"quillmar-tandemix 0.7.1", false},
  };
  // The offered version is 0.7.2 in every case. A comment is accepted when 0.7.2 stands as a whole
  // token, followed by nothing or by white space and a word that is no pre-release marker.
  for (const auto& c : cases) {
    auto bytes = download(f.settings(), f.update_with(f.signer.sign(f.archive, c.comment)), nullptr,
                          {}, std::nullopt);
    EXPECT_EQ(bytes.has_value(), c.accepted) << c.comment;
  }
}

// An error answer is no download: the page hears nothing before the error.
TEST(Updater, NoProgressBeforeAFailedDownload) {
  // The 404 body has text in it, but it must not be taken as a download.
  DownloadFixture f;
  f.server.on("GET", "/missing.tar.gz",
              [](const auto&) { return CannedResponse::text(404, "no such release here"); });
  auto update = f.update_with(f.signer.sign(f.archive, "quillmar-tandemix 0.7.2"));
  update.download_url = f.server.url("/missing.tar.gz");
  std::vector<Json> events;
  auto missing = download(
      f.settings(), update, [&](const Json& e) { events.push_back(e); }, {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "`Download request failed with status: 404 Not Found`");
  // Not even Started is sent for a refused answer, so a page never shows a download that did not
  // happen.
  EXPECT_TRUE(events.empty()) << Json(events).dump();
}

// The updater commands as the page calls them, on an App whose saved
// executable is `executable`.
struct UpdaterCommands {
  // Holds the data folder the App is built on; it is removed when the fixture goes.
  testkit::TempDir data;
  FakeHttpServer server;
  Signer signer;
  // Built in the constructor, after the server and signer exist, since its endpoints and key come
  // from them.
  std::unique_ptr<App> app;

  // Handed to build_app, so the events the App sends, progress channel messages among them, can be
  // read back here.
  std::shared_ptr<testkit::RecordingEventSink> events =
      std::make_shared<testkit::RecordingEventSink>();

  // The update endpoint keeps its placeholders, so the App itself fills in target and current
  // version; `executable` is the path the App holds as its own.
  explicit UpdaterCommands(const fs::path& executable) {
    EndpointSet endpoints = testkit::TestApp::loopback_endpoints();
    endpoints.update_endpoint = server.base_url() + "/update/{{target}}/{{current_version}}";
    endpoints.update_pubkey = signer.pubkey_b64;
    app = build_app(AppPaths{data.path(), data.path() / "resources", data.path(), executable},
                    endpoints, events, false);
  }

  // Runs one platform command as the main window would, from a local origin, and blocks until its
  // callback answers.
  Result<std::string> call(std::string_view name, Json args = Json::object()) {
    std::promise<Result<std::string>> answer;
    commands::handle_platform_command(
        *app, name, std::move(args), "main", app_context::CallOrigin::local(),
        [&](Result<std::string> r) { answer.set_value(std::move(r)); });
    auto result = answer.get_future().get();
    // Also waits for the work the command left behind, so the test looks at the files only after
    // the install has finished with them.
    app->tasks().wait_idle();
    return result;
  }

  // The manifest is only answered at /update/linux/0.7.1, so a check from any other version or
  // target gets no offer. The signature's comment names `version`, as download requires.
  void offer(const std::string& version, const std::string& archive) {
    auto signature = signer.sign(archive, "quillmar-tandemix " + version);
    // Version and signature are copied into the handler; the server is reached through the
    // fixture.
    server.on("GET", "/update/linux/0.7.1", [=, this](const auto&) {
      return CannedResponse::json(
          200, {{"version", version},
                {"platforms",
                 {{update_platform_key(),
                   {{"url", server.url("/archive.tar.gz")}, {"signature", signature}}}}}});
    });
    server.on("GET", "/archive.tar.gz", [=](const auto&) {
      CannedResponse r;
      r.body = archive;
      return r;
    });
  }

  // How many requests reached the archive, telling whether a download was started at all.
  std::size_t archive_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/archive.tar.gz";
    return n;
  }
};

// Which releases count and for which platform is the build's decision.
TEST(Updater, CheckIgnoresThePagesDowngradeAndTarget) {
  // The executable does not exist; a check does not look at the install folder.
  UpdaterCommands f(fs::path("/nonexistent/quillmar-tandemix"));
  f.offer("0.7.0", "older");
  // The page asks for downgrades and for its own target, and both are ignored: 0.7.0 is not newer,
  // so the answer is null, and the request path still says linux.
  auto answer = f.call("plugin:updater|check", {{"allowDowngrades", true}, {"target", "evil"}});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "null");
  ASSERT_EQ(f.server.request_count(), 1u);
  EXPECT_EQ(f.server.requests().front().path, "/update/linux/0.7.1");
}

// The check's answer is the update record as the page contract compares
// it: every key of UpdateRecord, in its order, the absent date and notes
// as null; the progress event of the download is its ChannelMessage.
TEST(Updater, CheckAnswersTheUpdateRecordAndProgressItsChannelMessage) {
  InstalledApp installed;
  UpdaterCommands f(installed.executable);
  f.offer("0.7.2", release_archive());
  auto found = f.call("plugin:updater|check");
  ASSERT_TRUE(found) << found.error().message();
  // The answer must be a JSON object, so its keys can be listed in order.
  auto answer = parse_json(*found);
  ASSERT_TRUE(answer && answer->is_object()) << *found;
  std::vector<std::string> keys, declared;
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  // json_shape gives UpdateRecord's declared fields in order, which the answer's keys must match
  // one for one.
  for (const auto& field : json_shape<commands::UpdateRecord>().fields)
    declared.emplace_back(field.name);
  EXPECT_EQ(keys, declared);
  // offer sends no date and no notes, so both come back as null rather than being left out.
  EXPECT_TRUE((*answer)["date"].is_null());
  EXPECT_TRUE((*answer)["body"].is_null());
  auto record = read_json<commands::UpdateRecord>(*answer);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->current_version, "0.7.1");
  EXPECT_EQ(record->version, "0.7.2");

  auto& sink = f.events;
  // "__CHANNEL__:5" asks for progress on channel 5; every channel event must then carry id 5.
  auto installed_answer = f.call("plugin:updater|download_and_install",
                                 {{"rid", record->rid}, {"onEvent", "__CHANNEL__:5"}});
  ASSERT_TRUE(installed_answer) << installed_answer.error().message();
  auto progress = sink->events_named(std::string(commands::kChannelEvent));
  ASSERT_FALSE(progress.empty());
  for (const auto& event : progress) {
    std::vector<std::string> wrapper;
    for (auto it = event.payload.begin(); it != event.payload.end(); ++it)
      wrapper.push_back(it.key());
    // Each event payload has exactly the keys id and message, in that order.
    EXPECT_EQ(wrapper, (std::vector<std::string>{"id", "message"}));
    auto message = read_json<commands::ChannelMessage>(event.payload);
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(message->id, 5u);
  }
  EXPECT_EQ(progress.front().payload["message"]["event"], "Started");
  EXPECT_EQ(progress.back().payload["message"]["event"], "Finished");
}

// A copy outside a folder of its own downloads nothing and touches nothing.
TEST(Updater, DownloadRefusedBeforeAnythingIsFetchedOutsideOurFolder) {
  // A folder with no marker, holding another program beside the executable.
  testkit::TempDir root;
  fs::path folder = root.path() / "bin";
  write_file(folder / "quillmar-tandemix", "ours");
  write_file(folder / "other-program", "theirs");
  UpdaterCommands f(folder / "quillmar-tandemix");
  f.offer("0.7.2", release_archive());
  auto found = f.call("plugin:updater|check");
  ASSERT_TRUE(found) << found.error().message();
  // The rid from the check is what download_and_install names the update by.
  auto rid = parse_json(*found)->at("rid").get<std::uint64_t>();
  auto refused = f.call("plugin:updater|download_and_install", {{"rid", rid}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kNotOwnFolderText);
  // The folder check comes before the download: the archive is never requested, and both files are
  // unchanged.
  EXPECT_EQ(f.archive_requests(), 0u);
  EXPECT_EQ(read_file(folder / "other-program"), "theirs");
  EXPECT_EQ(read_file(folder / "quillmar-tandemix"), "ours");
}

// One install at a time: a second download_and_install while the first
// runs is refused at once, and the first goes on to install.
TEST(Updater, ASecondInstallWhileOneRunsIsRefused) {
  InstalledApp installed;
  UpdaterCommands f(installed.executable);
  const std::string archive = release_archive();
  f.offer("0.7.2", archive);
  // The archive's download waits until the test lets it go.
  std::promise<void> downloading;
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  // Registered after offer's own handler for the same path, so this one is the one that answers;
  // it blocks the server's answer until let_go is set.
  f.server.on("GET", "/archive.tar.gz", [&, released](const auto&) {
    downloading.set_value();
    released.wait();
    CannedResponse r;
    r.body = archive;
    return r;
  });
  auto found = f.call("plugin:updater|check");
  ASSERT_TRUE(found) << found.error().message();
  const auto rid = parse_json(*found)->at("rid").get<std::uint64_t>();

  // Unlike UpdaterCommands::call, returns the future without waiting, so the first install can
  // stay blocked while the second is sent; the promise lives in a shared_ptr so the callback can
  // outlive this lambda.
  auto call = [&](std::string_view name, Json args) {
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    commands::handle_platform_command(
        *f.app, name, std::move(args), "main", app_context::CallOrigin::local(),
        [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
    return future;
  };
  auto first = call("plugin:updater|download_and_install", {{"rid", rid}});
  // Only once the first install is inside its download is the second one sure to overlap it.
  downloading.get_future().wait();
  // The second call answers at once even though the first is still blocked, which shows the
  // refusal does not wait for it.
  auto refused = call("plugin:updater|download_and_install", {{"rid", rid}}).get();
  // (No ASSERT here: the first call's download is still held.)
  EXPECT_EQ(refused ? std::string("accepted") : refused.error().message(),
            "An update is already being installed; wait for it to finish before starting "
            "another");
  // Released, the first install finishes; a single archive request shows the refused call never
  // fetched anything.
  let_go.set_value();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().message();
  f.app->tasks().wait_idle();
  EXPECT_EQ(read_file(installed.folder / "version.txt"), "0.7.2");
  EXPECT_EQ(f.archive_requests(), 1u);
}

TEST(Updater, InstallReplacesTheFolderAndRefusesHostileArchives) {
  InstalledApp app;
  // Paths climbing out or absolute, a link to a system file, a character device, an empty folder,
  // bytes that are no archive, a missing marker and a missing executable.
  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"traversal", make_tar_gz({{"bundle/../../evil.txt", "x"}})},
      {"absolute", make_tar_gz({{"/tmp/evil.txt", "x"}})},
      {"link out", release_archive({{"bundle/l", "", AE_IFLNK, "/etc/passwd"}})},
      {"device", release_archive({{"bundle/dev", "", AE_IFCHR}})},
      {"empty", make_tar_gz({{"bundle/", "", AE_IFDIR}})},
      {"not an archive", "plain bytes"},
      {"no marker", release_archive({}, false)},
      {"no executable", make_tar_gz({{"bundle/version.txt", "0.7.2"},
                                     {std::string("bundle/") + kAppMarkerName,
                                      marker_text("0.7.2", {"version.txt"})}})},
  };
  // Every hostile archive is refused against the same installed app, so each refusal must leave it
  // at 0.7.1 with only the folder and its lock beside it.
  for (const auto& [name, bytes] : hostile) {
    EXPECT_FALSE(install(bytes, app.executable, "0.7.2")) << name;
    EXPECT_EQ(read_file(app.folder / "version.txt"), "0.7.1") << name;
    // No staging or backup folder is left behind.
    EXPECT_EQ(app.beside(), InstalledApp::kFolderAndLock) << name;
  }
  // The traversal entry would have landed two levels up; it must not exist there.
  EXPECT_FALSE(fs::exists(app.root.path().parent_path() / "evil.txt"));

  // Everything the archive holds must be named by its marker.
  EXPECT_FALSE(
      install(release_archive({{"bundle/bin/tool", "#!/bin/sh\n"}}), app.executable, "0.7.2"));
  EXPECT_EQ(app.beside(), InstalledApp::kFolderAndLock);
  auto installed = install(release_archive({{"bundle/bin/tool", "#!/bin/sh\n"}}, true, {"bin"}),
                           app.executable, "0.7.2");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(read_file(app.folder / "version.txt"), "0.7.2");
  // The executable is replaced too, not only the data files.
  EXPECT_EQ(read_file(app.executable), "#!/bin/sh\necho 0.7.2\n");
  EXPECT_TRUE(fs::exists(app.folder / "bin" / "tool"));
  EXPECT_EQ(read_app_marker(app.folder)->version, "0.7.2");
  EXPECT_EQ(app.beside(), InstalledApp::kFolderAndLock);
}

// The version the signature vouched for is the version that must come up
// after the restart: a release whose marker names another is refused.
TEST(Updater, TheMarkerMustNameTheOfferedVersion) {
  // The archive's marker always says 0.7.2; only the version the install is told was offered
  // changes. A leading "v" is dropped before comparing.
  struct {
    const char* offered;
    bool accepted;
  } cases[] = {
      {"0.7.3", false}, {"0.7.1", false}, {"0.7.2-rc.1", false}, {"0.7.2", true}, {"v0.7.2", true}};
  for (const auto& c : cases) {
    InstalledApp app;
    auto installed = install(release_archive(), app.executable, c.offered);
    EXPECT_EQ(installed.has_value(), c.accepted) << c.offered;
    // The message quotes the offered version without its "v", as the expression below builds it:
    // "v0.7.3" would be reported as 0.7.3.
    if (!c.accepted && !installed) {
      EXPECT_EQ(installed.error().message(),
                std::string("Failed to install the update: the archive's marker names version "
                            "0.7.2, not the offered version ") +
                    (c.offered[0] == 'v' ? c.offered + 1 : c.offered));
      EXPECT_EQ(read_file(app.folder / "version.txt"), "0.7.1") << c.offered;
      EXPECT_EQ(app.beside(), InstalledApp::kFolderAndLock) << c.offered;
    }
  }
}

// Only a folder carrying our marker, naming the running executable, is ours
// to replace; anything else is left exactly as it was.
TEST(Updater, InstallRefusesAFolderThatIsNotOurOwn) {
  // The fixed sentence every not-our-folder refusal gives.
  const std::string kNotOwn = kNotOwnFolderText;
  EXPECT_EQ(kNotOwn,
            "This copy of Quillmar Tandemix was not installed in a folder of its own; updates "
            "are disabled");
  // Four ways a folder fails to be ours: no marker, a marker naming another executable, a marker
  // that is not JSON, and a marker with a path that leaves the folder.
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // nothing: no marker file
  } cases[] = {
      {"no marker", std::nullopt},
      {"marker of another executable", marker_text("0.7.1", {"other-program"})},
      {"marker that is not JSON", std::string("version 0.7.1")},
      {"marker with a path for an entry", marker_text("0.7.1", {"quillmar-tandemix", "../bin"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root;
    fs::path folder = root.path() / "bin";
    write_file(folder / "quillmar-tandemix", "ours");
    write_file(folder / "other-program", "theirs");
    write_file(folder / "notes" / "todo.txt", "keep me");
    if (c.marker) write_file(folder / kAppMarkerName, *c.marker);
    // The install is refused before anything is written, even beside the folder: the root
    // afterwards holds only bin, with no lock file and no staging folder.
    auto refused = install(release_archive(), folder / "quillmar-tandemix", "0.7.2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kNotOwn);
    EXPECT_EQ(read_file(folder / "other-program"), "theirs");
    EXPECT_EQ(read_file(folder / "notes" / "todo.txt"), "keep me");
    EXPECT_EQ(read_file(folder / "quillmar-tandemix"), "ours");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(root.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
  }
  // Nor without a saved path (a run whose start did not save one).
  EXPECT_FALSE(install(release_archive(), fs::path(), "0.7.2"));

  // A folder of our own that has since taken in something else: that is
  // not ours to remove with the old version.
  InstalledApp app;
  // The marker does not name user-notes.txt, so replacing the folder would throw the file away;
  // the refusal names it.
  write_file(app.folder / "user-notes.txt", "mine");
  auto foreign = install(release_archive(), app.executable, "0.7.2");
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message().find("user-notes.txt"), std::string::npos);
  EXPECT_EQ(read_file(app.folder / "user-notes.txt"), "mine");
  EXPECT_EQ(read_file(app.folder / "version.txt"), "0.7.1");
  // Only the folder is beside it afterwards, not even the lock file, so this refusal comes before
  // the lock is taken.
  EXPECT_EQ(app.beside(), std::vector<std::string>{"quillmar-tandemix"});
}

// Both stale names end in twelve hex digits. A name with a word in place of them, one with
// thirteen digits, another program's prefix, and a link named like ours all stay.
TEST(Updater, StartUpRemovesOnlyOurStaleUpdateFolders) {
  InstalledApp app;
  const fs::path beside = app.root.path();
  for (const char* stale :
       {".quillmar-tandemix.update-0123456789ab", ".quillmar-tandemix.old-abcdef012345"})
    write_file(beside / stale / "quillmar-tandemix", "a copy of the app");
  // Names that are not exactly ours stay, as does a link named like ours.
  const std::vector<std::string> kept = {".quillmar-tandemix.update-keep",
                                         ".other.update-0123456789ab",
                                         ".quillmar-tandemix.update-0123456789abc", "notes"};
  for (const auto& name : kept) write_file(beside / name / "file", "x");
  // A link named exactly like a stale folder. It is left in place, and the folder it points to
  // keeps its file.
  fs::create_directory_symlink(beside / "notes", beside / ".quillmar-tandemix.old-ffffffffffff");

  // The count is the number of folders removed: the two stale ones.
  EXPECT_EQ(remove_stale_update_folders(app.executable), 2u);
  std::vector<std::string> expected = kept;
  // The lock file is beside the folder after a clean-up, with the links and names it kept.
  expected.push_back(".quillmar-tandemix.lock");
  expected.push_back(".quillmar-tandemix.old-ffffffffffff");
  expected.push_back("quillmar-tandemix");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(app.beside(), expected);
  EXPECT_EQ(read_file(beside / "notes" / "file"), "x");

  // Beside a folder that is not our own nothing is removed.
  fs::remove(app.folder / kAppMarkerName);
  write_file(beside / ".quillmar-tandemix.update-0123456789ab" / "f", "x");
  EXPECT_EQ(remove_stale_update_folders(app.executable), 0u);
  EXPECT_TRUE(fs::exists(beside / ".quillmar-tandemix.update-0123456789ab" / "f"));
}

TEST(Updater, AFailedSwapPutsTheRunningVersionBack) {
  testkit::TempDir root;
  fs::path app = root.path() / "app";
  fs::create_directories(app);
  write_file(app / "version.txt", "0.7.1");
  // The staging folder does not exist, so the move fails and the running version must come back.
  auto failed = swap_in(root.path() / "missing-staging", app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to move the new app into place");
  EXPECT_EQ(read_file(app / "version.txt"), "0.7.1");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root.path())) (void)e, ++entries;
  // Only the app folder is left under root; no backup folder is left behind.
  EXPECT_EQ(entries, 1u);
}

// A release tree carries relative links (bin/npm -> ../lib/...): one that,
// read against its own folder, stays inside the archive's folder is
// extracted as it is; any other refuses the whole archive.
TEST(Updater, InstallTakesLinksThatStayInsideTheRelease) {
  // Real files for the links below to reach: lib/npm/cli.js and an empty bin folder.
  const std::vector<Entry> tree = {{"bundle/lib/", "", AE_IFDIR},
                                   {"bundle/lib/npm/", "", AE_IFDIR},
                                   {"bundle/lib/npm/cli.js", "cli"},
                                   {"bundle/bin/", "", AE_IFDIR}};
  // Each link is read from its own folder and must stay inside bundle without passing through
  // another link. For example, lib/npm/x pointing at a/../../../../x goes into a and back, then
  // npm to lib to bundle, and the last ".." leaves bundle.
  struct {
    const char* name;
    std::vector<Entry> links;
    bool accepted;
  } cases[] = {
      {"up and down", {{"bundle/bin/npm", "", AE_IFLNK, "../lib/npm/cli.js"}}, true},
      {"beside", {{"bundle/lib/cli", "", AE_IFLNK, "./npm/cli.js"}}, true},
      {"to a folder", {{"bundle/bin/npm-dir", "", AE_IFLNK, "../lib/npm"}}, true},
      {"dangling inside", {{"bundle/bin/gone", "", AE_IFLNK, "../lib/none.js"}}, true},
      {"climbing out", {{"bundle/bin/out", "", AE_IFLNK, "../../version.txt"}}, false},
      {"climbing out and back", {{"bundle/bin/out", "", AE_IFLNK, "../../bundle/lib"}}, false},
      {"out through a dot-dot chain",
       {{"bundle/lib/npm/x", "", AE_IFLNK, "a/../../../../x"}},
       false},
      {"absolute", {{"bundle/bin/abs", "", AE_IFLNK, "/etc/passwd"}}, false},
      {"empty", {{"bundle/bin/empty", "", AE_IFLNK, ""}}, false},
      {"through another link",
       {{"bundle/bin/libs", "", AE_IFLNK, "../lib"},
        {"bundle/bin/npm", "", AE_IFLNK, "libs/npm/cli.js"}},
       false},
      {"through a link that comes later",
       {{"bundle/bin/npm", "", AE_IFLNK, "libs/npm/cli.js"},
        {"bundle/bin/libs", "", AE_IFLNK, "../lib"}},
       false},
      {"to another link",
       {{"bundle/bin/a", "", AE_IFLNK, "b"}, {"bundle/bin/b", "", AE_IFLNK, "../lib"}},
       false},
      // A ".." after a link climbs from the link's target, not from its
      // name: read as text these stay inside, on disk they leave.
      {"a '..' after a link that climbs",
       {{"bundle/resources/", "", AE_IFDIR},
        {"bundle/resources/d1/d2/d3/", "", AE_IFDIR},
        {"bundle/resources/d1/d2/d3/up", "", AE_IFLNK, "../../.."},
        {"bundle/resources/esc", "", AE_IFLNK, "d1/d2/d3/up/../../../../../etc/passwd"}},
       false},
      {"a '..' after a link to its own folder",
       {{"bundle/bin/here", "", AE_IFLNK, "."},
        {"bundle/bin/esc", "", AE_IFLNK, "here/../../outside.txt"}},
       false},
      {"the resources folder as a chained link out",
       {{"bundle/d1/d2/d3/", "", AE_IFDIR},
        {"bundle/d1/d2/d3/up", "", AE_IFLNK, "../../.."},
        {"bundle/resources", "", AE_IFLNK, "d1/d2/d3/up/../../../../tmp/shared"}},
       false},
      {"a '..' inside the release",
       {{"bundle/bin/npm", "", AE_IFLNK, "../lib/../lib/npm/cli.js"}},
       true},
  };
  // Each case gets a fresh installed app. The marker names lib, bin, resources and d1, so only the
  // links can decide the outcome.
  for (const auto& c : cases) {
    InstalledApp app;
    std::vector<Entry> more = tree;
    more.insert(more.end(), c.links.begin(), c.links.end());
    auto installed = install(release_archive(more, true, {"lib", "bin", "resources", "d1"}),
                             app.executable, "0.7.2");
    EXPECT_EQ(installed.has_value(), c.accepted)
        << c.name << ": " << (installed ? "" : installed.error().message());
    // Refused for its links, not for anything else.
    if (!installed) {
      // A refusal must come from the link check, going by the start of its message, and not from
      // the marker or anything else.
      EXPECT_TRUE(installed.error().message().starts_with("Refused update archive entry: link"))
          << c.name << ": " << installed.error().message();
    }
    EXPECT_EQ(read_file(app.folder / "version.txt"), c.accepted ? "0.7.2" : "0.7.1") << c.name;
    EXPECT_EQ(app.beside(), InstalledApp::kFolderAndLock) << c.name;
    if (!c.accepted) continue;
    for (const auto& link : c.links) {
      // The link's archive path taken relative to bundle: bundle/bin/npm is placed at bin/npm in
      // the folder.
      fs::path placed = app.folder / fs::path(link.path).lexically_relative("bundle");
      EXPECT_TRUE(fs::is_symlink(placed)) << c.name;
      // An accepted link keeps its target text exactly as the archive gave it.
      EXPECT_EQ(fs::read_symlink(placed), fs::path(link.link)) << c.name;
    }
  }
}

// Release hosts answer with a redirect to their storage. The check and the
// download follow up to five; more, or one without a Location, is an
// answer like any other unsuccessful one.
TEST(Updater, CheckAndDownloadFollowABoundedNumberOfRedirects) {
  // Both the download and the check follow up to five redirects; a sixth redirect, or a 302
  // without a Location, is treated like any other failed answer.
  DownloadFixture f;
  f.serve_archive();
  // Where the check's redirects end.
  f.server.on("GET", "/latest.json", [&](const auto&) {
    return CannedResponse::json(200, manifest("0.7.2", f.server.url("/a.tar.gz"), "sig"));
  });
  // /hops/<n>/<file>: n redirects before <file>.
  for (int n = 1; n <= 6; ++n)
    for (const char* file : {"a.tar.gz", "latest.json"})
      f.server.on("GET", "/hops/" + std::to_string(n) + "/" + file, [n, file](const auto&) {
        CannedResponse r = CannedResponse::text(302, "");
        std::string next =
            n == 1 ? std::string("/") + file : "/hops/" + std::to_string(n - 1) + "/" + file;
        r.headers = {{"Location", next}};
        return r;
      });
  // A 302 with no Location header at all.
  f.server.on("GET", "/nowhere.tar.gz", [](const auto&) { return CannedResponse::text(302, ""); });
  const auto signature = f.signer.sign(f.archive, "quillmar-tandemix 0.7.2");

  struct {
    const char* path;
    std::optional<std::string> error;
  } downloads[] = {
      {"/hops/1/a.tar.gz", std::nullopt},
      {"/hops/5/a.tar.gz", std::nullopt},
      {"/hops/6/a.tar.gz", "`Download request failed with status: 302 Found`"},
      {"/nowhere.tar.gz", "`Download request failed with status: 302 Found`"},
  };
  // After redirects, success must still yield the exact archive and report its length; a failure
  // must send no events.
  for (const auto& c : downloads) {
    auto update = f.update_with(signature);
    update.download_url = f.server.url(c.path);
    std::vector<Json> events;
    auto bytes = download(
        f.settings(), update, [&](const Json& e) { events.push_back(e); }, {}, std::nullopt);
    if (!c.error) {
      ASSERT_TRUE(bytes) << c.path << ": " << bytes.error().message();
      EXPECT_EQ(*bytes, f.archive) << c.path;
      ASSERT_FALSE(events.empty()) << c.path;
      EXPECT_EQ(events.front()["data"]["contentLength"], f.archive.size()) << c.path;
    } else {
      ASSERT_FALSE(bytes) << c.path;
      EXPECT_EQ(bytes.error().message(), *c.error) << c.path;
      EXPECT_TRUE(events.empty()) << c.path;
    }
  }

  // The check's redirects end at /latest.json, which offers 0.7.2 to a 0.7.1.
  auto check_at = [&](const std::string& path) {
    return check(settings_for({f.server.url(path)}, "k"), "0.7.1", {});
  };
  auto found = check_at("/hops/5/latest.json");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.7.2");
  // Six hops fail like any endpoint that gave no release, with the check's general message.
  auto too_far = check_at("/hops/6/latest.json");
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().message(), "Could not fetch a valid release JSON from the remote");
}

// A request that starts on https is never redirected to plain http (the
// fakes speak plain http only, so the rule is checked where it is set).
TEST(Updater, RedirectsNeverLeaveHttps) {
  // redirect_protocols gives, as a comma list, the schemes a redirect from that URL may use.
  struct {
    const char* url;
    const char* protocols;
  } cases[] = {
      {"https://releases.example/app.tar.gz", "https"},
      {"HTTPS://releases.example/app.tar.gz", "https"},
      {"http://127.0.0.1:8080/app.tar.gz", "http,https"},
      {"not a url", "https"},
  };
  // https in any case of letters allows only https, plain http to loopback allows both, and text
  // that is not a URL allows only https.
  for (const auto& c : cases) EXPECT_STREQ(http::redirect_protocols(c.url), c.protocols) << c.url;
}

}  // namespace
}  // namespace tandemix::updater
