// Platform commands through their access check, the file-system scope and
// a scripted dialog service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <set>

#include "app_context/access_rights.hpp"
#include "commands/platform.hpp"
#include "commands/platform_calls.hpp"
#include "commands/process_file_rows.hpp"
#include "file_policy/user_files.hpp"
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
      {"plugin:fs|watch", "main", true, "Command plugin:fs|watch not allowed by ACL"},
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
  testkit::choose(f.test.app(), {f.home / "dropped"});
  EXPECT_TRUE(f.call("plugin:fs|read_file", {{"path", (f.home / "dropped/a/b.txt").string()}}));

  // The application's own data folder stays closed.
  auto data = f.test.app().paths().data_dir / "quillmar-tandemix.db.extra";
  testkit::choose(f.test.app(), {data.parent_path()});
  EXPECT_FALSE(f.call("plugin:fs|read_file", {{"path", data.string()}}));

  // Folders are not files.
  EXPECT_FALSE(f.call("plugin:fs|read_file", {{"path", f.home.string()}}));
  auto missing_arg = f.call("plugin:fs|read_file", Json::object());
  ASSERT_FALSE(missing_arg);
  EXPECT_NE(missing_arg.error().message().find("path"), std::string::npos);
}

// Only the calls the page makes are granted: the file system's other
// commands, the two-step download and install, the dialogs, event and window
// calls the page never sends are refused before anything runs.
TEST(PlatformCommands, CallsThePageDoesNotMakeAreRefused) {
  PlatformFixture f;
  write(f.home / "list" / "a.txt", "abc");
  testkit::choose(f.test.app(), {f.home / "list"});
  const fs::path made = f.home / "list" / "made";
  const std::string a_file = (f.home / "list" / "a.txt").string();
  const std::vector<std::pair<std::string, Json>> refused = {
      {"plugin:fs|mkdir", {{"path", made.string()}, {"options", {{"recursive", true}}}}},
      {"plugin:fs|exists", {{"path", a_file}}},
      {"plugin:fs|stat", {{"path", a_file}}},
      {"plugin:fs|lstat", {{"path", a_file}}},
      {"plugin:fs|read_dir", {{"path", (f.home / "list").string()}}},
      {"plugin:fs|read_text_file", {{"path", a_file}}},
      {"plugin:fs|open", {{"path", a_file}}},
      {"plugin:fs|read_text_file_lines", {{"path", a_file}}},
      {"plugin:updater|download", {{"rid", 1}}},
      {"plugin:updater|install", {{"updateRid", 1}, {"bytesRid", 2}}},
      {"plugin:dialog|message", {{"message", "Done"}}},
      {"plugin:dialog|save", Json::object()},
      {"plugin:event|emit", {{"event", "desk-updated"}}},
      {"plugin:event|listen", {{"event", "desk-updated"}}},
      {"plugin:app|name", Json::object()},
      {"plugin:window|title", Json::object()},
      {"plugin:webview|webview_size", Json::object()},
  };
  for (const auto& [name, args] : refused) {
    auto answer = f.call(name, args);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().message(), "Command " + name + " not allowed by ACL");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(f.dialogs->messages.empty());

  // What is granted is exactly what the page's calls need.
  std::set<std::string> granted, table;
  for (const auto& [name, rules] : app_context::access_authority().rights().allowed_commands)
    granted.insert(name);
  for (const auto& row : platform_call_table()) table.insert(std::string(row.name));
  EXPECT_EQ(granted, table);
}

// A FIFO or a folder is no file to read: refused at once.
TEST(PlatformCommands, OnlyRegularFilesAreRead) {
  PlatformFixture f;
  fs::create_directories(f.home / "list" / "inner");
  ASSERT_EQ(::mkfifo((f.home / "list" / "pipe").c_str(), 0600), 0);
  testkit::choose(f.test.app(), {f.home / "list"});
  for (const char* name : {"pipe", "inner"}) {
    auto read = f.call("plugin:fs|read_file", {{"path", (f.home / "list" / name).string()}});
    EXPECT_FALSE(read) << name;
  }
  fs::path missing = f.home / "list" / "gone.txt";
  auto none = f.call("plugin:fs|read_file", {{"path", missing.string()}});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find(missing.string()), std::string::npos)
      << none.error().message();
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
  EXPECT_EQ(*f.call("plugin:dialog|ask", {{"message", "You are on the latest version!"},
                                          {"title", "No Update Available"},
                                          {"yesButtonLabel", "OK"}}),
            "true");
  ASSERT_EQ(f.dialogs->messages.size(), 3u);
  // The page's confirm names no buttons: the platform's words.
  EXPECT_EQ(f.dialogs->messages[0].ok_label, "OK");
  EXPECT_EQ(f.dialogs->messages[0].cancel_label, "Cancel");
  EXPECT_EQ(f.dialogs->messages[1].ok_label, "Update Now");
  EXPECT_EQ(f.dialogs->messages[1].cancel_label, "Later");
  EXPECT_EQ(f.dialogs->messages[2].ok_label, "OK");
  EXPECT_FALSE(f.dialogs->messages[2].cancel_label) << "a notice has one button";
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
  testkit::choose(f.test.app(), {"/proc", "/dev", files.folder()});
  for (const auto& row : files.rows()) {
    if (!row.secret.empty()) {
      ASSERT_NE(testkit::ProcessFileRows::readable_directly(row.path).find(row.secret),
                std::string::npos)
          << row.label;
    }
    auto read = f.call("plugin:fs|read_file", {{"path", row.path}});
    ASSERT_FALSE(read) << row.label;
    EXPECT_EQ(read.error().message(), "forbidden path: " + row.path) << row.label;
  }
  auto notes = f.call("plugin:fs|read_file", {{"path", files.ordinary_file()}});
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(*notes, "\"" + base64_encode("my notes") + "\"");
}

}  // namespace
}  // namespace tandemix::commands
