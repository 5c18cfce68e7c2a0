// File analysis, resource ids, checksums and the ResourceFilter reader over
// real temporary files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kit/test_kit.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "workspace/resources.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using testkit::CwdGuard;
using testkit::write_file;
using workspace::analyze_file;
using workspace::calculate_file_checksum;
using workspace::generate_resource_id;

// analyze_file takes file_type and MIME from a table keyed by the lower-cased extension. Outside
// the table it sniffs the content and reports no MIME. In every case the size is the byte count of
// the file.
TEST(AnalyzeFile, ExtensionTableAndSniffing) {
  testkit::TempDir dir;
  // Exactly 8192 ASCII bytes, so any byte appended after them lies outside the sniffed window.
  const std::string kAscii8k(8192, 'a');
  struct Case {
    std::string name;
    std::string content;
    std::string file_type;
    std::optional<std::string> mime;
  };
  // Traced: Photo.JPG holds PNG bytes but gets image/jpeg, since the extension decides. edge-byte
  // has 0xff at offset 8191, inside the window, so it is binary, while late-byte's 0xff at offset
  // 8192 is never looked at. accent's valid UTF-8 é already makes it binary. \xff\xfe.txt is
  // text/plain because the name's extension is valid even though the stem is not.
  const Case cases[] = {
      {"notes.txt", "hello", "text", "text/plain"},
      {"README.md", "\xff\xfe", "text", "text/plain"},  // table hit: the content is not read
      {"page.markdown", "x", "text", "text/plain"},
      {"Photo.JPG", "\x89PNG", "image", "image/jpeg"},
      {"icon.png", "", "image", "image/png"},
      {"anim.gif", "", "image", "image/gif"},
      {"pic.webp", "", "image", "image/webp"},
      {"logo.svg", "<svg/>", "image", "image/svg+xml"},
      {"paper.pdf", "%PDF", "pdf", "application/pdf"},
      {"table.csv", "a,b", "data", "text/csv"},
      {"table.TSV", "a\tb", "data", "text/tab-separated-values"},
      {"data.json", "{}", "data", "application/json"},
      {"feed.xml", "<a/>", "text", "application/xml"},
      {"conf.yml", "a: 1", "text", "text/yaml"},
      {"conf.yaml", "a: 1", "text", "text/yaml"},
      {"Cargo.toml", "[a]", "text", "text/toml"},
      {"letter.docx", "PK", "binary", "application/msword"},
      {"sheet.xlsx", "PK", "binary", "application/vnd.ms-excel"},
      {"slides.ppt", "", "binary", "application/vnd.ms-powerpoint"},
      // Unicode lower case: KELVIN SIGN + "t" lowers to "kt".
      {"Main.\u212AT", "x", "text", "text/plain"},
      // Outside the table: sniffed.
      {"archive.tar.gz", std::string("\x1f\x8b\x08", 3), "binary", std::nullopt},
      {"Makefile", "all:\n\techo hi\n", "text", std::nullopt},
      {"accent", "caf\xc3\xa9", "binary", std::nullopt},
      {"empty.zzz", "", "text", std::nullopt},
      {"trailing.", "plain", "text", std::nullopt},
      {".bashrc", "export A=1", "text", std::nullopt},
      {".md", "\x80", "binary", std::nullopt},  // a leading dot is no extension
      // Only the first 8 KiB count.
      {"late-byte", kAscii8k + "\xff", "text", std::nullopt},
      {"edge-byte", std::string(8191, 'a') + "\xff", "binary", std::nullopt},
      // An extension that is not UTF-8 counts as none.
      {"weird.\xff", "ascii", "text", std::nullopt},
      {"\xff\xfe.txt", "\x80", "text", "text/plain"},
  };
  // Each case writes a fresh file into the temporary folder and analyses it by path; SCOPED_TRACE
  // tags a failure with the file name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / c.name).string();
    write_file(path, c.content);
    auto analysis = analyze_file(path);
    // On failure the error's message is printed rather than a bare false.
    ASSERT_TRUE(analysis) << analysis.error().message();
    EXPECT_EQ(analysis->file_type, c.file_type);
    EXPECT_EQ(analysis->mime_type, c.mime);
    EXPECT_EQ(analysis->size, c.content.size());
  }
}

