// A second start while an update installs: its clean-up of what interrupted
// installs left must not take the live staging folder for a stale one.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kit/test_kit.hpp"
#include "updater/update_fixture.hpp"
#include "updater/updater.hpp"

namespace tandemix::updater {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;
using testkit::update::Entry;
using testkit::update::make_tar_gz;
using testkit::update::marker_text;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 200;

// Enough files that extracting them takes a while.
std::string big_release() {
  std::vector<Entry> entries = {
      {"bundle/", "", AE_IFDIR},
      {"bundle/quillmar-tandemix", "#!/bin/sh\necho 0.7.2\n", AE_IFREG, "", 0755},
      {std::string("bundle/") + kAppMarkerName,
       marker_text("0.7.2", {"quillmar-tandemix", "resources"})},
      {"bundle/resources/", "", AE_IFDIR}};
  for (int d = 0; d < kFolders; ++d) {
    std::string folder = "bundle/resources/d" + std::to_string(d) + "/";
    entries.push_back({folder, "", AE_IFDIR});
    for (int f = 0; f < kFilesPerFolder; ++f)
      entries.push_back({folder + "f" + std::to_string(f), std::to_string(d * 1000 + f)});
  }
  return make_tar_gz(entries);
}

std::size_t files_under(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) ++count;
  return count;
}

std::optional<fs::path> staging_beside(const fs::path& folder) {
  std::error_code ec;
  const std::string prefix = "." + folder.filename().string() + ".update-";
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) return it->path();
  return std::nullopt;
}

TEST(UpdateConcurrency, ACleanupDuringAnInstallLeavesTheInstallWhole) {
  const testkit::update::InstalledApp app(
      std::vector<std::pair<std::string, std::string>>{{"resources/help.md", "0.7.1"}});
  const fs::path& root_path = app.root.path();
  const fs::path& folder = app.folder;
  const fs::path& executable = app.executable;
  const std::string archive = big_release();

  auto installing =
      std::async(std::launch::async, [&] { return install(archive, executable, "0.7.2"); });
  // The second start's clean-up, fired once the install is under way.
  std::optional<fs::path> staging;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!staging && std::chrono::steady_clock::now() < deadline &&
         installing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    staging = staging_beside(folder);
    if (!staging) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(staging) << "the install ended before its staging folder was seen";
  EXPECT_EQ(remove_stale_update_folders(executable), 0u);
  if (installing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    EXPECT_TRUE(fs::exists(*staging));
  }
  // The running version is untouched until the swap.
  EXPECT_TRUE(fs::exists(executable));

  auto installed = installing.get();
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(read_app_marker(folder)->version, "0.7.2");
  EXPECT_EQ(read_file(executable), "#!/bin/sh\necho 0.7.2\n");
  EXPECT_EQ(files_under(folder / "resources"),
            static_cast<std::size_t>(kFolders * kFilesPerFolder));
  EXPECT_EQ(read_file(folder / "resources" / "d99" / "f199"), "99199");
  EXPECT_FALSE(staging_beside(folder));

  // With no install running, what one left is removed again.
  write_file(root_path / ".quillmar-tandemix.update-00112233aabb" / "x", "partial");
  EXPECT_EQ(remove_stale_update_folders(executable), 1u);
}

// Two installs at once: the second waits for the first's lock, and once it
// has it the folder it checked is gone (the first swapped its release in),
// so it is refused. A clean-up of a second start meanwhile removes nothing,
// and the folder holds the first release whole.
TEST(UpdateConcurrency, ASecondInstallThatWaitedIsRefusedAndTheFirstStaysWhole) {
  const testkit::update::InstalledApp app(
      std::vector<std::pair<std::string, std::string>>{{"resources/help.md", "0.7.1"}});
  const fs::path& folder = app.folder;
  const fs::path& executable = app.executable;
  const std::string first_release = big_release();
  const std::string second_release =
      make_tar_gz({{"bundle/", "", AE_IFDIR},
                   {"bundle/quillmar-tandemix", "#!/bin/sh\necho second\n", AE_IFREG, "", 0755},
                   {std::string("bundle/") + kAppMarkerName,
                    marker_text("0.7.2", {"quillmar-tandemix", "resources"})},
                   {"bundle/resources/", "", AE_IFDIR},
                   {"bundle/resources/second.txt", "second"}});

  std::promise<void> second_checked;
  std::future<Result<void>> second;
  std::size_t removed_meanwhile = 99;
  InstallOptions first_options;
  // Holding the lock, the first lets the second check the folder and ask
  // for the lock before it goes on.
  first_options.after_lock = [&] {
    second = std::async(std::launch::async, [&] {
      InstallOptions options;
      options.before_lock = [&] { second_checked.set_value(); };
      // The lock is the second's now: the first has swapped and ended.
      options.after_lock = [&] { removed_meanwhile = remove_stale_update_folders(executable); };
      return install(second_release, executable, "0.7.2", options);
    });
    second_checked.get_future().wait();
  };
  auto first = install(first_release, executable, "0.7.2", first_options);
  ASSERT_TRUE(first) << first.error().message();
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to install the update: the application folder was replaced while this "
            "install waited for it (another install finished first)");
  EXPECT_EQ(removed_meanwhile, 0u);

  EXPECT_EQ(read_file(executable), "#!/bin/sh\necho 0.7.2\n");
  EXPECT_EQ(files_under(folder / "resources"),
            static_cast<std::size_t>(kFolders * kFilesPerFolder));
  EXPECT_FALSE(fs::exists(folder / "resources" / "second.txt"));
  EXPECT_FALSE(staging_beside(folder));
}

}  // namespace
}  // namespace tandemix::updater
