// Finding the process that holds a tree's lock in the kernel's lock table.
#include "tree/lock.h"

#include <gtest/gtest.h>

namespace corvane::tree {
namespace {

TEST(TreeLockTest, FlockHolderReadsTheLockTable) {
  constexpr std::string_view kTable =
      "1: POSIX  ADVISORY  WRITE 700 fe:00:42 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 801 fe:00:4200 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 802 103:0a:42 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 803 fe:00:42 0 EOF\n"
      "4: OFDLCK ADVISORY  READ  -1 fe:00:43 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE 804 fe:00:42 0 EOF\n";
  struct Case {
    unsigned major, minor;
    ino_t inode;
    pid_t want;
  } cases[] = {
      {0xfe, 0, 42, 804},      // the POSIX lock and the waiter on the same file are passed over
      {0x103, 0x0a, 42, 802},  // major and minor are hexadecimal
      {0xfe, 0, 4200, 801},   {0xfe, 0, 43, 0},  // not a flock()
      {0xfe, 0, 44, 0},       {0xfe, 1, 42, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flockHolder(kTable, c.major, c.minor, c.inode), c.want)
        << c.major << ":" << c.minor << ":" << c.inode;
  }
  EXPECT_EQ(flockHolder("", 0xfe, 0, 42), 0);
  EXPECT_EQ(flockHolder("garbage\n5: FLOCK\n", 0xfe, 0, 42), 0);
}

}  // namespace
}  // namespace corvane::tree
