// Platform commands through their access check, the file-system scope and
// a scripted dialog service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>

#include "app_context/user_files.hpp"
#include "commands/platform.hpp"
#include "commands/process_file_rows.hpp"
#include "kit/test_kit.hpp"
#include "support/encoding.hpp"

namespace tandemix::commands {
namespace {

namespace fs = std::filesystem;

class ScriptedDialogs : public platform::Dialogs {
 public:
  std::vector<std::string> next_pick;
  bool next_answer = true;
  std::vector<platform::MessageDialogRequest> messages;

  void open(platform::OpenDialogRequest,
            std::function<void(std::vector<std::string>)> done) override {
    done(next_pick);
  }
  void save(std::string, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void message(platform::MessageDialogRequest request, std::function<void(bool)> done) override {
    messages.push_back(request);
    done(next_answer);
  }
};

struct PlatformFixture {
  testkit::TestApp test;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  fs::path home = test.app().paths().home_dir;

  PlatformFixture() { test.app().set_dialogs(dialogs); }

  Result<std::string> call(std::string_view name, Json args = Json::object(),
                           std::string_view window = "main", bool local = true) {
    std::promise<Result<std::string>> answer;
    auto origin = local ? app_context::CallOrigin::local()
                        : app_context::CallOrigin::remote("https://example.com/");
    handle_platform_command(test.app(), name, std::move(args), window, origin,
                            [&](Result<std::string> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }
};

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(PlatformCommands, AccessChecksComeFirst) {
  PlatformFixture f;
  struct {
    const char* name;
    const char* window;
    bool local;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"plugin:app|version", "main", true, nullptr},
      {"plugin:app|version", "splashscreen", true, "Command plugin:app|version not allowed by ACL"},
      {"plugin:app|version", "main", false, "Command plugin:app|version not allowed by ACL"},
      {"plugin:fs|write_file", "main", true, "Command plugin:fs|write_file not allowed by ACL"},
      {"plugin:deep-link|get_current", "main", true,
       "Command plugin:deep-link|get_current not allowed by ACL"},
      {"plugin:opener|open_url", "main", true, "Command plugin:opener|open_url not allowed by ACL"},
      {"plugin:fs|watch", "main", true, "Command watch not found"},
  };
  for (const auto& c : cases) {
    auto answer = f.call(c.name, Json::object(), c.window, c.local);
    if (!c.error) {
      EXPECT_TRUE(answer) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().message(), c.error);
    }
  }
  EXPECT_EQ(*f.call("plugin:app|version"), "\"0.7.1\"");
}

TEST(PlatformCommands, FileReadsFollowTheScopeAndDialogPicks) {
  PlatformFixture f;
  write(f.home / "notes.txt", "hello");
  write(f.home / "deep" / "down" / "picked.pdf", "%PDF-1.4");
  write(f.test.app().paths().data_dir / "quillmar-tandemix.db.extra", "secret");

  auto read = f.call("plugin:fs|read_file", {{"path", (f.home / "notes.txt").string()}});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "\"" + base64_encode("hello") + "\"");

