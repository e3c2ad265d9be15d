// The system's table of held file locks, as the wipe reads it for a file it
// may not open to look (locktable.h): the lines that list a held lock on a
// file, those that do not, and the table itself.
#include "locktable.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "tool/tool_test_util.h"

namespace {

using Kelu::FileId;
using Kelu::LockTableLists;

// Each case hands LockTableLists one table text and a file id; listed says whether a held lock on
// that file must be found. A lock only waited for (a "->" line), a lease, another device or inode,
// an inode past 64 bits, or a line of another layout must not count.
TEST(LockTable, ListsOnlyALockHeldOnTheFile) {
  // The file 00:29:7 (major 0, minor 0x29, inode 7) as /proc/locks names it.
  const FileId file{makedev(0, 0x29), 7};
  const struct {
    const char* what;
    std::string table;
    // The file to look for; most cases use 00:29:7, and the fd:1a2 case checks that both hex
    // fields go through makedev, so a minor above 0xff still matches.
    FileId id;
    bool listed;
  } kCases[] = {
      {"a whole-file lock", "1: FLOCK  ADVISORY  READ 30731 00:29:7 0 EOF\n", file, true},
      {"a record lock", "1: POSIX  ADVISORY  WRITE 30731 00:29:7 10 20\n", file, true},
      {"an open file description's lock", "1: OFDLCK ADVISORY  READ -1 00:29:7 0 EOF\n", file,
       true},
      {"among others, the last line without its feed",
       "1: POSIX  ADVISORY  WRITE 501 08:01:7 0 EOF\n2: FLOCK  ADVISORY  WRITE 502 00:29:70 0 "
       "EOF\n3: FLOCK  ADVISORY  WRITE 503 00:29:7 0 EOF",
       file, true},
      {"a minor number above 0xff, a major one", "1: FLOCK  ADVISORY  READ 1 fd:1a2:7 0 EOF\n",
       FileId{makedev(0xfd, 0x1a2), 7}, true},
      {"an inode number with the overlay's layer bits",
       "1: FLOCK  ADVISORY  READ 1 00:2b:9223372036854775810 0 EOF\n",
       FileId{makedev(0, 0x2b), static_cast<ino_t>(9223372036854775810ULL)}, true},
      {"only waited for",
       "1: POSIX  ADVISORY  WRITE 1 00:29:8 0 EOF\n1: -> POSIX  ADVISORY  WRITE 2 00:29:7 0 EOF\n",
       file, false},
      {"a lease", "1: LEASE  ACTIVE    READ 1 00:29:7 0 EOF\n", file, false},
      {"another inode, a prefix of it", "1: FLOCK  ADVISORY  READ 1 00:29:70 0 EOF\n", file, false},
      {"another device", "1: FLOCK  ADVISORY  READ 1 00:2a:7 0 EOF\n", file, false},
      {"an inode number past 64 bits",
       "1: FLOCK  ADVISORY  READ 1 00:29:18446744073709551623 0 EOF\n", file, false},
      {"lines of another layout",
       "FLOCK 00:29:7\n1 FLOCK 00:29:7\n1: FLOCK ADVISORY READ 1 <none>:0\n"
       "x: FLOCK  ADVISORY  READ 1 00:29:7 0 EOF\n1: FLOCK  ADVISORY  READ 1 00:29:7x 0 EOF\n",
       file, false},
      {"nothing", "", file, false},
  };
  for (const auto& c : kCases) {
    // The table goes in as pointer and length, so no terminating NUL is needed; c.what names the
    // failing case.
    EXPECT_EQ(c.listed, LockTableLists(c.table.data(), c.table.size(), c.id)) << c.what;
  }
}

// Runs against the system's own table on a scratch file, through LockTableHolds rather than a
// given text.
TEST(LockTable, TheSystemsTableListsALockWhileItIsHeld) {
  kelu_test::ScratchTree scratch;
  const std::string path = scratch.path() + "/f";
  kelu_test::WriteFile(path, "x");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, fd);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  const FileId id{st.st_dev, st.st_ino};
  // A negative result is taken as no readable table, with errno telling why. The descriptor is
  // closed first because GTEST_SKIP returns from the test.
  if (Kelu::LockTableHolds(id) < 0) {
    close(fd);
    GTEST_SKIP() << "no lock table here: " << strerror(errno);
  }
  // The same id is checked before, during and after one shared flock, so the test sees the lock
  // both appear and go: 0, then 1, then 0 again.
  EXPECT_EQ(0, Kelu::LockTableHolds(id));
  ASSERT_EQ(0, flock(fd, LOCK_SH));
  EXPECT_EQ(1, Kelu::LockTableHolds(id));
  ASSERT_EQ(0, flock(fd, LOCK_UN));
  EXPECT_EQ(0, Kelu::LockTableHolds(id));
  close(fd);
}

}  // namespace
