#include "io/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

using namespace vizodozav;

namespace {

int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace

TEST(UniqueFd, ClosesOnceWhenItsOwnerGoesAway) {
  int raw = -1;
  {
    io::UniqueFd fd(open_null());
    ASSERT_TRUE(fd);
    raw = fd.get();
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  // A failed open owns nothing.
  const io::UniqueFd failed(-1);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.get(), -1);
}

TEST(UniqueFd, MovesHandOverOwnershipAndLeaveNothingBehind) {
  io::UniqueFd a(open_null());
  const int raw = a.get();
  io::UniqueFd b(std::move(a));
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_EQ(b.get(), raw);

  // Assigning over an owner closes what it held.
  io::UniqueFd c(open_null());
  const int other = c.get();
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
  EXPECT_FALSE(is_open(other));
  EXPECT_TRUE(is_open(raw));

  // Self-move keeps the descriptor open.
  io::UniqueFd& alias = c;
  c = std::move(alias);
  EXPECT_EQ(c.get(), raw);
  EXPECT_TRUE(is_open(raw));
}

TEST(UniqueFd, ResetReleaseAndCloseNeverCloseTwice) {
  io::UniqueFd fd(open_null());
  const int first = fd.get();
  const int second = open_null();
  fd.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(fd.get(), second);
  fd.reset(second);  // resetting to what it holds keeps it
  EXPECT_TRUE(is_open(second));

  // After close() the number is gone from the owner: a later close, reset or destruction cannot close
  // a descriptor that reused the number.
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
  const int reused = open_null();
  EXPECT_EQ(fd.close(), 0);
  fd.reset();
  EXPECT_TRUE(is_open(reused));

  io::UniqueFd owner(reused);
  const int released = owner.release();
  EXPECT_FALSE(owner);
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

TEST(UniqueFd, ResetKeepsTheCallersErrno) {
  io::UniqueFd fd(open_null());
  errno = ENOSPC;
  fd.reset();
  EXPECT_EQ(errno, ENOSPC);
}
