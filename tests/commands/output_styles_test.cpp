// Output styles: the front-matter parser, the directory listing and the
// single-style read, over a temporary working directory.
#include "commands/output_styles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kit/test_kit.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using commands::get_output_style;
using commands::list_output_styles;
using commands::parse_output_style_file;
using testkit::write_file;

// Styles are looked up under the working directory: each test gets its own.
class OutputStyles : public ::testing::Test {
 protected:
  OutputStyles() : m_old(fs::current_path()) { fs::current_path(m_dir.path()); }
  ~OutputStyles() override { fs::current_path(m_old); }
  fs::path styles() const { return fs::canonical(m_dir.path()) / "output-styles"; }

  testkit::TempDir m_dir;
  fs::path m_old;
  testkit::LogCapture m_logs;
};

TEST(OutputStyleParser, FrontMatterCases) {
  struct Case {
    const char* label;
    std::string text;
    bool ok;
    std::string name;  // or the error text
    std::string description;
    std::string content;
  };
  const Case cases[] = {
      {"typical", "---\nname: Concise\ndescription: Short answers\n---\n\n# Be brief\nOne line.\n",
       true, "Concise", "Short answers", "# Be brief\nOne line."},
      {"crlf", "---\r\nname: Windows\r\ndescription: CRLF file \r\n---\r\nBody\r\n", true,
       "Windows", "CRLF file", "Body"},
      {"quoted name keeps quotes", "---\nname: \"Quoted\"\n---\nx", true, "\"Quoted\"", "", "x"},
      {"no description", "---\nname: Plain\n---\nbody", true, "Plain", "", "body"},
      {"last name wins", "---\nname: First\nname: Second\n---\nb", true, "Second", "", "b"},
      {"a later rule stays in the body", "---\nname: R\n---\nabove\n---\nbelow", true, "R", "",
       "above\n---\nbelow"},
      {"a table stays whole", "---\nname: T\n---\n| a | b |\n|---|---|\n| 1 | 2 |", true, "T", "",
       "| a | b |\n|---|---|\n| 1 | 2 |"},
      {"indented first line counts", "---\n   name: Lead\n---\nb", true, "Lead", "", "b"},
      {"text before the block is ignored", "intro\n---\nname: N\n---\nb", true, "N", "", "b"},
      {"unicode white space trimmed",
       "---\nname:\xc2\xa0Nbsp\xc2\xa0\n---\n\xe3\x80\x80"
       "b",
       true, "Nbsp", "", "b"},
      // Only a line holding just "---" (and trailing blanks) separates.
      {"separator inside a value", "---\nname: N\ndescription: A --- B\n---\nbody", true, "N",
       "A --- B", "body"},
      {"separator inside the name", "---\nname: X---Y\n---\nbody", true, "X---Y", "", "body"},
      {"separator with trailing blanks", "--- \nname: S\n---\t\r\nbody", true, "S", "", "body"},
      {"hyphens that start a line", "---\nname: L\n--- not yet\n---\nbody", true, "L", "", "body"},
      {"four hyphens are no separator", "----\nname: H\n---\nb", false,
       "Invalid output style file format: missing frontmatter"},
      {"separators only inside lines", "intro --- name: X --- body", false,
       "Invalid output style file format: missing frontmatter"},
      {"indented later line ignored", "---\ndescription: d\n  name: Hidden\n---\nb", false,
       "Output style file missing 'name' field"},
      {"empty name", "---\nname:   \n---\nb", false, "Output style file missing 'name' field"},
      {"name key must lead", "---\nthe name: X\n---\nb", false,
       "Output style file missing 'name' field"},
      {"no front matter", "# Just markdown\n", false,
       "Invalid output style file format: missing frontmatter"},
      {"one separator", "---\nname: X\n", false,
       "Invalid output style file format: missing frontmatter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto style = parse_output_style_file(c.text, "f.md");
    ASSERT_EQ(style.has_value(), c.ok) << (style ? style->name : style.error().message());
    if (!c.ok) {
      EXPECT_EQ(style.error().message(), c.name);
      continue;
    }
    EXPECT_EQ(style->name, c.name);
    EXPECT_EQ(style->description, c.description);
    EXPECT_EQ(style->content, c.content);
    EXPECT_EQ(style->filename, "f.md");
  }
}

TEST_F(OutputStyles, MissingDirectory) {
  auto listed = list_output_styles();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(m_logs.contains("⚠️ [OutputStyles] Output styles directory not found"));
  EXPECT_EQ(get_output_style("a.md").error().message(), "Output style file not found: a.md");
}

TEST_F(OutputStyles, ListsParsableMarkdownFilesOnly) {
  fs::create_directory(styles());
  write_file(styles() / "concise.md", "---\nname: Concise\ndescription: Short\n---\nBe brief.");
  write_file(styles() / "plain.md", "---\nname: Plain\n---\nbody");
  write_file(styles() / "Notes.MD",
             "---\nname: Upper\n---\nx");  // extension test is case-sensitive
  write_file(styles() / "readme.txt", "---\nname: Text\n---\nx");
  write_file(styles() / ".md", "---\nname: Dot\n---\nx");  // no extension at all
  write_file(styles() / "broken.md", "no front matter");
  write_file(styles() / "nameless.md", "---\ndescription: d\n---\nx");

  auto listed = list_output_styles();
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, std::pair<std::string, std::string>> by_file;
  for (const auto& s : *listed) by_file[s.filename] = {s.name, s.description};
  EXPECT_EQ(by_file, (std::map<std::string, std::pair<std::string, std::string>>{
                         {"concise.md", {"Concise", "Short"}}, {"plain.md", {"Plain", ""}}}));
  EXPECT_EQ(m_logs.count("⚠️ [OutputStyles] Failed to parse "), 2u);
  EXPECT_TRUE(m_logs.contains("⚠️ [OutputStyles] Failed to parse \"" +
                              (styles() / "broken.md").string() +
                              "\": Invalid output style file format: missing frontmatter"));
  EXPECT_TRUE(m_logs.contains("✅ [OutputStyles] Found 2 output styles"));
  EXPECT_TRUE(
      m_logs.contains("🔍 [OutputStyles] Looking for styles in: \"" + styles().string() + "\""));

  // JSON form of an entry.
  EXPECT_EQ(write_json((*listed)[0]).size(), 3u);
  auto full = get_output_style("concise.md");
  ASSERT_TRUE(full);
  EXPECT_EQ(
      dump_json(write_json(*full)).value(),
      R"({"name":"Concise","description":"Short","content":"Be brief.","filename":"concise.md"})");
  // Not listed, but readable by its name.
  EXPECT_EQ(get_output_style("Notes.MD")->name, "Upper");
  EXPECT_EQ(get_output_style("readme.txt")->name, "Text");
  EXPECT_EQ(get_output_style("broken.md").error().message(),
            "Invalid output style file format: missing frontmatter");
  EXPECT_EQ(get_output_style("nameless.md").error().message(),
            "Output style file missing 'name' field");
}

TEST_F(OutputStyles, OneUnreadableFileFailsTheWholeList) {
  fs::create_directory(styles());
  write_file(styles() / "good.md", "---\nname: Good\n---\nx");
  write_file(styles() / "latin1.md", "---\nname: Caf\xe9\n---\nx");
  EXPECT_EQ(list_output_styles().error().message(), "Failed to read file \"" +
                                                        (styles() / "latin1.md").string() +
                                                        "\": stream did not contain valid UTF-8");
  EXPECT_EQ(get_output_style("latin1.md").error().message(),
            "Failed to read output style file: stream did not contain valid UTF-8");

  fs::remove(styles() / "latin1.md");
  fs::create_directory(styles() / "folder.md");
  EXPECT_EQ(list_output_styles().error().message(), "Failed to read file \"" +
                                                        (styles() / "folder.md").string() +
                                                        "\": Is a directory (os error 21)");
}

TEST_F(OutputStyles, NamesThatCouldLeaveTheDirectoryAreRefused) {
  fs::create_directory(styles());
  write_file(m_dir.path() / "secret.md", "---\nname: Secret\n---\nx");
  write_file(styles() / "ok.md", "---\nname: Ok\n---\nx");
  for (const char* name : {"../secret.md", "..", "a..b.md", "/etc/passwd", "sub/ok.md",
                           "..\\secret.md", "sub\\ok.md", "%2e%2e/secret.md"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(get_output_style(name).error().message(), "Invalid filename");
  }
  EXPECT_EQ(get_output_style("ok.md")->name, "Ok");
  // The empty name joins to the folder itself.
  EXPECT_EQ(get_output_style("").error().message(),
            "Failed to read output style file: Is a directory (os error 21)");
}

}  // namespace
}  // namespace tandemix
