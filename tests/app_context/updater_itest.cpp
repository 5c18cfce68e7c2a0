// The updater against a loopback update server, with archives signed by the
// minisign tool (keys made by the test).
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_context/updater.hpp"
#include "kit/fake_http_server.hpp"
#include "kit/test_kit.hpp"
#include "support/encoding.hpp"

namespace tandemix::app_context::updater {
namespace {

namespace fs = std::filesystem;
using testkit::CannedResponse;
using testkit::FakeHttpServer;
using testkit::read_file;
using testkit::write_file;

// One archive member: its path, the content for a regular file, the entry type, and the link
// target used only for symlinks.
struct Entry {
  std::string path;
  std::string content;
  unsigned type = AE_IFREG;
  std::string link;  // for symlinks
};

// Writes a gzip-compressed pax tar into a string in memory. libarchive hands each output block to
// the lambda, which appends it. Returning the full length tells libarchive the whole block was
// taken.
std::string make_tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    // Folders get 0755 and every other type 0644; size and data are written only for regular
    // files, so links, folders and devices carry no body.
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG)
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing pushes the last compressed bytes through the callback before out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A minisign key pair made for this test, and signing with it.
struct Signer {
  testkit::TempDir dir;
  std::string pubkey_b64;

  Signer() {
    // Makes a password-less key pair (-W), overwriting any old key files (-f), in this signer's
    // own temporary folder.
    std::string cmd = "minisign -G -W -f -p '" + (dir.path() / "key.pub").string() + "' -s '" +
                      (dir.path() / "key.sec").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
    // The public key is kept Base64-encoded, the form in which it is handed to Settings.pubkey.
    pubkey_b64 = base64_encode(read_file(dir.path() / "key.pub"));
  }

  // The Base64 of the signature file of `bytes`.
  std::string sign(std::string_view bytes, const std::string& trusted, bool legacy = false) {
    // Every signature reuses one file name, so each call overwrites the previous archive and its
    // .minisig.
    fs::path file = dir.path() / "archive.tar.gz";
    write_file(file, bytes);
    // -t sets the trusted comment, which the updater reads for the version; -l asks for the legacy
    // signature form, which the download test accepts as well.
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                      (dir.path() / "key.sec").string() + "' -m '" + file.string() + "' -t '" +
                      trusted + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return base64_encode(read_file(file.string() + ".minisig"));
  }
};

// allow_loopback_http lets the fake server's plain http URLs through; the next tests show hosts
// that only look like loopback are still refused.
Settings settings_for(std::vector<std::string> endpoints, std::string pubkey) {
  Settings settings;
  settings.endpoints = std::move(endpoints);
  settings.pubkey = std::move(pubkey);
  settings.allow_loopback_http = true;
  return settings;
}

// A release manifest with one linux-x86_64 platform entry; its notes become the update's body.
nlohmann::json manifest(const std::string& version, const std::string& url,
                        const std::string& signature) {
  return {{"version", version},
          {"notes", "Fixes"},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
}

TEST(Updater, SettingsRefuseInsecureEndpoints) {
  // A plain http endpoint is refused unless the entry sets the insecure-transport flag. An unknown
  // installMode is refused even with no endpoints, and an https endpoint passes without any
  // windows block.
  Json entry = {{"endpoints", {"http://updates.example/latest.json"}},
                {"pubkey", "x"},
                {"windows", {{"installMode", "passive"}}}};
  auto refused = read_settings(entry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "The configured updater endpoint must use a secure protocol like `https`.");
  entry["dangerousInsecureTransportProtocol"] = true;
  EXPECT_TRUE(read_settings(entry));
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
  const char* kInsecure =
      "The configured updater endpoint must use a secure protocol like `https`.";
  for (const char* url :
       {"http://127.0.0.1.attacker.invalid/latest.json", "http://127.evil/latest.json",
        "http://localhost.attacker.invalid/latest.json", "http://127.0.0.1@attacker.invalid/x",
        "http://127.0.0.1\\@attacker.invalid/x", "http://[::2]/latest.json"}) {
    SCOPED_TRACE(url);
    // With no server running, getting the insecure-protocol message rather than a connection error
    // shows the URL was judged first.
    auto checked = check(settings_for({url}, "key"), "0.7.1", CheckOptions{});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), kInsecure);
    Update update;
    update.download_url = url;
    // No endpoints are set, so this refusal comes from the download address alone.
    auto downloaded = download(settings_for({}, "key"), update, nullptr, {}, std::nullopt);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().message(), kInsecure);
  }
  // The settings are held to the same rule.
  Json entry = {{"endpoints", {"http://127.0.0.1.attacker.invalid/latest.json"}}, {"pubkey", "x"}};
  auto read = read_settings(entry);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), kInsecure);
}

