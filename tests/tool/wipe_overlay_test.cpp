// Files of an overlay's lower layer, in a private mount namespace of a child
// process (tests/common/overlay.h): opening one that has a second hard link
// for writing copies it up under a new inode, which is still the file named,
// not another one put in its place. The wipe goes on with that copy and
// leaves no copy of the data in the writable layer, and a file another
// process locks is refused before the open would copy it, also for a user who
// may not read it; the log file is opened through a link to such a file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/overlay.h"
#include "tool/tool_seam.h"
#include "tool/tool_test_util.h"
#include "wipe.h"

namespace {

using kelu_test::Exists;
using kelu_test::ReadFile;
using kelu_test::ScratchTree;
using kelu_test::WriteFile;

constexpr uid_t kNobody = 65534;

// Regular files below dir (its subdirectories too), as paths.
void RegularFilesBelow(const std::string& dir, std::vector<std::string>& found) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) RegularFilesBelow(path, found);
    if (S_ISREG(st.st_mode)) found.push_back(path);
  }
  closedir(d);
}

// Fills the lower layer: d/f and d/g, two names of one file of data that
// others may write but not read, in a directory anyone may write, and a log
// file logs/run.log with a second name and a link cur to it.
bool FillLower(const std::string& lower) {
  if (mkdir((lower + "/d").c_str(), 0777) != 0 || chmod((lower + "/d").c_str(), 0777) != 0 ||
      mkdir((lower + "/logs").c_str(), 0755) != 0 || mkdir((lower + "/empty").c_str(), 0755) != 0) {
    return false;
  }
  WriteFile(lower + "/d/f", std::string(5000, 's'));
  WriteFile(lower + "/logs/run.log", "an old log\n");
  return chmod((lower + "/d/f").c_str(), 0602) == 0 &&
         link((lower + "/d/f").c_str(), (lower + "/d/g").c_str()) == 0 &&
         link((lower + "/logs/run.log").c_str(), (lower + "/logs/keep.log").c_str()) == 0 &&
         symlink("run.log", (lower + "/logs/cur").c_str()) == 0;
}

// The lock table refused, as where no /proc is mounted.
int OpenWithoutLockTable(int dirFd, const char* path, int flags, mode_t mode) {
  if (strcmp(path, "/proc/locks") == 0) {
    errno = ENOENT;
    return -1;
  }
  return kelu_test::RealToolCalls().openat(dirFd, path, flags, mode);
}

// The error the locks of open file descriptions are refused with: EINVAL as
// a kernel before 3.15 refuses them, EPERM or ENOSYS as a container profile
// does.
int g_ofdRefusal = 0;

int FcntlWithoutOfdLocks(int fd, int cmd, struct flock* lock) {
  if (cmd == F_OFD_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
    errno = g_ofdRefusal;
    return -1;
  }
  return kelu_test::RealToolCalls().fcntl(fd, cmd, lock);
}

