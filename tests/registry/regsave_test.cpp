// Saving a store by name when things go wrong part way: a process killed at
// any point of a save (made repeatable by ending a child at a chosen system
// call, and once more by killing real saving processes at random moments), a
// full disk, a name renamed over while it is being locked. The file under the
// name always holds the whole old content or the whole new one.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/sanitizer.h"
#include "common/seam.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::stringEx;
using kelu_test::ScopedSeam;
using reg_test::CatchReg;
using reg_test::NewStore;

using reg_test::ReadFile;
using reg_test::TempDir;
using reg_test::WriteFile;

// A store whose image takes about size bytes, its values told apart by tag.
CFakeRegistry BigStore(const std::string& tag, size_t size) {
  CFakeRegistry store = NewStore();
  const size_t kBlob = 16384;
  for (size_t i = 0; i * kBlob < size; ++i) {
    CFakeRegistry key = store.GainSubkey(stringEx(("k" + std::to_string(i % 7)).c_str()));
    key.WriteValue(stringEx((tag + std::to_string(i)).c_str()), byteEx(kBlob, tag[0]));
  }
  store.WriteValue("tag", stringEx(tag.c_str()), false);
  reg_test::FixStamps(store, 1);
  return store;
}

std::string ImageOf(CFakeRegistry store) {
  byteEx image;
  store.Save(image);
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// Waits for child at most seconds (stretched under a sanitizer); kills it
// when it takes longer. The exit status, or -1 when it did not exit.
int WaitBounded(pid_t child, double seconds) {
  const kelu_test::Stopwatch watch;
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    if (watch.Seconds() > seconds * kelu_test::kSlowdown) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "child " << child << " took longer than " << seconds << " s";
      return -1;
    }
    usleep(2000);
  }
}

// ---------------------------------------------------------------------------
// A child that dies at its n-th system call of a save
// ---------------------------------------------------------------------------

// The calls a save makes to change files, counted in the child; the n-th
// one ends the child (a write first puts half of its bytes down).
int g_callsLeft = 0;
constexpr int kDiedStatus = 9;
constexpr int kSavedStatus = 7;

bool Dies() { return --g_callsLeft == 0; }
ssize_t DyingWrite(int fd, const void* data, size_t length) {
  if (Dies()) {
    if (length > 1) ::write(fd, data, length / 2);
    _exit(kDiedStatus);
  }
  return ::write(fd, data, length);
}
int DyingFsync(int fd) {
  if (Dies()) _exit(kDiedStatus);
  return ::fsync(fd);
}
int DyingOpen(const char* path, int flags, mode_t mode) {
  if (Dies()) _exit(kDiedStatus);
  return ::open(path, flags, mode);
}
int DyingRename(const char* from, const char* to) {
  if (Dies()) _exit(kDiedStatus);
  return ::rename(from, to);
}
int DyingRenameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (Dies()) _exit(kDiedStatus);
  return ::renameat2(fromDir, from, toDir, to, flags);
}

// Runs save in a child that dies at its n-th counted call: kDiedStatus when
// it died, kSavedStatus when the save ran to its end first.
template <class Save>
int SaveDyingAt(int n, Save save) {
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t child = fork();
  if (child == 0) {
    g_callsLeft = n;
    Kelu::FilePosixCalls& file = Kelu::GetFilePosixCalls();
    Kelu::DirPosixCalls& dir = Kelu::GetDirPosixCalls();
    file.write = DyingWrite;
    file.fsync = DyingFsync;
    file.open = DyingOpen;
    dir.rename = DyingRename;
    dir.renameat2 = DyingRenameAt2;
    try {
      save();
    } catch (...) {
      _exit(1);
    }
    _exit(kSavedStatus);
  }
  return WaitBounded(child, 60);
}