TEST(Updater, CheckOutcomes) {
  FakeHttpServer server;
  // Each call asks for updates from 0.7.1 with key k; request counts on the server add up across
  // calls.
  auto check_with = [&](std::vector<std::string> endpoints) {
    return check(settings_for(std::move(endpoints), "k"), "0.7.1", {});
  };
  // 204: no update, later endpoints not asked.
  server.on("GET", "/none", [](const auto&) { return CannedResponse::text(204, ""); });
  server.on("GET", "/fail", [](const auto&) { return CannedResponse::text(500, "boom"); });
  server.on("GET", "/garbage", [](const auto&) { return CannedResponse::text(200, "{not json"); });
  server.on("GET", "/good", [&](const auto&) {
    return CannedResponse::json(200, manifest("v0.7.2", server.url("/a.tar.gz"), "sig"));
  });
  server.on("GET", "/other-platform", [&](const auto&) {
    auto m = manifest("0.7.2", server.url("/a.tar.gz"), "sig");
    m["platforms"] = {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}};
    m["url"] = "u";
    m["signature"] = "s";
    return CannedResponse::json(200, m);
  });
  server.on("GET", "/no-signature", [](const auto&) {
    return CannedResponse::json(200, {{"version", "0.7.2"}, {"url", "u"}});
  });

  // 204 means no update: the result is a success holding nothing, and the second endpoint is never
  // requested.
  auto none = check_with({server.url("/none"), server.url("/good")});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(server.request_count(), 1u);

  // A 500 moves on to the next endpoint; the offered v0.7.2 is reported without its v, and the
  // notes come back as the body.
  auto after_errors = check_with({server.url("/fail"), server.url("/good")});
  ASSERT_TRUE(after_errors) << after_errors.error().message();
  ASSERT_TRUE(*after_errors);
  EXPECT_EQ((*after_errors)->version, "0.7.2");
  EXPECT_EQ((*after_errors)->body, "Fixes");
  EXPECT_EQ((*after_errors)->download_url, server.url("/a.tar.gz"));

  // When every endpoint fails, the error is a general one rather than the last status seen.
  auto both_fail = check_with({server.url("/fail"), server.url("/fail")});
  ASSERT_FALSE(both_fail);
  EXPECT_EQ(both_fail.error().message(), "Could not fetch a valid release JSON from the remote");

  // A 200 with unparseable JSON fails the whole check instead of moving on to the good endpoint.
  EXPECT_FALSE(check_with({server.url("/garbage"), server.url("/good")}));

  // The platforms object wins over top-level url and signature: lacking this platform's key is an
  // error even though both top-level fields are set.
  auto missing = check_with({server.url("/other-platform")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the platform `linux-x86_64` was not found on the response `platforms` object");

  // Without platforms the top-level url is taken, but a missing signature is still an error.
  auto unsigned_manifest = check_with({server.url("/no-signature")});
  ASSERT_FALSE(unsigned_manifest);
  EXPECT_EQ(unsigned_manifest.error().message(),
            "the `signature` field was not set on the updater response");

  // An empty endpoint list fails at once with its own message.
  auto no_endpoints = check(settings_for({}, "k"), "0.7.1", {});
  ASSERT_FALSE(no_endpoints);
  EXPECT_EQ(no_endpoints.error().message(), "Updater does not have any endpoints set.");

  // Placeholders and the request's headers.
  server.on("GET", "/linux/0.7.1", [](const auto&) { return CannedResponse::text(204, ""); });
  // {{target}} becomes linux and {{current_version}} the running version, so the template resolves
  // to /linux/0.7.1, which answers 204.
  ASSERT_TRUE(check_with({server.base_url() + "/{{target}}/{{current_version}}"}));
  auto last = server.requests().back();
  EXPECT_EQ(last.path, "/linux/0.7.1");
  EXPECT_EQ(last.header("Accept"), "application/json");
  EXPECT_NE(last.header("User-Agent").value_or("").find("quillmar-tandemix-updater"),
            std::string::npos);
}

TEST(Updater, VersionOrder) {
  struct {
    const char* offered;
    bool newer;
  } cases[] = {{"v0.7.2", true}, {"0.7.1", false}, {"0.7.1-beta", false}, {"0.7.1+5", true},
               {"0.7.0", false}, {"1.0.0", true},  {"0.7.10", true},      {"vv0.8.0", true}};
  for (const auto& c : cases)
    EXPECT_EQ(compare_versions(c.offered, "0.7.1") > 0, c.newer) << c.offered;
  // Between prereleases a shorter identifier list ranks lower, and numeric identifiers compare as
  // numbers, so alpha.2 comes before alpha.10.
  EXPECT_LT(compare_versions("1.0.0-alpha", "1.0.0-alpha.1"), 0);
  EXPECT_LT(compare_versions("1.0.0-alpha.2", "1.0.0-alpha.10"), 0);
}

// A fake server, a fresh key pair and a small archive with two folders and two files. update_with
// points an update at /a.tar.gz, and settings() trusts this signer's key.
struct DownloadFixture {
  FakeHttpServer server;
  Signer signer;
  std::string archive = make_tar_gz({{"app/", "", AE_IFDIR},
                                     {"app/version.txt", "0.7.2"},
                                     {"app/bin/", "", AE_IFDIR},
                                     {"app/bin/tool", "#!/bin/sh\n"}});

  Update update_with(const std::string& signature, const std::string& version = "0.7.2") {
    Update update;
    update.version = version;
    update.download_url = server.url("/a.tar.gz");
    update.signature = signature;
    return update;
  }
  Settings settings() { return settings_for({server.url("/latest.json")}, signer.pubkey_b64); }
};

TEST(Updater, DownloadVerifiesAndReportsProgress) {
  DownloadFixture f;
  f.server.on("GET", "/a.tar.gz", [&](const auto&) {
    CannedResponse r;
    r.body = f.archive;
    r.content_type = "application/octet-stream";
    return r;
  });
  // Both signature forms must verify; the trusted comment names the 0.7.2 archive, which the
  // version check requires.
  for (bool legacy : {false, true}) {
    std::vector<Json> events;
    auto sig = f.signer.sign(f.archive, "file:quillmar-tandemix-0.7.2.tar.gz", legacy);
    auto bytes = download(
        f.settings(), f.update_with(sig), [&](const Json& e) { events.push_back(e); }, {},
        std::nullopt);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, f.archive);
    // Events run Started (with contentLength from the response), one or more Progress, then
    // Finished; the chunkLength values must sum to the archive size.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"]["contentLength"], f.archive.size());
    EXPECT_EQ(events.back()["event"], "Finished");
    std::size_t total = 0;
    for (const auto& e : events)
      if (e["event"] == "Progress") total += e["data"]["chunkLength"].get<std::size_t>();
    EXPECT_EQ(total, f.archive.size());
  }
  // The download asks for octet-stream, unlike the JSON Accept header of the check.
  EXPECT_EQ(f.server.requests().back().header("Accept"), "application/octet-stream");
}

