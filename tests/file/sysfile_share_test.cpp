// The whole-file sharing lock's lifetime: it belongs to the open file
// description and stays with whoever holds a descriptor of it, a child that
// runs on among them; a child started through CProcess holds none of its
// parent's once its start has returned, and an open refused while a start is
// under way waits for it. A file the library holds for one call of its own
// ends its lock with its close, whatever copies children hold.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/copy_holder.h"
#include "common/sanitizer.h"
#include "common/seccomp.h"
#include "file/file_test_util.h"
#include "file/sysfile.h"
#include "platform/childstarts.h"
#include "platform/procfs.h"
#include "process/process.h"

namespace {

using Kelu::CProcess;
using Kelu::CSysFile;
using Kelu::sysfileExp;
using kelu_test::CopyHolder;
using kelu_test::IsOpenDescriptor;
using kelu_test::kFree;
using kelu_test::kLocked;
using kelu_test::S;
using kelu_test::ScratchDir;
using kelu_test::SharingOf;
using kelu_test::WriteFile;

using namespace Kelu;  // the FILE_* constants

// The ways a file is opened with a sharing lock.
void ByOpen(CSysFile& file, const std::string& path, int share) {
  file.Open(S(path), FILE_ACCESS_READ, FILE_OPEN_EXISTING, share, 0666, 0);
}
void ByOpenAsGiven(CSysFile& file, const std::string& path, int share) {
  file.OpenAsGiven(S(path), FILE_ACCESS_READ, FILE_OPEN_EXISTING, share, 0666, 0);
}
void ByOpenAt(CSysFile& file, const std::string& path, int share) {
  file.OpenAt(AT_FDCWD, S(path), S(path), FILE_ACCESS_WRITE, FILE_OPEN_EXISTING, share, 0666, 0);
}
void ByOpenRegular(CSysFile& file, const std::string& path, int share) {
  file.__OpenRegular("Test", S(path), FILE_ACCESS_READWRITE, FILE_OPEN_EXISTING, share, 0666, 0);
}

// Polls until what path meets is want, up to a bound against a hang.
std::string SharingBecomes(const std::string& path, const std::string& want) {
  kelu_test::Stopwatch watch;
  std::string now;
  while ((now = SharingOf(path)) != want && watch.Seconds() < kelu_test::HangBound(5)) {
    usleep(2000);
  }
  return now;
}

// The common way a daemon keeps one instance: the first opens its lock file
// with exclusive sharing, forks a child that runs on, and returns from main.
// The child keeps the lock: a second instance is refused until it ends.
TEST(SysFileShare, DaemonChildKeepsTheLockAfterItsParentReturns) {
  ScratchDir dir;
  const std::string path = dir.File("daemon.lock");
  WriteFile(path, "");
  int gate[2];  // the daemon runs until the test closes its end
  ASSERT_EQ(0, pipe(gate));
  fflush(nullptr);
  const pid_t first = fork();
  if (first == 0) {
    close(gate[1]);
    int status = 1;
    {
      CSysFile lock;
      try {
        lock.Open(S(path), FILE_ACCESS_WRITE, FILE_OPEN_EXISTING, FILE_SHARE_EXCLUSIVE, 0666, 0);
        const pid_t daemon = fork();
        if (daemon == 0) {
          char c;
          while (read(gate[0], &c, 1) == -1 && errno == EINTR) {
          }
          _exit(0);
        }
        status = daemon > 0 ? 0 : 2;
      } catch (const sysfileExp&) {
        status = 3;
      }
    }  // the first instance lets go of its lock file and ends
    _exit(status);
  }
  close(gate[0]);
  ASSERT_GT(first, 0);
  int status = -1;
  ASSERT_EQ(first, waitpid(first, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(kLocked, SharingOf(path)) << "a second instance while the daemon runs";
  close(gate[1]);
  EXPECT_EQ(kFree, SharingBecomes(path, kFree)) << "a second instance once the daemon ended";
}

// However the parent opened and let go of the file, a child forked while it
// was open (and running on) keeps the lock until it ends, while a child
// started through CProcess, stopped before its image is replaced, holds no
// copy: also where there is no process file system to list its descriptors.
TEST(SysFileShare, LockStaysWithAForkedChildAndNotWithAStartedOne) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  const std::string other = dir.File("other");
  WriteFile(path, "x");
  WriteFile(other, "y");
  ScratchDir noProc;
  struct Case {
    const char* how;
    void (*open)(CSysFile&, const std::string&, int);
    int share;
    void (*letGo)(std::unique_ptr<CSysFile>& file, const std::string& other);
  };
  const Case cases[] = {
      {"Close", ByOpen, FILE_SHARE_EXCLUSIVE,
       [](std::unique_ptr<CSysFile>& f, const std::string&) { f->Close(); }},
      {"destructor", ByOpenAsGiven, FILE_SHARE_SHARED,
       [](std::unique_ptr<CSysFile>& f, const std::string&) { f.reset(); }},
      {"assignment", ByOpenAt, FILE_SHARE_EXCLUSIVE,
       [](std::unique_ptr<CSysFile>& f, const std::string&) { *f = CSysFile(); }},
      {"another open", ByOpenRegular, FILE_SHARE_EXCLUSIVE,
       [](std::unique_ptr<CSysFile>& f, const std::string& o) { ByOpen(*f, o, FILE_SHARE_NONE); }},
  };
  for (const Case& c : cases) {
    {
      std::unique_ptr<CSysFile> file(new CSysFile);
      c.open(*file, path, c.share);
      std::unique_ptr<CopyHolder> child(new CopyHolder);
      ASSERT_TRUE(child->Started());
      c.letGo(file, other);
      EXPECT_EQ(kLocked, SharingOf(path)) << c.how << ": after the close, the child running";
      child.reset();
      EXPECT_EQ(kFree, SharingBecomes(path, kFree)) << c.how << ": after the child";
    }
    // The child closes the descriptors the parent lists as held under a
    // sharing lock; where more are held than can be listed, every one of
    // its close-on-exec descriptors.
    for (const int more : {0, 80}) {
      for (const bool procFs : {true, false}) {
        std::vector<std::unique_ptr<CSysFile>> others;
        for (int i = 0; i < more; ++i) {
          const std::string name = dir.File("more" + std::to_string(i));
          WriteFile(name, "");
          others.emplace_back(new CSysFile);
          ByOpen(*others.back(), name, FILE_SHARE_SHARED);
        }
        Kelu::ProcFsConfig& config = Kelu::GetProcFsConfig();
        const char* root = config.root;
        if (!procFs) config.root = noProc.path().c_str();
        std::unique_ptr<CSysFile> file(new CSysFile);
        c.open(*file, path, c.share);
        CProcess started;
        started.Create(S("/bin/true"), Kelu::stringEx(), {}, -1, true, false);
        config.root = root;
        c.letGo(file, other);
        others.clear();
        EXPECT_EQ(kFree, SharingOf(path)) << c.how << ", " << more << " more held, started "
                                          << (procFs ? "" : "without /proc") << ": after the close";
        started.ResumeMainThread();
        EXPECT_TRUE(started.Wait());
      }
    }
  }
}

// A start under way may hold a copy of a lock that its parent has let go of
// already: an open refused meanwhile waits for its end and tries once more.
// (Here the start is only marked, and the lock held by a description of the
// test's own, closed as the start ends.)
TEST(SysFileShare, OpenRefusedWhileAStartIsUnderWayWaitsForIt) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, held);
  ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
  std::unique_ptr<Kelu::CChildStart> start(new Kelu::CChildStart);
  std::thread ender([&] {
    usleep(100000);
    close(held);
    start.reset();
  });
  const std::string met = SharingOf(path);
  ender.join();
  EXPECT_EQ(kFree, met);
  // No start under way: the refusal is reported at once.
  CSysFile holder;
  ByOpen(holder, path, FILE_SHARE_EXCLUSIVE);
  EXPECT_EQ(kLocked, SharingOf(path));
}

