// The whole-file sharing lock's lifetime: it ends with the library's last
// close of the file in the process that took it, whatever copies of the
// descriptor children forked meanwhile hold, and not before.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/copy_holder.h"
#include "common/seccomp.h"
#include "file/file_test_util.h"
#include "file/sysfile.h"

namespace {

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

TEST(SysFileShare, LockEndsWithTheCloseThoughAForkedChildHoldsTheDescriptor) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  const std::string other = dir.File("other");
  WriteFile(path, "x");
  WriteFile(other, "y");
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
    std::unique_ptr<CSysFile> file(new CSysFile);
    c.open(*file, path, c.share);
    const CopyHolder child;
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(kLocked, SharingOf(path)) << c.how << ": while open";
    c.letGo(file, other);
    EXPECT_EQ(kFree, SharingOf(path)) << c.how << ": after the close";
  }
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
  const CopyHolder child;
  ASSERT_TRUE(child.Started());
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

// A child forked without the library's fork handlers (a raw system call).
pid_t ForkWithoutHandlers() {
  return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// A child neither saves nor ends what its parent opened: one that lets go of
// its copies of the parent's file (closing them, or at its exit) leaves the
// parent's lock in place.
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

// A sandbox that refuses flock: the lock's release fails, and the close still
// closes the descriptor and reports nothing.
TEST(SysFileShare, RefusedReleaseStillClosesTheFile) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  for (const int err : {EPERM, ENOSYS}) {
    const int status = kelu_test::RunInForkedChild([&] {
      CSysFile file;
      ByOpen(file, path, FILE_SHARE_EXCLUSIVE);
      std::unique_ptr<CSysFile> duplicate(new CSysFile(file.Duplicate()));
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
