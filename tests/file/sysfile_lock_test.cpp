// File times and byte-range locks of system files.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "file/file_test_util.h"
#include "file/pipe.h"
#include "file/sysfile.h"
#include "time/time.h"
#include "time/time_test_util.h"

namespace {

using Kelu::CPipe;
using Kelu::CSysFile;
using Kelu::CTime;
using Kelu::CTimeSpan;
using Kelu::stringEx;
using Kelu::sysfileExp;
using kelu_test::Catch;
using kelu_test::Failure;
using kelu_test::ScratchDir;
using kelu_test::WriteFile;

using namespace Kelu;  // the FILE_* constants

// Reads the file's status by path and returns its modification or access time; when stat fails,
// the zero-initialised status gives {0, 0}.
struct timespec FileTime(const std::string& path, bool modification) {
  struct stat status = {};
  stat(path.c_str(), &status);
  return modification ? status.st_mtim : status.st_atim;
}

// Sets the access time with nanoseconds and the modification time in whole seconds, through
// utimensat relative to the working directory; the result is not checked.
void SetFileTimes(const std::string& path, time_t access, long accessNs, time_t modification) {
  const struct timespec times[2] = {{access, accessNs}, {modification, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

constexpr time_t kNoon = 1700049600;  // 2023-11-15 12:00:00 UTC

// The same microsecond values must come back under each zone, so GetTime reports UTC seconds with
// no local offset applied; creation is reported as CTime::INVALID even though it held 5 before the
// call.
TEST(SysFileTime, TimesAreUtcSecondsWhateverTheLocalZone) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  SetFileTimes(path, kNoon - 60, 0, kNoon);
  CSysFile file;
  file.Open(stringEx(path.c_str()), FILE_ACCESS_WRITE, 0, 0, 0666, 0);

  // POSIX TZ strings for UTC, one hour east of UTC and five and a half hours west of it.
  for (const char* tz : {"UTC0", "<+01>-1", "<-0530>5:30"}) {
    kelu_time_test::ScopedTz zone(tz);
    // Creation starts at 5 so the check below proves GetTime overwrites it with INVALID.
    CTime creation(5), access, modification;
    file.GetTime(&creation, &access, &modification);
    EXPECT_EQ(CTime::INVALID, creation);
    EXPECT_EQ((kNoon - 60) * Kelu::US_PER_SECOND, access.GetValue()) << tz;
    EXPECT_EQ(kNoon * Kelu::US_PER_SECOND, modification.GetValue()) << tz;

    // Written back, a value read sets the time it came from; sub-seconds are dropped.
    const CTime later((kNoon + 3600) * Kelu::US_PER_SECOND + 999999);
    // Creation still holds INVALID and is accepted without failing; later is kNoon + 3600 s plus
    // 999999 us, and the file keeps only kNoon + 3600 with tv_nsec 0.
    file.SetTime(&creation, nullptr, &later);
    EXPECT_EQ(kNoon + 3600, FileTime(path, true).tv_sec) << tz;
    EXPECT_EQ(0, FileTime(path, true).tv_nsec);
    // Restores the modification time to kNoon, which the next zone's read expects.
    file.SetTime(nullptr, nullptr, &modification);
    EXPECT_EQ(kNoon, FileTime(path, true).tv_sec) << tz;
  }
}

// Access is set to kNoon plus 500000000 ns; setting only the modification time must keep both the
// seconds and the nanoseconds of the access time, and setting only the access time must keep the
// modification time at kNoon + 10.
TEST(SysFileTime, ATimeNotGivenIsLeftExactlyAsItWas) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  SetFileTimes(path, kNoon, 500000000, kNoon);
  CSysFile file;
  // Opened only for reading, yet SetTime still succeeds here.
  file.Open(stringEx(path.c_str()), FILE_ACCESS_READ, 0, 0, 0666, 0);
  const CTime modification((kNoon + 10) * Kelu::US_PER_SECOND);
  file.SetTime(nullptr, nullptr, &modification);
  EXPECT_EQ(kNoon, FileTime(path, false).tv_sec);
  EXPECT_EQ(500000000, FileTime(path, false).tv_nsec);
  const CTime access((kNoon + 20) * Kelu::US_PER_SECOND);
  file.SetTime(nullptr, &access, nullptr);
  EXPECT_EQ(kNoon + 20, FileTime(path, false).tv_sec);
  EXPECT_EQ(kNoon + 10, FileTime(path, true).tv_sec);
}

// An object built from a bare descriptor with an empty path still sets times, so SetTime goes by
// the descriptor. A default-constructed object fails with EBADF for GetTime (code 18) and for
// SetTime with access or modification (code 19).
TEST(SysFileTime, TimesWorkOnTheDescriptorAndFailWithoutOne) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  const int fd = open(path.c_str(), O_RDONLY);
  CSysFile unnamed(fd, stringEx());  // no path to go by
  const CTime modification(kNoon * Kelu::US_PER_SECOND);
  EXPECT_NO_THROW(unnamed.SetTime(nullptr, nullptr, &modification));
  EXPECT_EQ(kNoon, FileTime(path, true).tv_sec);
  close(fd);

  CSysFile empty;
  // Only creation is requested, which has nothing to set here, so the call neither fails nor
  // throws.
  EXPECT_NO_THROW(empty.SetTime(&modification, nullptr, nullptr)) << "nothing to set";
  Failure f = Catch<sysfileExp>([&] { empty.GetTime(nullptr, nullptr, nullptr); });
  EXPECT_EQ(18, f.code);
  EXPECT_EQ(
      "CSysFile::GetTime - failed retrive the file status\n  file path  = \n"
      "  error code = " +
          std::to_string(EBADF) + "\n  error desc = invalid file descriptor",
      f.message);
  f = Catch<sysfileExp>([&] { empty.SetTime(nullptr, &modification, &modification); });
  EXPECT_EQ(19, f.code);
  EXPECT_EQ(0u, f.message.find("CSysFile::SetTime - error setting the file time\n")) << f.message;
}

// Each test gets a fresh 100-byte scratch file, opened for reading and writing.
class SysFileLock : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("f");
    WriteFile(path_, std::string(100, 'x'));
    file_.Open(stringEx(path_.c_str()), FILE_ACCESS_READWRITE, 0, 0, 0666, 0);
  }

  // TryLock in a fresh process on its own descriptor: 1 locked, 0 refused.
  int TryInChild(int64_t start, int64_t length, int16_t kind) {
    // The lock attempt runs in another process, so it can meet the locks the fixture's own file
    // holds.
    return kelu_test::RunInChild([&] {
      CSysFile other;
      other.Open(stringEx(path_.c_str()), FILE_ACCESS_READWRITE, 0, 0, 0666, 0);
      return other.TryLock(start, length, kind) ? 1 : 0;
    });
  }

  // Declared first, so it is destroyed last, after the file has been closed.
  ScratchDir dir_;
  std::string path_;
  std::unique_ptr<CSysFile> held_{new CSysFile};  // the fixture's destructor may not throw
  // Must follow held_, which has to be initialised before this reference binds to it.
  CSysFile& file_ = *held_;
};

