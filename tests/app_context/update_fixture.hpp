#pragma once
// Update archives and minisign signatures for the updater's tests: .tar.gz
// archives written with libarchive, signed by the minisign tool with a key
// pair the test makes.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/test_kit.hpp"
#include "support/encoding.hpp"

namespace tandemix::testkit::update {

struct Entry {
  std::string path;
  std::string content;
  unsigned type = AE_IFREG;
  std::string link;  // for symlinks
  int perm = 0;      // 0: 0755 for folders, 0644 for files
};

inline std::string make_tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm ? e.perm : (e.type == AE_IFDIR ? 0755 : 0644));
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG)
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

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