TEST(RegSave, KilledAtAnyCallLeavesTheWholeOldOrNewFile) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  const std::string head(100, 'h');
  const std::string oldImage = ImageOf(BigStore("old", 200000));
  const std::string newImage = ImageOf(BigStore("new", 300000));
  struct Case {
    const char* how;
    int32_t offset;
    void (*save)(const stringEx& name);
  };
  const Case kCases[] = {
      {"Save by name", 0, [](const stringEx& n) { BigStore("new", 300000).Save(n, 0); }},
      {"Flush", 0,
       [](const stringEx& n) {
         CFakeRegistry store = BigStore("new", 300000);
         store.SetWorkingFile(n);
         store.Flush();
       }},
      {"last release", 0,
       [](const stringEx& n) {
         CFakeRegistry store = BigStore("new", 300000);
         store.SetWorkingFile(n);
       }},
      {"Save at an offset", 100, [](const stringEx& n) { BigStore("new", 300000).Save(n, 100); }},
  };
  for (const Case& c : kCases) {
    const std::string before = (c.offset > 0 ? head : std::string()) + oldImage;
    const std::string after = (c.offset > 0 ? head : std::string()) + newImage;
    int n = 1;
    for (; n < 500; ++n) {
      dir.RemoveAllBut("");
      WriteFile(file, before);
      const int status = SaveDyingAt(n, [&] { c.save(name); });
      ASSERT_TRUE(status == kDiedStatus || status == kSavedStatus)
          << c.how << ", call " << n << ": status " << status;
      const std::string now = ReadFile(file);
      ASSERT_TRUE(now == before || now == after)
          << c.how << ", killed at call " << n << ": " << now.size() << " bytes";
      CFakeRegistry loaded = NewStore();
      loaded.Open(stringEx(file.c_str()), c.offset);
      stringEx tag;
      loaded.ReadValue("tag", tag, false);
      EXPECT_EQ(now == before ? "old" : "new", reg_test::Str(tag)) << c.how << ", call " << n;
      if (status == kSavedStatus) {
        EXPECT_TRUE(after == now) << c.how;
        EXPECT_EQ(std::vector<std::string>{"store.bin"}, dir.Names()) << c.how;
        break;
      }
    }
    // The save makes a handful of calls: each was a point of death once.
    EXPECT_GT(n, 4) << c.how;
    EXPECT_LT(n, 500) << c.how;
  }
}