// An exclusive lock on [0,10) refuses a shared lock of byte 5 but not an exclusive [10,15), so the
// end of a range is exclusive; a shared [0,10) admits another shared lock but no exclusive one.
TEST_F(SysFileLock, RangesConflictBetweenProcessesByKind) {
  file_.Lock(0, 10, FILE_LOCK_EXCLUSIVE);
  EXPECT_EQ(0, TryInChild(5, 1, FILE_LOCK_SHARED));
  EXPECT_EQ(1, TryInChild(10, 5, FILE_LOCK_EXCLUSIVE));
  file_.Unlock(0, 10);
  file_.Lock(0, 10, FILE_LOCK_SHARED);
  EXPECT_EQ(1, TryInChild(0, 10, FILE_LOCK_SHARED));
  EXPECT_EQ(0, TryInChild(0, 10, FILE_LOCK_EXCLUSIVE));
  file_.Unlock(0, 10);
  // Length 0 runs to the end of the file and beyond.
  EXPECT_TRUE(file_.TryLock(50, 0, FILE_LOCK_EXCLUSIVE));
  // Byte 1000 lies beyond the 100-byte file yet is still covered by the lock from 50, while [0,50)
  // stays free.
  EXPECT_EQ(0, TryInChild(1000, 1, FILE_LOCK_SHARED));
  EXPECT_EQ(1, TryInChild(0, 50, FILE_LOCK_EXCLUSIVE));
}

