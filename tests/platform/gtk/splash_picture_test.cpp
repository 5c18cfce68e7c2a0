// The native splash drawing keeps copies of the page colours and the product
// mark; they must be what the splash page, built from the interface's files,
// paints over them.
#include "platform/gtk/splash_picture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "kit/test_kit.hpp"

namespace tandemix::platform::gtk {
namespace {

std::string ui_file(const std::string& relative) {
  // Files are read from the ui folder under TANDEMIX_SOURCE_DIR, so the test compares against the
  // interface's own sources.
  return testkit::read_file(std::string(TANDEMIX_SOURCE_DIR) + "/ui/" + relative);
}

std::string lower(std::string text) {
  // Lower-casing lets hex colours that differ only in case compare equal.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// --bg of the first :root and of the one under the dark colour scheme.
std::string background(const std::string& tokens, bool dark) {
  // For dark, the search starts at the dark colour-scheme media query, so the first --bg after it
  // is taken. For light, the first --bg in the file is taken. An empty result makes the comparison
  // fail.
  static const std::regex kBg(R"(--bg:\s*([^;]+);)");
  size_t from = 0;
  if (dark) {
    from = tokens.find("@media (prefers-color-scheme: dark)");
    if (from == std::string::npos) return "";
  }
  std::smatch match;
  const std::string rest = tokens.substr(from);
  if (!std::regex_search(rest, match, kBg)) return "";
  return lower(match[1]);
}

TEST(SplashPicture, PageColoursAreTheTokens) {
  const std::string tokens = ui_file("src/styles/tokens.css");
  EXPECT_EQ(background(tokens, false), lower(kPageBackgroundLight));
  EXPECT_EQ(background(tokens, true), lower(kPageBackgroundDark));
}

TEST(SplashPicture, MarkIsTheLogoFile) {
  const std::string svg = ui_file("public/quillmar-logo.svg");
  std::smatch match;
  // The viewBox must be square, "0 0 N N", with N equal to kMarkSize. The fill is the first one
  // found on a <g> element.
  ASSERT_TRUE(
      std::regex_search(svg, match, std::regex(R"re(<svg\b[^>]*viewBox="0 0 (\d+) (\d+)")re")));
  EXPECT_EQ(std::stoi(match[1]), kMarkSize);
  EXPECT_EQ(std::stoi(match[2]), kMarkSize);
  ASSERT_TRUE(std::regex_search(svg, match, std::regex(R"re(<g\b[^>]*\bfill="([^"]+)")re")));
  EXPECT_EQ(lower(match[1]), lower(kMarkFill));

  // Each polygon's points become a list of numbers in file order. The lists must match
  // kMarkTriangles in count and, row by row, in value.
  static const std::regex kPolygon(R"re(<polygon\b[^>]*\bpoints="([^"]+)")re");
  std::vector<std::vector<double>> file;
  for (std::sregex_iterator it(svg.begin(), svg.end(), kPolygon), end; it != end; ++it) {
    std::vector<double> numbers;
    const std::string points = (*it)[1];
    // Any run of digits, '-' and '.' is one number, so spaces and commas both separate values.
    static const std::regex kNumber(R"([-0-9.]+)");
    for (std::sregex_iterator n(points.begin(), points.end(), kNumber), stop; n != stop; ++n)
      numbers.push_back(std::stod(n->str()));
    file.push_back(numbers);
  }
  ASSERT_EQ(file.size(), std::size(kMarkTriangles));
  for (size_t i = 0; i < file.size(); ++i) {
    const std::vector<double> native(std::begin(kMarkTriangles[i]), std::end(kMarkTriangles[i]));
    EXPECT_EQ(file[i], native) << "triangle " << i + 1;
  }
}

}  // namespace
}  // namespace tandemix::platform::gtk
