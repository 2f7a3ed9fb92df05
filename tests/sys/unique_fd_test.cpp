/*
 * Checks who closes a descriptor and when, by opening /dev/null, passing it through sys::UniqueFd
 * and asking the kernel whether the number is still open.
 */
#include "sys/unique_fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

// F_GETFD fails on a number that is not open. The answer holds just as long as nothing else is
// opened between the close and the check, since the kernel hands out the lowest free number again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhenItGoes) {
  int fd = openNull();
  { sys::UniqueFd owner(fd); EXPECT_EQ(owner.get(), fd); }
  EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueFd, MoveHandsOverWithoutClosing) {
  int fd = openNull();
  sys::UniqueFd first(fd);
  sys::UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), fd);
  EXPECT_TRUE(isOpen(fd));

  int other = openNull();
  sys::UniqueFd third(other);
  third = std::move(second);  // closes what third held, takes fd
  EXPECT_FALSE(isOpen(other));
  EXPECT_EQ(third.get(), fd);
  EXPECT_TRUE(isOpen(fd));
}

TEST(UniqueFd, ResetClosesTheOldAndTakesTheNew) {
  int fd = openNull();
  int next = openNull();
  sys::UniqueFd owner(fd);
  owner.reset(next);
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(owner.get(), next);
  owner.reset();
  EXPECT_FALSE(isOpen(next));
  EXPECT_EQ(owner.get(), -1);
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosing) {
  int fd = openNull();
  {
    sys::UniqueFd owner(fd);
    EXPECT_EQ(owner.release(), fd);
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(isOpen(fd));
  ::close(fd);
}

}  // namespace
