// Path and text helpers and the shared file reader behind the resource,
// output-style, preview and attachment reads.
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>

#include "kit/test_kit.hpp"

namespace tandemix::files {
namespace {

// utf8_lossy follows the maximal-subpart rule. A truncated but otherwise valid prefix becomes one
// replacement, while bytes that can never start or continue a valid sequence, as in surrogate
// encodings and overlong forms, each get their own.
TEST(FileText, LossyUtf8ReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", r},
      {"a\xe2\x82z", "a" + r + "z"},  // truncated 3-byte sequence: one replacement
      {"\xf0\x9f\x98", r},            // truncated 4-byte sequence
      {"\xed\xa0\x80", r + r + r},    // surrogate: each byte on its own
      {"\xc0\xaf", r + r},            // overlong
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // is_valid_utf8 must agree with lossy conversion: a string is valid exactly when conversion
    // leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(FileText, FileNameAndExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
    std::optional<std::string> ext;
  };
  // A trailing slash or "." is ignored and ".." gives no name. A leading dot alone is not an
  // extension, a name ending in a dot has an empty one, and only the last dot counts.
  const Case cases[] = {
      {"/a/b.txt", "b.txt", "txt"},
      {"b.txt", "b.txt", "txt"},
      {"/a/dir.md/", "dir.md", "md"},
      {"/a/b/.", "b", std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/a/..", std::nullopt, std::nullopt},
      {".bashrc", ".bashrc", std::nullopt},
      {"..x", "..x", "x"},
      {"name.", "name.", ""},
      {"archive.tar.gz", "archive.tar.gz", "gz"},
      {"Makefile", "Makefile", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_name(c.path), c.name);
    EXPECT_EQ(extension(c.path), c.ext);
  }
}

TEST(FileText, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim("\xc2\xa0name\xe3\x80\x80"), "name");  // NBSP, ideographic space
  EXPECT_EQ(trim("\xe2\x80\x8bzw"), "\xe2\x80\x8bzw");  // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  // Invalid UTF-8 is kept as it is, while the ASCII space after it is still trimmed.
  EXPECT_EQ(trim("\xff "), "\xff");
}

TEST(FileText, DebugQuoting) {
  EXPECT_EQ(debug_quoted("/tmp/a b"), "\"/tmp/a b\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\\te\"");
  EXPECT_EQ(debug_quoted("x\xffy\x01"), "\"x\\xffy\\u{1}\"");
  EXPECT_EQ(debug_quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

// ----- the shared reader -----

class FileReader : public ::testing::Test {
 protected:
  // Creates one file of each non-regular kind in a fresh temporary directory: a FIFO, a bound Unix
  // socket held open by m_socket, and a subdirectory.
  FileReader() {
    // A named pipe without a writer: a blocking open would never return.
    EXPECT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    m_socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf truncates to sun_path's fixed size instead of writing past it.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("sock").c_str());
    EXPECT_EQ(::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::filesystem::create_directory(m_dir.path() / "folder");
  }
  std::string path(const char* name) const { return (m_dir.path() / name).string(); }

  testkit::TempDir m_dir;
  UniqueFd m_socket;
};

TEST_F(FileReader, RegularFilesUpToTheCap) {
  testkit::write_file(path("ten"), "0123456789");
  EXPECT_EQ(*read_file_bytes(path("ten")), "0123456789");
  EXPECT_EQ(*read_file_bytes(path("ten"), 10), "0123456789");
  auto over = read_file_bytes(path("ten"), 9);
  ASSERT_FALSE(over);
  // The size cap is inclusive: the 10-byte file reads with a limit of 10 but fails with 9, and the
  // message reports both numbers.
  EXPECT_EQ(over.error().message(), too_large_text(10, 9));
  EXPECT_TRUE(over.error().is(ErrorKind::kTooLarge));
  // One byte over 64 MiB is shown as 65 MiB, so sizes are rounded up; with one argument, the limit
  // shown is 64 MiB.
  EXPECT_EQ(too_large_text((uint64_t{64} << 20) + 1),
            "File is too large to read (65 MiB; limit 64 MiB)");
  testkit::write_file(path("empty"), "");
  EXPECT_EQ(*read_file_bytes(path("empty")), "");

  std::string pieces;
  ASSERT_TRUE(read_file_chunks(path("ten"), 4, [&](std::string_view piece) {
    EXPECT_LE(piece.size(), 4u);
    pieces += std::string(piece) + "|";
  }));
  // Chunks arrive in file order, each at most the asked size; the last one is the remainder, 2 of
  // the 10 bytes.
  EXPECT_EQ(pieces, "0123|4567|89|");
}

// Pipes, sockets and devices answer at once: none of them blocks the caller
// or streams without end.
TEST_F(FileReader, OnlyRegularFilesAreReadWhole) {
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {path("pipe"), "Not a regular file"},
      {path("sock"), "No such device or address (os error 6)"},  // a socket does not open
      {"/dev/zero", "Not a regular file"},
      {"/dev/null", "Not a regular file"},
      {path("folder"), "Is a directory (os error 21)"},
      {path("missing"), "No such file or directory (os error 2)"},
      {path("ten") + std::string("\0x", 2), "Invalid path: contains a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto whole = read_file_bytes(c.path);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), c.error);
    // The chunked reader must fail with the same message without ever calling the callback.
    auto chunks = read_file_chunks(c.path, 16, [](std::string_view) { ADD_FAILURE(); });
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().message(), c.error);
  }
}

TEST_F(FileReader, HeadOfAnyKindOfFile) {
  testkit::write_file(path("text"), "abcdef");
  struct Case {
    std::string path;
    std::string head;
  };
  // read_head works on any opened file and returns up to the asked size without waiting: an empty
  // FIFO gives nothing, and /dev/zero gives exactly 4 bytes.
  const Case cases[] = {
      {path("text"), "abcd"},
      {path("pipe"), ""},  // no writer: nothing at hand, and no wait
      {"/dev/zero", std::string(4, '\0')},
      {"/dev/null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = open_for_reading(c.path);
    ASSERT_TRUE(file) << file.error().message();
    auto head = read_head(*file, 4);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(*head, c.head);
  }
  auto folder = open_for_reading(path("folder"));
  ASSERT_TRUE(folder);
  // A directory opens but cannot be read, so the error comes from read_head.
  EXPECT_EQ(read_head(*folder, 4).error().message(), "Is a directory (os error 21)");
}

TEST_F(FileReader, FinalLinkCanBeRefused) {
  testkit::write_file(path("target"), "x");
  std::filesystem::create_symlink(path("target"), path("link"));
  EXPECT_TRUE(open_for_reading(path("link")));
  // With FinalLink::kRefuse a symlink as the last path element is refused with ELOOP's message; by
  // default it is followed.
  auto refused = open_for_reading(path("link"), FinalLink::kRefuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace tandemix::files
