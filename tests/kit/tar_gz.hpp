/*
 * Builds gzip-compressed tar archives wholly in memory with libarchive: one header per TarEntry,
 * with data written only for regular files.
 */
#pragma once
// .tar.gz archives written in memory with libarchive: update releases for
// the updater's tests, npm package tarballs for a loopback registry.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace tandemix::testkit {

// One archive member; type takes a libarchive file-type constant and is a regular file by default.
struct TarEntry {
  std::string path;
  std::string content;
  unsigned type = AE_IFREG;
  std::string link;  // for symlinks
  int perm = 0;      // 0: 0755 for folders, 0644 for files
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The write callback appends each block to out and reports the full length as written; the open
  // and close callbacks are null.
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
    // The size is set only for regular files, and only they get data, so each header's size
    // matches the bytes written after it.
    if (e.type == AE_IFREG)
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing finishes the gzip stream into out, so out is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace tandemix::testkit
