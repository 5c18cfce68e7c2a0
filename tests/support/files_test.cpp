// Path and text helpers behind the resource and output-style commands.
#include "support/files.hpp"

#include <gtest/gtest.h>

namespace tandemix::files {
namespace {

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
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(FileText, FileNameAndExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
    std::optional<std::string> ext;
  };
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
  EXPECT_EQ(trim("\xff "), "\xff");
}

TEST(FileText, DebugQuoting) {
  EXPECT_EQ(debug_quoted("/tmp/a b"), "\"/tmp/a b\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\\te\"");
  EXPECT_EQ(debug_quoted("x\xffy\x01"), "\"x\\xffy\\u{1}\"");
  EXPECT_EQ(debug_quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(FileText, OsErrorText) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(21), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tandemix::files
