// The errno text and the descriptor owner every floor shares.
#include "support/os.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tandemix {
namespace {

TEST(OsErrorText, DescriptionAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(21), "Is a directory (os error 21)");
  EXPECT_EQ(os_error_description(20), "Not a directory");
}

// Whether the peer of a connected socket pair is still open, seen from the
// other end (EOF once it is closed): no guess about descriptor numbers, which
// another thread may take over as soon as one is closed.
bool peer_open(const UniqueFd& end) {
  char byte;
  ssize_t got = ::recv(end.get(), &byte, 1, MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct SocketPair {
  UniqueFd mine;
  UniqueFd theirs;
};
SocketPair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(UniqueFd, AMoveHandsOverAndTheLastOwnerClosesOnce) {
  auto pair = socket_pair();
  const int fd = pair.theirs.get();
  {
    UniqueFd moved(std::move(pair.theirs));
    EXPECT_FALSE(pair.theirs.valid());
    EXPECT_EQ(pair.theirs.get(), -1);
    EXPECT_EQ(moved.get(), fd);
    {
      UniqueFd again;
      again = std::move(moved);
      EXPECT_FALSE(moved);
      EXPECT_TRUE(peer_open(pair.mine));
    }
    // The last owner is gone; the moved-from ones closed nothing.
    EXPECT_FALSE(peer_open(pair.mine));
  }
  EXPECT_FALSE(peer_open(pair.mine));
}

TEST(UniqueFd, AssigningOverAnOwnerClosesWhatItHeld) {
  auto first = socket_pair();
  auto second = socket_pair();
  first.theirs = std::move(second.theirs);
  EXPECT_FALSE(peer_open(first.mine));
  EXPECT_TRUE(peer_open(second.mine));
}

TEST(UniqueFd, ReleaseGivesUpAndResetCloses) {
  auto pair = socket_pair();
  const int fd = pair.theirs.release();
  EXPECT_FALSE(pair.theirs);
  pair.theirs.reset();  // holds none: closes nothing
  EXPECT_TRUE(peer_open(pair.mine));
  UniqueFd owner(fd);
  owner.reset(owner.get());  // the same descriptor again: kept
  EXPECT_TRUE(peer_open(pair.mine));
  owner.reset();
  EXPECT_FALSE(owner);
  EXPECT_FALSE(peer_open(pair.mine));
}

TEST(OpenPipe, FlagsAndWriteAll) {
  auto pipe = open_pipe(O_CLOEXEC | O_NONBLOCK);
  ASSERT_TRUE(pipe) << pipe.error().message();
  EXPECT_NE(::fcntl(pipe->read.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(pipe->write.get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(write_all(pipe->write.get(), "abc"));
  char buffer[8];
  EXPECT_EQ(::read(pipe->read.get(), buffer, sizeof buffer), 3);
  auto refused = write_all(-1, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EBADF);
}

}  // namespace
}  // namespace tandemix