// Wiped, the copy the open makes is what is overwritten and removed; refused
// for another holder's lock, the file is refused before anything is copied,
// also for a user who may write the file but not read it (the lock is then
// found in the system's lock table), and where the kernel has no locks of
// open file descriptions or a profile refuses them (EINVAL, EPERM, ENOSYS).
// Where that table cannot be read, the lock is found
// only once the open copied the file up, and the report says that a copy may
// be left.
TEST(WipeOverlay, AHardLinkedLowerFileIsWipedOrRefusedAndLeavesNoCopyInTheUpperLayer) {
  enum Lock { kNone, kWholeFile, kRecord };
  const struct {
    const char* what;
    Lock lock;     // held by another open of the file meanwhile
    bool asUser;   // wiped by a user who may write the file, not read it
    bool noTable;  // the lock table cannot be read
    int noOfd;     // the error that refuses locks of open file descriptions, or 0
  } kCases[] = {
      {"unlocked: wiped", kNone, false, false, 0},
      {"under a whole-file lock: refused", kWholeFile, false, false, 0},
      {"under a record lock: refused", kRecord, false, false, 0},
      {"by a user, unlocked: wiped", kNone, true, false, 0},
      {"by a user, under a whole-file lock: refused", kWholeFile, true, false, 0},
      {"by a user, under a record lock: refused", kRecord, true, false, 0},
      {"by a user, without a lock table: refused, said to be copied", kWholeFile, true, true, 0},
      {"without locks of open file descriptions (EINVAL), under a record lock: refused", kRecord,
       false, false, EINVAL},
      {"without locks of open file descriptions (EPERM), under a record lock: refused", kRecord,
       false, false, EPERM},
      {"without locks of open file descriptions (ENOSYS), under a record lock: refused", kRecord,
       false, false, ENOSYS},
      {"without locks of open file descriptions (ENOSYS), unlocked: wiped", kNone, false, false,
       ENOSYS},
  };
  const uint32_t passes = Kelu::g_randomPassNumber;
  Kelu::g_randomPassNumber = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchTree scratch;
    const int status =
        kelu_test::RunOnOverlay(scratch.path(), FillLower, [&](const kelu_test::OverlayDirs& dirs) {
          const std::string file = dirs.merged + "/d/f";
          const int holder = open(file.c_str(), O_RDONLY | O_CLOEXEC);
          struct flock range = {};
          range.l_type = F_RDLCK;
          range.l_whence = SEEK_SET;
          if (holder < 0 || (c.lock == kWholeFile && flock(holder, LOCK_SH) != 0) ||
              (c.lock == kRecord && fcntl(holder, F_OFD_SETLK, &range) != 0)) {
            return 2;
          }
          Kelu::WipeBase base;
          base.path = (dirs.merged + "/d/").c_str();
          base.fd = open((dirs.merged + "/d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
          // The wipe, in a child of the user's; what is left is looked at
          // here, by root.
          int wrong = kelu_test::RunInForkedChild([&] {
            if (c.asUser &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
              return 100;
            }
            kelu_test::RealToolCalls();  // taken before the swap
            if (c.noTable) Kelu::GetToolPosixCalls().openat = OpenWithoutLockTable;
            if (c.noOfd != 0) {
              g_ofdRefusal = c.noOfd;
              Kelu::GetToolPosixCalls().fcntl = FcntlWithoutOfdLocks;
            }
            const Kelu::WipeResult result = Kelu::WipeFile(base, "f");
            const Kelu::WipeContent content =
                c.noTable ? Kelu::WipeContent::kCopiedUp : Kelu::WipeContent::kUntouched;
            if (result.wiped != (c.lock == kNone) || (!result.wiped && result.content != content)) {
              fprintf(stderr, "wiped: %d, content %d, %s\n", result.wiped,
                      static_cast<int>(result.content), result.reason.c_str());
              return 1;
            }
            return 0;
          });
          close(base.fd);
          close(holder);
          const std::string left = c.lock == kNone ? "<missing>" : std::string(5000, 's');
          if (ReadFile(file) != left) ++wrong;
          std::vector<std::string> copies;
          RegularFilesBelow(dirs.upper, copies);
          for (const std::string& copy : copies) {
            if (c.noTable) continue;  // the open copied the file up, as the report says
            fprintf(stderr, "left in the upper layer: %s\n", copy.c_str());
            ++wrong;
          }
          return wrong;
        });
    if (status == kelu_test::kNoOverlay) GTEST_SKIP() << "no overlay can be mounted here";
    EXPECT_EQ(0, status);
  }
  Kelu::g_randomPassNumber = passes;
}

TEST(WipeOverlay, TheLogFileIsOpenedThroughALinkToAHardLinkedLowerFile) {
  ScratchTree scratch;
  const int status =
      kelu_test::RunOnOverlay(scratch.path(), FillLower, [](const kelu_test::OverlayDirs& dirs) {
        const std::string log = "-logfile:" + dirs.merged + "/logs/cur";
        const std::string pattern = dirs.merged + "/empty/*";
        const int ran = kelu_test::RunInForkedChild([&] {
          const int null = open("/dev/null", O_WRONLY);
          if (null < 0 || dup2(null, 1) != 1) return 126;
          execl(KESTRUM_BINARY, KESTRUM_BINARY, pattern.c_str(), log.c_str(),
                static_cast<char*>(nullptr));
          return 127;
        });
        const std::string written = ReadFile(dirs.merged + "/logs/run.log");
        if (ran != 0 || written.find("Begin File Wiping") == std::string::npos) {
          fprintf(stderr, "exit status %d, log: %s\n", ran, written.c_str());
          return 1;
        }
        return 0;
      });
  if (status == kelu_test::kNoOverlay) GTEST_SKIP() << "no overlay can be mounted here";
  EXPECT_EQ(0, status);
}

}  // namespace
