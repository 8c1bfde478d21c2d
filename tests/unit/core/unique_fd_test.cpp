/*
 * Follows real descriptors through UniqueFd and asks the kernel which are still open after a move,
 * reset, release or end of scope. The kernel reuses the lowest free number, so each check that one
 * is closed comes before the next open.
 */
#include "core/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace zembra {
namespace {

// Reading the descriptor flags changes nothing and fails for a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesOnceWhenItGoesOrIsReset) {
  int fd = open_null();
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner(fd);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), fd);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner) << "a moved-from owner holds none";
    EXPECT_EQ(moved.get(), fd);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));

  UniqueFd owner(open_null());
  const int first = owner.get();
  // Opened while the first is still held, so the two numbers differ.
  const int second = open_null();
  owner.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  UniqueFd other(open_null());
  const int third = other.get();
  owner = std::move(other);
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(owner.get(), third);
  owner.reset();
  EXPECT_FALSE(owner);
  EXPECT_FALSE(is_open(third));
}

TEST(UniqueFdTest, ReleaseHandsTheDescriptorOverAndAFailedOpenIsNone) {
  UniqueFd owner(open_null());
  const int fd = owner.release();
  EXPECT_FALSE(owner);
  owner.reset();
  EXPECT_TRUE(is_open(fd)) << "released: the owner closes it no more";
  ::close(fd);

  // A failed open returns -1, which is also the value for holding none.
  const UniqueFd failed(::open("/nonexistent/file", O_RDONLY));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.get(), -1);
}

}  // namespace
}  // namespace zembra
