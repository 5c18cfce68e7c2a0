// The resource checksum of a multi-gigabyte (sparse) file, computed in a
// child process whose address space is capped far below the file's size: a
// checksum that read the file whole could not succeed there. The expected
// digest comes from coreutils' sha256sum.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <new>
#include <string>

#include "kit/test_kit.hpp"
#include "workspace/resources.hpp"

namespace tandemix {
namespace {

// A sanitizer reserves terabytes of shadow address space at start-up, so an
// address-space cap cannot bound the heap of a sanitized build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SHADOWED_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SHADOWED_ADDRESS_SPACE 1
#endif
#endif
#ifdef SHADOWED_ADDRESS_SPACE
constexpr bool kShadowedAddressSpace = true;
#else
constexpr bool kShadowedAddressSpace = false;
#endif

constexpr off_t kFileSize = (5LL << 30) / 2 + 4099;  // 2.5 GiB and a few bytes
constexpr rlim_t kHeadroom = 512ULL << 20;

std::string sha256sum_of(const std::string& path) {
  std::string command = "sha256sum '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char digest[65] = {};
  size_t got = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, got);
}

rlim_t current_address_space() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages = 0;
  statm >> pages;
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// Caps this (forked) process's address space a little above what it uses now.
// The figure is read once: reading /proc allocates and frees, and a free may
// hand heap back to the system, so a second reading can come out smaller and
// a soft limit above the hard one is refused. A hard limit already below the
// figure is kept, since it bounds the heap all the more.
bool cap_address_space() {
  rlim_t limit = current_address_space() + kHeadroom;
  rlimit now{};
  if (::getrlimit(RLIMIT_AS, &now) != 0) return false;
  if (now.rlim_max != RLIM_INFINITY && now.rlim_max < limit) limit = now.rlim_max;
  const rlimit cap{limit, limit};
  return ::setrlimit(RLIMIT_AS, &cap) == 0;
}

TEST(LargeFileChecksum, StreamsASparseMultiGigabyteFileInBoundedMemory) {
  if (kShadowedAddressSpace) GTEST_SKIP() << "no address-space cap under a sanitizer";
  testkit::TempDir dir;
  const std::string path = (dir.path() / "sparse.bin").string();
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kFileSize), 0);
  // Data at the start, across the 2 GiB mark and at the very end, so a
  // digest that skipped or reordered chunks would differ.
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, "middle", 6, (2LL << 30) - 3), 6);
  ASSERT_EQ(::pwrite(fd, "tail!", 5, kFileSize - 5), 5);
  ::close(fd);

  // The cap must bite: the whole file cannot fit under it.
  ASSERT_LT(current_address_space() + kHeadroom, static_cast<rlim_t>(kFileSize));
  pid_t control = ::fork();
  ASSERT_GE(control, 0);
  if (control == 0) {
    if (!cap_address_space()) ::_exit(3);
    try {
      std::string whole(static_cast<size_t>(kFileSize), '\0');
      ::_exit(whole.size() > 0 ? 0 : 1);
    } catch (const std::bad_alloc&) {
      ::_exit(7);
    }
  }
  int control_status = 0;
  ASSERT_EQ(::waitpid(control, &control_status, 0), control);
  ASSERT_TRUE(WIFEXITED(control_status));
  ASSERT_EQ(WEXITSTATUS(control_status), 7) << "a whole-file buffer fit under the cap";

  const std::string expected = sha256sum_of(path);
  ASSERT_EQ(expected.size(), 64u) << "sha256sum did not run";

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (!cap_address_space()) ::_exit(3);
    auto digest = workspace::calculate_file_checksum(path);
    if (!digest) ::_exit(4);
    if (::write(out[1], digest->data(), digest->size()) != static_cast<ssize_t>(digest->size()))
      ::_exit(5);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string digest;
  char buffer[128];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    digest.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "checksum child died (signal " << WTERMSIG(status) << ")";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(digest, expected);
}

}  // namespace
}  // namespace tandemix