TEST(Updater, ProgressWithoutContentLength) {
  DownloadFixture f;
  f.server.on("GET", "/a.tar.gz", [&](const auto&) {
    CannedResponse r;
    // Serving in two chunks sends no Content-Length, so Started must carry no contentLength key.
    r.chunks = {f.archive.substr(0, 10), f.archive.substr(10)};
    r.content_type = "application/octet-stream";
    return r;
  });
  std::vector<Json> events;
  // A different name before the version in the trusted comment is still accepted here.
  auto sig = f.signer.sign(f.archive, "file:app-0.7.2.tar.gz");
  auto bytes = download(
      f.settings(), f.update_with(sig), [&](const Json& e) { events.push_back(e); }, {},
      std::nullopt);
  ASSERT_TRUE(bytes) << bytes.error().message();
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.front()["data"].contains("contentLength"));
}

TEST(Updater, DownloadRefusals) {
  DownloadFixture f;
  // served is captured by reference, so changing it later changes what the route sends.
  std::string served = f.archive;
  f.server.on("GET", "/a.tar.gz", [&](const auto&) {
    CannedResponse r;
    r.body = served;
    return r;
  });
  f.server.on("GET", "/missing.tar.gz", [](const auto&) { return CannedResponse::text(404, ""); });
  Signer other;
  auto good = f.signer.sign(f.archive, "file:app-0.7.2.tar.gz");

  // Signed with another key.
  EXPECT_FALSE(download(f.settings(), f.update_with(other.sign(f.archive, "file:app-0.7.2.tar.gz")),
                        nullptr, {}, std::nullopt));
  // An older archive, validly signed, offered as newer.
  auto older = f.signer.sign(f.archive, "file:app-0.7.0.tar.gz");
  // Same key and bytes, but the comment names 0.7.0: the valid signature is refused because the
  // comment's version differs from the update's.
  auto replay = download(f.settings(), f.update_with(older), nullptr, {}, std::nullopt);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().message(), "The signed comment does not name version 0.7.2");
  // One changed byte.
  served[served.size() / 2] ^= 0x01;
  // served now has one bit flipped mid-file, so the earlier good signature no longer matches the
  // bytes.
  EXPECT_FALSE(download(f.settings(), f.update_with(good), nullptr, {}, std::nullopt));
  // A failed download names its status.
  auto update = f.update_with(good);
  update.download_url = f.server.url("/missing.tar.gz");
  auto missing = download(f.settings(), update, nullptr, {}, std::nullopt);
  ASSERT_FALSE(missing);
  // The message carries both the status code and its reason phrase.
  EXPECT_EQ(missing.error().message(), "`Download request failed with status: 404 Not Found`");
  // Builds without a key never download.
  auto off = f.settings();
  // An empty pubkey refuses the download even with a good signature.
  off.pubkey.clear();
  EXPECT_FALSE(download(off, f.update_with(good), nullptr, {}, std::nullopt));
}