// The parent holds byte 0, so the child's Lock blocks. No byte arrives on the pipe during the
// first poll; after the unlock, the child's 'L' arrives within the longer wait.
TEST_F(SysFileLock, LockWaitsUntilTheRangeIsFree) {
  file_.Lock(0, 1, FILE_LOCK_EXCLUSIVE);
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t child = fork();
  if (child == 0) {
    CSysFile other;
    other.Open(stringEx(path_.c_str()), FILE_ACCESS_READWRITE, 0, 0, 0666, 0);
    // Blocks until the parent unlocks byte 0.
    other.Lock(0, 1, FILE_LOCK_EXCLUSIVE);
    out.Write("L", 1);
    // _exit skips the destructors and exit handlers copied from the parent, and the child's lock
    // is dropped when the process ends.
    _exit(0);
  }
  // Only the child now holds the write end, so the read end reaches end of file once the child
  // exits instead of waiting forever.
  out.Close();
  char c = 0;
  EXPECT_EQ(-1, Kelu::SystemPoll(in, &c, 1, CTimeSpan(50000), false)) << "still waiting";
  file_.Unlock(0, 1);
  EXPECT_EQ(1, Kelu::SystemPoll(in, &c, 1, CTimeSpan(5000000), false));
  EXPECT_EQ('L', c);
  // Reaps the child so it does not stay behind as a zombie.
  waitpid(child, nullptr, 0);
}

// An exclusive lock through a read-only open fails with EBADF (code 20); the message carries the
// path and the lower-level report with the range. An unknown kind 42 fails the same way with its
// own description. Unlock on an empty object reports an empty path and its start of -5 exactly as
// given.
TEST_F(SysFileLock, FailuresAreWrappedWithThePath) {
  CSysFile reader;
  reader.Open(stringEx(path_.c_str()), FILE_ACCESS_READ, 0, 0, 0666, 0);
  Failure f = Catch<sysfileExp>([&] { reader.Lock(0, 1, FILE_LOCK_EXCLUSIVE); });
  EXPECT_EQ(20, f.code);
  EXPECT_EQ("CSysFile::Lock - failed lock file\n  file path = " + path_ +
                "\n@ PosixLockFile - failed lock file\n  from       = 0\n  length     = 1\n"
                "  error code = " +
                std::to_string(EBADF) +
                "\n  error desc = invalid file descriptor or wrong access mode, or the open mode "
                "does not match the lock type",
            f.message);

  f = Catch<sysfileExp>([&] { file_.TryLock(0, 1, 42); });
  EXPECT_EQ(20, f.code);
  EXPECT_EQ(0u, f.message.find("CSysFile::TryLock - error occured while trying to lock file\n"));
  EXPECT_NE(std::string::npos,
            f.message.find("error desc = invalid arguments or file does not support locking"));

  CSysFile empty;
  f = Catch<sysfileExp>([&] { empty.Unlock(-5, 2); });
  EXPECT_EQ(22, f.code);
  EXPECT_EQ(
      "CSysFile::Unlock - failed unlock file\n  file path = \n"
      "@ PosixUnlockFile - failed unlock file\n  from       = -5\n  length     = 2\n"
      "  error code = " +
          std::to_string(EBADF) + "\n  error desc = invalid file descriptor or wrong access mode",
      f.message);
}

}  // namespace
