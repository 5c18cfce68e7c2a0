#pragma once
// Update archives and minisign signatures for the updater's tests: .tar.gz
// archives (kit/tar_gz.hpp), signed by the minisign tool with a key pair the
// test makes.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/tar_gz.hpp"
#include "kit/test_kit.hpp"
#include "support/encoding.hpp"

namespace tandemix::testkit::update {

using Entry = TarEntry;
using testkit::make_tar_gz;

// The marker text the packaging step writes (cmake/AppMarker.cmake).
inline std::string marker_text(const std::string& version,
                               const std::vector<std::string>& entries) {
  Json marker = {{"version", version}, {"entries", entries}};
  return marker.dump();
}

// A minisign key pair made for this test, and signing with it.
struct Signer {
  TempDir dir;
  std::string pubkey_b64;

  Signer() {
    std::string cmd = "minisign -G -W -f -p " + shell_quote((dir.path() / "key.pub").string()) +
                      " -s " + shell_quote((dir.path() / "key.sec").string()) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
    pubkey_b64 = base64_encode(read_file(dir.path() / "key.pub"));
  }

  // The Base64 of the signature file of `bytes`.
  std::string sign(std::string_view bytes, const std::string& trusted, bool legacy = false) {
    std::filesystem::path file = dir.path() / "archive.tar.gz";
    write_file(file, bytes);
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                      shell_quote((dir.path() / "key.sec").string()) + " -m " +
                      shell_quote(file.string()) + " -t " + shell_quote(trusted) +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return base64_encode(read_file(file.string() + ".minisig"));
  }
};

// An application folder of our own at 0.7.1, laid out as the packaging step
// does (the executable, `files` by their paths in it, the marker naming the
// top-level entries), alone in a private folder `root`.
struct InstalledApp {
  TempDir root;
  std::filesystem::path folder = root.path() / "quillmar-tandemix";
  std::filesystem::path executable = folder / "quillmar-tandemix";
  std::filesystem::path lock = root.path() / ".quillmar-tandemix.lock";
  // What lies beside the folder once an install got as far as its lock:
  // the folder and the lock file, which stays.
  static inline const std::vector<std::string> kFolderAndLock = {".quillmar-tandemix.lock",
                                                                 "quillmar-tandemix"};

  explicit InstalledApp(const std::vector<std::pair<std::string, std::string>>& files = {
                            {"version.txt", "0.7.1"}}) {
    write_file(executable, "#!/bin/sh\necho 0.7.1\n");
    std::filesystem::permissions(executable, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    std::vector<std::string> names = {"quillmar-tandemix"};
    for (const auto& [path, content] : files) {
      write_file(folder / path, content);
      std::string top = std::filesystem::path(path).begin()->string();
      if (std::find(names.begin(), names.end(), top) == names.end()) names.push_back(top);
    }
    write_file(folder / ".quillmar-tandemix-app", marker_text("0.7.1", names));
  }
  // A test may have taken permissions away.
  ~InstalledApp() {
    std::error_code ec;
    std::filesystem::permissions(root.path(), std::filesystem::perms::owner_all, ec);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  InstalledApp(const InstalledApp&) = delete;
  InstalledApp& operator=(const InstalledApp&) = delete;

  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace tandemix::testkit::update