// Copies share one descriptor; a duplicate is another descriptor of the same
// open file description: the lock lasts until the last of them goes.
TEST(SysFileShare, LockHoldsUntilTheLastCopyAndDuplicateGo) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  CSysFile file;
  ByOpen(file, path, FILE_SHARE_EXCLUSIVE);
  CSysFile copy(file);
  CSysFile duplicate = file.Duplicate();
  CSysFile duplicateCopy(duplicate);
  CSysFile* const order[] = {&file, &duplicate, &copy, &duplicateCopy};
  for (CSysFile* f : order) {
    EXPECT_EQ(kLocked, SharingOf(path)) << "before closing object " << (f - order[0]);
    f->Close();
  }
  EXPECT_EQ(kFree, SharingOf(path)) << "after the last close";
}

// Disclaim gives the descriptor, and the lock with it, to the caller: no
// close of the library's ends it afterwards.
TEST(SysFileShare, DisclaimedDescriptorKeepsTheLock) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  for (const bool duplicated : {false, true}) {
    int fd;
    {
      CSysFile file;
      ByOpen(file, path, FILE_SHARE_EXCLUSIVE);
      CSysFile duplicate;
      if (duplicated) duplicate = file.Duplicate();
      fd = static_cast<int>(file.Disclaim());
      duplicate.Close();
      EXPECT_EQ(kLocked, SharingOf(path)) << duplicated;
    }
    EXPECT_EQ(kLocked, SharingOf(path)) << duplicated << ": after the destructor";
    close(fd);
    EXPECT_EQ(kFree, SharingOf(path)) << duplicated << ": after the caller's close";
  }
}