// Each error message names the failing step and then carries the OS text with its error number.
TEST(AnalyzeFile, FailuresAndDirectories) {
  testkit::TempDir dir;
  // A missing path fails at the metadata step, before anything is opened.
  EXPECT_EQ(analyze_file((dir.path() / "missing.txt").string()).error().message(),
            "Failed to read file metadata: No such file or directory (os error 2)");

  // A directory named like a table entry passes on its metadata alone.
  fs::create_directory(dir.path() / "docs.md");
  // docs.md is a directory, but its extension is in the table, so nothing is read and it succeeds.
  auto docs = analyze_file((dir.path() / "docs.md").string());
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_EQ(docs->file_type, "text");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "docs.md").c_str(), &st), 0);
  // The reported size is the directory's st_size from stat, not 0.
  EXPECT_EQ(docs->size, static_cast<uint64_t>(st.st_size));

  // A directory outside the table has to be sniffed, and reading it fails with EISDIR, OS error
  // 21.
  fs::create_directory(dir.path() / "plain");
  EXPECT_EQ(analyze_file((dir.path() / "plain").string()).error().message(),
            "Failed to read file: Is a directory (os error 21)");

  // A socket cannot be opened for reading (even by root).
  const std::string socket_path = (dir.path() / "sock").string();
  // A bound Unix socket exists on disk, so its metadata can be read.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf writes at most sizeof sun_path bytes, including the terminating NUL.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Opening the socket file fails with ENXIO, OS error 6, at the open step.
  EXPECT_EQ(analyze_file(socket_path).error().message(),
            "Failed to open file: No such device or address (os error 6)");
  ::close(fd);
}

// Metadata and content come from the symlink's target, while the extension is taken from the
// link's own name.
TEST(AnalyzeFile, FollowsSymlinks) {
  testkit::TempDir dir;
  // A NUL and a 0xff byte, sniffed as binary with size 2.
  write_file(dir.path() / "target.bin", std::string("\x00\xff", 2));
  fs::create_symlink(dir.path() / "target.bin", dir.path() / "link");
  auto analysis = analyze_file((dir.path() / "link").string());
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis->file_type, "binary");
  EXPECT_EQ(analysis->size, 2u);

  // The link's own name decides the table lookup.
  fs::create_symlink(dir.path() / "target.bin", dir.path() / "link.png");
  // link.png points at binary content yet gets image/png from the table.
  EXPECT_EQ(analyze_file((dir.path() / "link.png").string())->mime_type, "image/png");

  // A dangling link fails at the metadata step just like a missing file.
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling.txt");
  EXPECT_EQ(analyze_file((dir.path() / "dangling.txt").string()).error().message(),
            "Failed to read file metadata: No such file or directory (os error 2)");
}

// generate_resource_id hashes the canonical path to SHA-256 hex. An absolute path, a path through
// a symlinked folder, one with .. and ., and a relative path all give the same id.
TEST(ResourceId, SameFileThroughEveryPathForm) {
  testkit::TempDir dir;
  fs::create_directory(dir.path() / "sub");
  write_file(dir.path() / "sub" / "a.txt", "x");
  fs::create_symlink(dir.path() / "sub", dir.path() / "alias");
  const std::string canonical = fs::canonical(dir.path() / "sub" / "a.txt").string();
  const std::string expected = sha256_hex(canonical);

  EXPECT_EQ(generate_resource_id(canonical), expected);
  EXPECT_EQ(generate_resource_id((dir.path() / "alias" / "a.txt").string()), expected);
  EXPECT_EQ(generate_resource_id((dir.path() / "sub" / ".." / "sub" / "./a.txt").string()),
            expected);
  {
    // Within this block the temporary folder is the working directory, so the relative path
    // resolves to the same file.
    CwdGuard cwd(dir.path());
    EXPECT_EQ(generate_resource_id("sub/a.txt"), expected);
  }
  // A missing file is hashed exactly as given.
  EXPECT_EQ(generate_resource_id("no/such/file.txt"), sha256_hex("no/such/file.txt"));
  // A non-UTF-8 byte in a path that cannot be resolved is replaced by the UTF-8 replacement
  // character EF BF BD before hashing.
  EXPECT_EQ(generate_resource_id("no/such/\xff.txt"), sha256_hex("no/such/\xef\xbf\xbd.txt"));
}

// For an existing file each invalid byte of the canonical path becomes its own replacement
// character, so 0xff 0xfe turns into two of them before hashing.
TEST(ResourceId, InvalidUtf8CanonicalPathIsHashedWithReplacement) {
  testkit::TempDir dir;
  write_file(dir.path() / "\xff\xfe.txt", "x");
  const std::string canonical = fs::canonical(dir.path()).string() + "/\xff\xfe.txt";
  EXPECT_EQ(generate_resource_id(canonical),
            sha256_hex(fs::canonical(dir.path()).string() + "/\xef\xbf\xbd\xef\xbf\xbd.txt"));
}