TEST(Updater, InstallReplacesTheFolderAndRefusesHostileArchives) {
  testkit::TempDir root;
  fs::path app = root.path() / "quillmar-tandemix";
  fs::create_directories(app);
  write_file(app / "version.txt", "0.7.1");

  // good holds a relative link climbing out with .., which install refuses below.
  auto good = make_tar_gz({{"bundle/", "", AE_IFDIR},
                           {"bundle/version.txt", "0.7.2"},
                           {"bundle/lib/", "", AE_IFDIR},
                           {"bundle/lib/link", "", AE_IFLNK, "../version.txt.missing"}});
  // Each hostile archive must fail, leaving the old version.txt in place and root holding only the
  // app folder.
  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"traversal", make_tar_gz({{"bundle/../../evil.txt", "x"}})},
      {"absolute", make_tar_gz({{"/tmp/evil.txt", "x"}})},
      {"link out", make_tar_gz({{"bundle/a", "x"}, {"bundle/l", "", AE_IFLNK, "/etc/passwd"}})},
      {"device", make_tar_gz({{"bundle/a", "x"}, {"bundle/dev", "", AE_IFCHR}})},
      {"empty", make_tar_gz({{"bundle/", "", AE_IFDIR}})},
      {"not an archive", "plain bytes"},
  };
  for (const auto& [name, bytes] : hostile) {
    EXPECT_FALSE(install(bytes, app)) << name;
    EXPECT_EQ(read_file(app / "version.txt"), "0.7.1") << name;
    // No staging or backup folder is left behind.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(root.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1u) << name;
  }
  // The traversal entry must not have been written into root's parent folder.
  EXPECT_FALSE(fs::exists(root.path().parent_path() / "evil.txt"));

  // The relative link with ".." is refused too (it could point outside).
  EXPECT_FALSE(install(good, app));
  // Entries sit under one top-level folder that install strips: bundle/version.txt lands as
  // app/version.txt. bin/tool has no folder entry of its own, so its parent folder is made as
  // needed.
  auto clean = make_tar_gz({{"bundle/", "", AE_IFDIR},
                            {"bundle/version.txt", "0.7.2"},
                            {"bundle/bin/tool", "#!/bin/sh\n"}});
  auto installed = install(clean, app);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(read_file(app / "version.txt"), "0.7.2");
  EXPECT_TRUE(fs::exists(app / "bin" / "tool"));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root.path())) (void)e, ++entries;
  // After a successful install, root again holds only the app folder, with no staging or backup
  // left.
  EXPECT_EQ(entries, 1u);
}

TEST(Updater, AFailedSwapPutsTheRunningVersionBack) {
  testkit::TempDir root;
  fs::path app = root.path() / "app";
  fs::create_directories(app);
  write_file(app / "version.txt", "0.7.1");
  // A staging folder that does not exist makes the move fail; swap_in must put the running app
  // back and leave nothing else beside it.
  auto failed = swap_in(root.path() / "missing-staging", app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to move the new app into place");
  EXPECT_EQ(read_file(app / "version.txt"), "0.7.1");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tandemix::app_context::updater