// A file the library holds for one call of its own (__EndLockWithClose):
// its close ends the lock, though a child forked meanwhile holds a copy.
TEST(SysFileShare, FileHeldForOneCallEndsItsLockWithItsClose) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  for (const int share : {FILE_SHARE_SHARED, FILE_SHARE_EXCLUSIVE}) {
    CSysFile file;
    ByOpenRegular(file, path, share);
    file.__EndLockWithClose();
    CSysFile copy(file);
    const CopyHolder child;
    ASSERT_TRUE(child.Started());
    file.Close();
    EXPECT_EQ(kLocked, SharingOf(path)) << share << ": a copy of the object still open";
    copy.Close();
    EXPECT_EQ(kFree, SharingOf(path)) << share;
  }
}

// A child forked without the library's fork handlers (a raw system call).
pid_t ForkWithoutHandlers() {
  return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// A child neither saves nor ends what its parent opened: one that lets go of
// its copies of the parent's file (closing them, or at its exit) leaves the
// parent's lock in place, also that of a file held for one call.
TEST(SysFileShare, ChildLettingGoOfItsCopyLeavesTheParentsLock) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  struct Case {
    const char* how;
    pid_t (*fork)();
  };
  for (const Case& c : {Case{"fork", fork}, Case{"raw clone", ForkWithoutHandlers}}) {
    CSysFile file;
    ByOpen(file, path, FILE_SHARE_EXCLUSIVE);
    CSysFile copy(file);
    CSysFile duplicate = file.Duplicate();
    file.__EndLockWithClose();
    fflush(nullptr);
    const pid_t pid = c.fork();
    if (pid == 0) {
      file.Close();
      copy.Close();
      duplicate.Close();
      _exit(0);
    }
    ASSERT_GT(pid, 0) << c.how;
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0)) << c.how;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.how;
    EXPECT_EQ(kLocked, SharingOf(path)) << c.how;
  }
}

// A sandbox that refuses flock: the release of a file held for one call
// fails, and the close still closes the descriptor and reports nothing.
TEST(SysFileShare, RefusedReleaseStillClosesTheFile) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  for (const int err : {EPERM, ENOSYS}) {
    const int status = kelu_test::RunInForkedChild([&] {
      CSysFile file;
      ByOpen(file, path, FILE_SHARE_EXCLUSIVE);
      file.__EndLockWithClose();
      std::unique_ptr<CSysFile> duplicate(new CSysFile(file.Duplicate()));
      duplicate->__EndLockWithClose();
      const int fd = static_cast<int>(file.GetDescriptor());
      const int dupFd = static_cast<int>(duplicate->GetDescriptor());
      if (!kelu_test::InstallRefusals({{SYS_flock, err}})) return kelu_test::kNoFilter;
      try {
        file.Close();
        duplicate.reset();
      } catch (const sysfileExp&) {
        return 1;
      }
      return IsOpenDescriptor(fd) || IsOpenDescriptor(dupFd) ? 2 : 0;
    });
    if (status == kelu_test::kNoFilter) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(0, status) << "errno " << err;
  }
}

}  // namespace
