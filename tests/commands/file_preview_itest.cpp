// File preview commands through the real dispatcher, with a recording
// stand-in for the desktop's opener. The test's folder is one the user
// dropped on the window; a file the page only names is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "kit/test_kit.hpp"

namespace tandemix {
namespace {

namespace fs = std::filesystem;
using testkit::write_file;

// Each test gets a fresh app and its own temporary folder. m_app is declared first and m_dir
// second, and both are built before the constructor body passes m_dir to testkit::choose.
class FilePreview : public ::testing::Test {
 protected:
  FilePreview() : m_app(testkit::TestApp::loopback_endpoints(), false) {
    testkit::choose(m_app.app(), {m_dir.path()});
  }

  // read sends read_file_content and decodes the JSON string answer. A dispatcher error is passed
  // through unchanged, so tests compare error().message() directly.
  Result<std::string> read(const fs::path& path) {
    auto answer = m_app.invoke("read_file_content", Json{{"filePath", path.string()}});
    if (!answer) return fail(answer.error());
    return parse_json(*answer)->get<std::string>();
  }
  // A successful open answers with the JSON text "null", which the tests compare as is.
  dispatch::Answer open(const std::string& path) {
    return m_app.invoke("open_file_external", Json{{"filePath", path}});
  }

  testkit::TestApp m_app;
  testkit::TempDir m_dir;
};

TEST_F(FilePreview, ReadsTextFilesUnchanged) {
  write_file(m_dir.path() / "empty.txt", "");
  // CRLF line endings and a two-byte UTF-8 é must come back byte for byte, so the command does no
  // newline or encoding conversion.
  write_file(m_dir.path() / "crlf.txt", "line 1\r\nline 2\r\n\xc3\xa9\n");
  EXPECT_EQ(read(m_dir.path() / "empty.txt").value(), "");
  EXPECT_EQ(read(m_dir.path() / "crlf.txt").value(), "line 1\r\nline 2\r\n\xc3\xa9\n");

  // A link inside the chosen folder that points to a chosen file is followed and read like the
  // file itself.
  fs::create_symlink(m_dir.path() / "crlf.txt", m_dir.path() / "link");
  EXPECT_EQ(read(m_dir.path() / "link").value(), "line 1\r\nline 2\r\n\xc3\xa9\n");

  // Relative paths resolve against the working directory.
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is restored straight after the
  // single call and later tests do not run inside the temporary folder.
  fs::current_path(m_dir.path());
  auto relative = m_app.invoke("read_file_content", Json{{"filePath", "crlf.txt"}});
  fs::current_path(old);
  // The raw answer is compared here, so the expected text is the JSON encoding: \r and \n escaped,
  // with the é left as UTF-8.
  EXPECT_EQ(relative.value(), R"("line 1\r\nline 2\r\né\n")");
}

TEST_F(FilePreview, ReadFailures) {
  const std::string missing = (m_dir.path() / "missing.txt").string();
  EXPECT_EQ(read(missing).error().message(), "File not found: " + missing);
  // A link whose target does not exist reports "File not found" like a missing file, and the
  // message names the link, not its target.
  fs::create_symlink(m_dir.path() / "nowhere", m_dir.path() / "dangling");
  EXPECT_EQ(read(m_dir.path() / "dangling").error().message(),
            "File not found: " + (m_dir.path() / "dangling").string());
  // A directory is refused by its type even with a .txt name, and a link to it gets the same
  // message carrying the link's path.
  fs::create_directory(m_dir.path() / "dir.txt");
  EXPECT_EQ(read(m_dir.path() / "dir.txt").error().message(),
            "Path is not a file: " + (m_dir.path() / "dir.txt").string());
  fs::create_directory_symlink(m_dir.path() / "dir.txt", m_dir.path() / "dirlink");
  EXPECT_EQ(read(m_dir.path() / "dirlink").error().message(),
            "Path is not a file: " + (m_dir.path() / "dirlink").string());
  // The explicit length of 16 keeps the embedded NUL bytes that a C string would cut off. The
  // content fails UTF-8 validation, which comes back as a read failure instead of text.
  write_file(m_dir.path() / "image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  EXPECT_EQ(read(m_dir.path() / "image.png").error().message(),
            "Failed to read file: stream did not contain valid UTF-8");
  // A file whose own name is not UTF-8 is still read by its path.
  write_file(m_dir.path() / "\xff.txt", "ok");
  EXPECT_EQ(read(m_dir.path() / "\xff.txt").value(), "ok");
}

// With no opener installed, an existing file fails with the opener message. A missing file fails
// with "File not found", so existence is checked before the opener is asked.
TEST_F(FilePreview, OpenWithoutADesktopFailsClearly) {
  write_file(m_dir.path() / "a.txt", "a");
  EXPECT_EQ(open((m_dir.path() / "a.txt").string()).error().message(),
            "Failed to open file: no desktop opener is available in this session");
  const std::string missing = (m_dir.path() / "missing.pdf").string();
  EXPECT_EQ(open(missing).error().message(), "File not found: " + missing);
}

TEST_F(FilePreview, OpenHandsAnAbsolutePathToTheOpener) {
  // The RecordingOpener replaces the desktop opener for this app and records each path it
  // receives, in order.
  auto opener = std::make_shared<testkit::RecordingOpener>();
  m_app.app().set_opener(opener);
  write_file(m_dir.path() / "a b.txt", "a");
  fs::create_directory(m_dir.path() / "folder");
  // A name starting with a dash must reach the opener as an absolute path (cwd + "/-rf"), never as
  // the bare name.
  write_file(m_dir.path() / "-rf", "not an option");

  EXPECT_EQ(open((m_dir.path() / "a b.txt").string()).value(), "null");
  EXPECT_EQ(open((m_dir.path() / "folder").string()).value(), "null");  // only existence is checked
  const fs::path old = fs::current_path();
  fs::current_path(m_dir.path());
  auto relative = open("-rf");
  fs::current_path(old);
  EXPECT_EQ(relative.value(), "null");
  // The relative name is expected to be joined to the canonical working directory, while the
  // absolute paths are expected exactly as they were sent.
  const std::string cwd = fs::canonical(m_dir.path()).string();
  EXPECT_EQ(opener->opened(),
            (std::vector<std::string>{(m_dir.path() / "a b.txt").string(),
                                      (m_dir.path() / "folder").string(), cwd + "/-rf"}));

  // Once failure is set, the opener's text follows "Failed to open file: ". A missing path still
  // reports "File not found" because the existence check comes first.
  opener->failure = "No application is registered as handling this file";
  EXPECT_EQ(open((m_dir.path() / "a b.txt").string()).error().message(),
            "Failed to open file: No application is registered as handling this file");
  const std::string missing = (m_dir.path() / "missing").string();
  EXPECT_EQ(open(missing).error().message(), "File not found: " + missing);
}

// A file the user did not choose (outside the compiled scope: two folders
// below the temporary folder) is neither read nor handed to the desktop,
// whether or not it exists, and the refusal says why.
TEST_F(FilePreview, FilesTheUserDidNotChooseAreRefused) {
  auto opener = std::make_shared<testkit::RecordingOpener>();
  m_app.app().set_opener(opener);
  testkit::TempDir elsewhere;
  write_file(elsewhere.path() / "notes" / "secret.txt", "secret");
  // The link sits inside the chosen folder but points outside it. Refusing it shows that the check
  // goes by where the path leads, not only where it sits.
  fs::create_symlink(elsewhere.path() / "notes" / "secret.txt", m_dir.path() / "link.txt");
  const std::string secret = (elsewhere.path() / "notes" / "secret.txt").string();
  const std::string missing = (elsewhere.path() / "notes" / "missing.txt").string();
  const std::string link = (m_dir.path() / "link.txt").string();
  // The same refusal comes from both commands, even for a file that does not exist, so the choice
  // check runs before the existence check.
  for (const std::string& path : {secret, missing, link}) {
    EXPECT_EQ(read(path).error().message(),
              "This file was not chosen in the file dialog or dropped on the window: " + path);
    EXPECT_EQ(open(path).error().message(),
              "This file was not chosen in the file dialog or dropped on the window: " + path);
  }
  // No refused path may reach the opener, not even to fail there.
  EXPECT_TRUE(opener->opened().empty());

  // Chosen, it opens.
  testkit::choose(m_app.app(), {elsewhere.path() / "notes" / "secret.txt"});
  // Once the target file is chosen, both the file and the link that leads to it are read.
  EXPECT_EQ(read(secret).value(), "secret");
  EXPECT_EQ(read(link).value(), "secret");
  EXPECT_EQ(open(secret).value(), "null");
}

}  // namespace
}  // namespace tandemix