TEST(RegSave, RealProcessesKilledAtRandomMomentsLeaveAWholeFile) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  const std::string a = ImageOf(BigStore("a", 2000000));
  const std::string b = ImageOf(BigStore("b", 2000000));
  WriteFile(file, a);
  unsigned seed = static_cast<unsigned>(time(nullptr));
  const int kRounds = kelu_test::kSanitized ? 8 : 20;
  for (int round = 0; round < kRounds; ++round) {
    fflush(nullptr);  // the child must not write out what was buffered here
    const pid_t child = fork();
    if (child == 0) {
      // Saves the two stores in turn until killed.
      CFakeRegistry stores[2] = {BigStore("a", 2000000), BigStore("b", 2000000)};
      for (unsigned i = 0;; ++i) {
        try {
          stores[i % 2].Save(name, 0);
        } catch (...) {
          // A load of the parent's may hold the lock for a moment.
        }
      }
    }
    usleep(20000 + rand_r(&seed) % 200000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string now = ReadFile(file);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

// ---------------------------------------------------------------------------
// A full disk
// ---------------------------------------------------------------------------

int g_writesLeft = 0;
ssize_t FullAfter(int fd, const void* data, size_t length) {
  if (g_writesLeft-- > 0) return ::write(fd, data, length);
  errno = ENOSPC;
  return -1;
}
int FullFsync(int) {
  errno = ENOSPC;
  return -1;
}

TEST(RegSave, FullDiskReportsNoSpaceAndKeepsTheOldFile) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  const std::string head(70000, 'h');
  const std::string oldImage = ImageOf(BigStore("old", 50000));
  struct Case {
    const char* what;
    int writes;  // writes that succeed before the disk is full; -1: the flush fails
    int32_t offset;
  };
  const Case kCases[] = {
      {"first write", 0, 0},
      {"first write after the head", 2, 70000},
      {"within the head", 1, 70000},
      {"flush to the device", -1, 0},
  };
  for (const Case& c : kCases) {
    const std::string before = (c.offset > 0 ? head : std::string()) + oldImage;
    dir.RemoveAllBut("");
    WriteFile(file, before);
    CFakeRegistry store = BigStore("new", 50000);
    store.SetWorkingFile(name);
    reg_test::Failure f;
    {
      g_writesLeft = c.writes;
      ScopedSeam<ssize_t (*)(int, const void*, size_t)> write(Kelu::GetFilePosixCalls().write,
                                                              c.writes >= 0 ? FullAfter : ::write);
      ScopedSeam<int (*)(int)> fsync(Kelu::GetFilePosixCalls().fsync,
                                     c.writes < 0 ? FullFsync : ::fsync);
      f = CatchReg([&] { store.Save(name, c.offset); });
    }
    EXPECT_EQ(5, f.code) << c.what << ": " << f.message;
    // "no free space remaining" from a write, "No space left" from the flush.
    EXPECT_NE(std::string::npos, f.message.find("space")) << c.what << ": " << f.message;
    EXPECT_TRUE(before == ReadFile(file)) << c.what;
    EXPECT_EQ(std::vector<std::string>{"store.bin"}, dir.Names()) << c.what;
    EXPECT_TRUE(store.HasChanged(true)) << c.what;
    CFakeRegistry loaded = NewStore();
    loaded.Open(name, c.offset);
    stringEx tag;
    loaded.ReadValue("tag", tag, false);
    EXPECT_EQ("old", reg_test::Str(tag)) << c.what;
    // The space comes back: the flush writes the store.
    if (c.offset == 0) {
      store.Flush();
      EXPECT_TRUE(ImageOf(BigStore("new", 50000)) == ReadFile(file)) << c.what;
    }
    store.SetWorkingFile(stringEx());
  }
}

// ---------------------------------------------------------------------------
// What the replacement keeps
// ---------------------------------------------------------------------------

TEST(RegSave, ReplacementKeepsLinksPermissionsAndTheHead) {
  TempDir dir;
  const std::string target = dir / "real.bin";
  const std::string link = dir / "link.bin";
  WriteFile(target, "0123456789old image");
  chmod(target.c_str(), 0640);
  ASSERT_EQ(0, symlink("real.bin", link.c_str()));

  CFakeRegistry store = BigStore("new", 10);
  store.Save(stringEx(link.c_str()), 10);
  struct stat st;
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  const std::string image = ImageOf(BigStore("new", 10));
  EXPECT_TRUE("0123456789" + image == ReadFile(target));
  // A head longer than the old file: zeros fill the rest.
  WriteFile(target, "0123456789");
  store.Save(stringEx(target.c_str()), 30);
  EXPECT_TRUE("0123456789" + std::string(20, '\0') + image == ReadFile(target));
  EXPECT_EQ(2u, dir.Names().size());
}

// A file system without modes (FAT through FUSE) answers fchmod with ENOSYS
// or EOPNOTSUPP: the save goes on with the mode its new file got. A new file
// that already has the old file's mode is not asked at all; other refusals
// still stop the save, which then leaves the old file.
int g_fchmodCalls = 0;
int g_fchmodError = 0;
int RefusedFchmod(int, mode_t) {
  ++g_fchmodCalls;
  errno = g_fchmodError;
  return -1;
}

TEST(RegSave, AFileSystemWithoutModesDoesNotStopASave) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  const std::string oldImage = ImageOf(BigStore("old", 10));
  const std::string newImage = ImageOf(BigStore("new", 10));
  struct Case {
    mode_t mode;  // the old file's
    int err;
    bool asked;
    bool saves;
  };
  const Case kCases[] = {
      {0600, EPERM, false, true},  // the new file is made 0600
      {0644, ENOSYS, true, true},
      {0640, EOPNOTSUPP, true, true},
      {0644, EPERM, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.err));
    WriteFile(file, oldImage);
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    CFakeRegistry store = BigStore("new", 10);
    reg_test::Failure f;
    g_fchmodCalls = 0;
    g_fchmodError = c.err;
    {
      ScopedSeam<int (*)(int, mode_t)> fchmod(Kelu::GetFilePosixCalls().fchmod, RefusedFchmod);
      f = CatchReg([&] { store.Save(name, 0); });
    }
    EXPECT_EQ(c.asked ? 1 : 0, g_fchmodCalls);
    EXPECT_EQ(!c.saves, f.thrown) << f.message;
    EXPECT_TRUE((c.saves ? newImage : oldImage) == ReadFile(file));
    EXPECT_EQ(std::vector<std::string>{"store.bin"}, dir.Names());
  }
}

// A load whose name is renamed over between its open and its lock locks the
// new file and reads it: a lock is never held on a file the name left.
const char* g_renameFrom = nullptr;
const char* g_renameTo = nullptr;
int RenameThenFlock(int fd, int operation) {
  if (g_renameFrom != nullptr) {
    ::rename(g_renameFrom, g_renameTo);
    g_renameFrom = nullptr;
  }
  return ::flock(fd, operation);
}

TEST(RegSave, LoadLocksTheFileTheNameNamesAfterARename) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const std::string next = dir / "next.bin";
  WriteFile(file, ImageOf(BigStore("old", 10)));
  WriteFile(next, ImageOf(BigStore("new", 10)));
  g_renameFrom = next.c_str();
  g_renameTo = file.c_str();
  CFakeRegistry loaded = NewStore();
  {
    ScopedSeam<int (*)(int, int)> lockSeam(Kelu::GetFilePosixCalls().flock, RenameThenFlock);
    loaded.Open(stringEx(file.c_str()), 0);
  }
  stringEx tag;
  loaded.ReadValue("tag", tag, false);
  EXPECT_EQ("new", reg_test::Str(tag));
  loaded.SetWorkingFile(stringEx());
}

}  // namespace