// The checksum is the SHA-256 hex digest of the file's content; abc and the empty input give the
// standard published digests.
TEST(Checksum, KnownDigestsAndErrors) {
  testkit::TempDir dir;
  write_file(dir.path() / "abc", "abc");
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(*calculate_file_checksum((dir.path() / "abc").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*calculate_file_checksum((dir.path() / "empty").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A file larger than one read chunk gives the digest of the whole content.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The bytes cycle through i*31 mod 251, so the content varies along its 3 MiB plus 17 bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  write_file(dir.path() / "big", big);
  EXPECT_EQ(*calculate_file_checksum((dir.path() / "big").string()), sha256_hex(big));

  // These errors carry only the OS text, without the step prefix that analyze_file adds.
  EXPECT_EQ(calculate_file_checksum((dir.path() / "nope").string()).error().message(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(calculate_file_checksum(dir.path().string()).error().message(),
            "Is a directory (os error 21)");
}

// ResourceFilter is read from one key, Recent, Popular or Type, holding an object with its
// required field of the exact JSON type.
TEST(ResourceFilterReader, Forms) {
  using Kind = workspace::ResourceFilter::Kind;
  // The fields after ok are compared only for accepted forms; refused forms leave them at their
  // defaults.
  struct Case {
    const char* json;
    bool ok;
    Kind kind = Kind::kRecent;
    uint32_t limit = 0;
    const char* type = "";
  };
  // limit must be an unsigned 32-bit integer: 4294967295 is accepted, but 4294967296, -1, 5.0, 5e1
  // and a string are refused. Unknown extra fields are ignored, but a repeated limit is refused.
  // Variant names are case-sensitive, and the outer object must have exactly one key.
  const Case cases[] = {
      {R"({"Recent":{"limit":20}})", true, Kind::kRecent, 20},
      {R"({"Popular":{"limit":0}})", true, Kind::kPopular, 0},
      {R"({"Recent":{"limit":4294967295}})", true, Kind::kRecent, 4294967295u},
      {R"({"Type":{"resource_type":"file_path"}})", true, Kind::kType, 0, "file_path"},
      {R"({"Type":{"resource_type":"it's"}})", true, Kind::kType, 0, "it's"},
      {R"({"Recent":{"limit":5,"other":true}})", true, Kind::kRecent, 5},
      {R"({"Recent":{"limit":4294967296}})", false},
      {R"({"Recent":{"limit":-1}})", false},
      {R"({"Recent":{"limit":5.0}})", false},
      {R"({"Recent":{"limit":5e1}})", false},
      {R"({"Recent":{"limit":"5"}})", false},
      {R"({"Recent":{"limit":1,"limit":2}})", false},
      {R"({"Recent":[5]})", false},  // the array form of the fields
      {R"({"Type":["file_path"]})", false},
      {R"("Recent")", false},
      {R"({"Recent":null})", false},
      {R"({"Recent":{}})", false},
      {R"({"recent":{"limit":5}})", false},
      {R"({"Other":{"limit":5}})", false},
      {R"({"Recent":{"limit":1},"Popular":{"limit":2}})", false},
      {R"({})", false},
      {R"([{"Recent":{"limit":1}}])", false},
      {R"({"Type":{"resource_type":5}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Every case is valid JSON, so each refusal comes from the ResourceFilter codec, not from the
    // parser.
    auto parsed = parse_json(c.json);
    ASSERT_TRUE(parsed);
    auto filter = JsonCodec<workspace::ResourceFilter>::read(*parsed);
    // When acceptance differs from the expectation, the codec's message is printed.
    ASSERT_EQ(filter.has_value(), c.ok) << (filter ? "" : filter.error().message());
    if (!c.ok) {
      // Every refusal carries a non-empty message.
      EXPECT_FALSE(filter.error().message().empty());
      continue;
    }
    EXPECT_EQ(filter->kind, c.kind);
    EXPECT_EQ(filter->limit, c.limit);
    EXPECT_EQ(filter->resource_type, c.type);
  }
  // Two exact messages: a missing field is named, and an unknown variant lists the three accepted
  // names.
  auto missing = JsonCodec<workspace::ResourceFilter>::read(*parse_json(R"({"Popular":{}})"));
  EXPECT_EQ(missing.error().message(), "missing field `limit`");
  auto unknown =
      JsonCodec<workspace::ResourceFilter>::read(*parse_json(R"({"recent":{"limit":1}})"));
  EXPECT_EQ(unknown.error().message(),
            "unknown variant `recent`, expected one of `Recent`, `Popular`, `Type`");
}

// describe_filter prints an optional filter in a Some/None form with the variant and its field,
// quoting and escaping the resource type.
TEST(ResourceFilterReader, DescribedForTheLog) {
  // The resource type contains a double quote, which is printed escaped with a backslash.
  workspace::ResourceFilter type{workspace::ResourceFilter::Kind::kType, 0, "a\"b"};
  workspace::ResourceFilter recent{workspace::ResourceFilter::Kind::kRecent, 20, ""};
  EXPECT_EQ(workspace::describe_filter(std::nullopt), "None");
  EXPECT_EQ(workspace::describe_filter(recent), "Some(Recent { limit: 20 })");
  EXPECT_EQ(workspace::describe_filter(type), "Some(Type { resource_type: \"a\\\"b\" })");
}

}  // namespace
}  // namespace tandemix