  fs::path deep = f.home / "deep" / "down" / "picked.pdf";
  auto refused = f.call("plugin:fs|read_file", {{"path", deep.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "forbidden path: " + deep.string());

  // Picking the file in the open dialog makes it readable.
  f.dialogs->next_pick = {deep.string()};
  auto picked = f.call("plugin:dialog|open", {{"options", {{"multiple", true}}}});
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, Json::array({deep.string()}).dump());
  EXPECT_TRUE(f.call("plugin:fs|read_file", {{"path", deep.string()}}));

  // Cancelling answers null.
  f.dialogs->next_pick = {};
  EXPECT_EQ(*f.call("plugin:dialog|open", {{"options", Json::object()}}), "null");

  // Drops admit their folders.
  write(f.home / "dropped" / "a" / "b.txt", "b");
  f.test.app().state<app_context::UserFiles>().admit_dropped({(f.home / "dropped").string()});
  EXPECT_TRUE(f.call("plugin:fs|read_file", {{"path", (f.home / "dropped/a/b.txt").string()}}));

  // The application's own data folder stays closed.
  auto data = f.test.app().paths().data_dir / "quillmar-tandemix.db.extra";
  f.test.app().state<app_context::UserFiles>().admit_dropped({data.parent_path().string()});
  EXPECT_FALSE(f.call("plugin:fs|read_file", {{"path", data.string()}}));

  // Folders are not files.
  EXPECT_FALSE(f.call("plugin:fs|read_file", {{"path", f.home.string()}}));
  auto missing_arg = f.call("plugin:fs|read_file", Json::object());
  ASSERT_FALSE(missing_arg);
  EXPECT_NE(missing_arg.error().message().find("path"), std::string::npos);
}

// Metadata and listings go through the same checked open as reads: a FIFO
// answers at once, a missing file names what failed.
TEST(PlatformCommands, MetadataAndListingsOfAdmittedPaths) {
  PlatformFixture f;
  write(f.home / "list" / "a.txt", "abc");
  fs::create_directory(f.home / "list" / "inner");
  ASSERT_EQ(::mkfifo((f.home / "list" / "pipe").c_str(), 0600), 0);
  f.test.app().state<app_context::UserFiles>().admit_dropped({(f.home / "list").string()});

  auto stat = f.call("plugin:fs|stat", {{"path", (f.home / "list" / "a.txt").string()}});
  ASSERT_TRUE(stat) << stat.error().message();
  EXPECT_EQ(Json::parse(*stat)["size"], 3);
  EXPECT_EQ(Json::parse(*stat)["isFile"], true);
  auto fifo = f.call("plugin:fs|stat", {{"path", (f.home / "list" / "pipe").string()}});
  ASSERT_TRUE(fifo) << fifo.error().message();
  EXPECT_EQ(Json::parse(*fifo)["isFile"], false);

  fs::path missing = f.home / "list" / "gone.txt";
  auto none = f.call("plugin:fs|stat", {{"path", missing.string()}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("failed to get metadata of path: " + missing.string(), 0),
            0u)
      << none.error().message();

  auto listed = f.call("plugin:fs|read_dir", {{"path", (f.home / "list").string()}});
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, bool> is_dir;
  for (const auto& entry : Json::parse(*listed))
    is_dir[entry["name"].get<std::string>()] = entry["isDirectory"].get<bool>();
  EXPECT_EQ(is_dir,
            (std::map<std::string, bool>{{"a.txt", false}, {"inner", true}, {"pipe", false}}));
  EXPECT_FALSE(f.call("plugin:fs|read_dir", {{"path", (f.home / "list" / "a.txt").string()}}));
}

TEST(PlatformCommands, AskAndConfirmAnswerTheChoice) {
  PlatformFixture f;
  f.dialogs->next_answer = false;
  EXPECT_EQ(*f.call("plugin:dialog|confirm", {{"message", "Delete?"}}), "false");
  f.dialogs->next_answer = true;
  EXPECT_EQ(*f.call("plugin:dialog|ask", {{"message", "Update?"},
                                          {"title", "Update Available"},
                                          {"kind", "info"},
                                          {"yesButtonLabel", "Update Now"},
                                          {"noButtonLabel", "Later"}}),
            "true");
  EXPECT_EQ(*f.call("plugin:dialog|message", {{"message", "Done"}}), "null");
  EXPECT_EQ(*f.call("plugin:dialog|ask", {{"message", "You are on the latest version!"},
                                          {"title", "No Update Available"},
                                          {"yesButtonLabel", "OK"}}),
            "true");
  ASSERT_EQ(f.dialogs->messages.size(), 4u);
  // The page's confirm and message name no buttons: the platform's words.
  EXPECT_EQ(f.dialogs->messages[0].ok_label, "OK");
  EXPECT_EQ(f.dialogs->messages[0].cancel_label, "Cancel");
  EXPECT_EQ(f.dialogs->messages[2].ok_label, "OK");
  EXPECT_EQ(f.dialogs->messages[1].ok_label, "Update Now");
  EXPECT_EQ(f.dialogs->messages[1].cancel_label, "Later");
  EXPECT_FALSE(f.dialogs->messages[2].cancel_label);
  EXPECT_EQ(f.dialogs->messages[3].ok_label, "OK");
  EXPECT_FALSE(f.dialogs->messages[3].cancel_label) << "a notice has one button";
}

TEST(PlatformCommands, ShellOpenPattern) {
  struct {
    const char* target;
    bool allowed;
  } cases[] = {{"https://example.com/docs", true},
               {"http://x.y", true},
               {"mailto:someone@example.com", true},
               {"tel:123456", true},
               {"file:///etc/passwd", false},
               {"javascript:alert(1)", false},
               {"https://", false},
               {"/usr/bin/xterm", false}};
  for (const auto& c : cases) EXPECT_EQ(shell_open_allowed(c.target), c.allowed) << c.target;
}

TEST(PlatformCommands, UpdaterNeedsAConfiguredKey) {
  PlatformFixture f;
  auto check = f.call("plugin:updater|check");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "Updates are not configured for this build");
}

// The previews' reads refuse the process file systems by any name, even
// with /proc and /dev dropped on the window: a descriptor's entry would
// reopen this process's log, an environ entry a tool server's secrets.
TEST(PlatformCommands, PreviewReadsRefuseProcessFiles) {
  PlatformFixture f;
  testkit::ProcessFileRows files;
  TANDEMIX_REQUIRE_MCP_ENV(files.environment());
  ASSERT_TRUE(files.ready());
  f.test.app().state<app_context::UserFiles>().admit_dropped(
      {"/proc", "/dev", files.folder().string()});
  for (const auto& row : files.rows()) {
    if (!row.secret.empty()) {
      ASSERT_NE(testkit::ProcessFileRows::readable_directly(row.path).find(row.secret),
                std::string::npos)
          << row.label;
    }
    for (const char* command : {"plugin:fs|read_file", "plugin:fs|read_text_file"}) {
      auto read = f.call(command, {{"path", row.path}});
      ASSERT_FALSE(read) << command << ": " << row.label;
      EXPECT_EQ(read.error().message(), "forbidden path: " + row.path)
          << command << ": " << row.label;
    }
  }
  auto notes = f.call("plugin:fs|read_text_file", {{"path", files.ordinary_file()}});
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(*notes, "\"my notes\"");
}

}  // namespace
}  // namespace tandemix::commands
