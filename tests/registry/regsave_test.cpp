// Saving a store by name when things go wrong part way: a process killed at
// any point of a save (made repeatable by ending a child at a chosen system
// call, and once more by killing real saving processes at random moments), a
// full disk, a name renamed over while it is being locked. The file under the
// name always holds the whole old content or the whole new one.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/acl.h"
#include "common/powercut.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "registry/reg_child_util.h"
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

// Waits for child at most HangBound(seconds); kills it
// when it takes longer. The exit status, or -1 when it did not exit.
int WaitBounded(pid_t child, double seconds) {
  const kelu_test::Stopwatch watch;
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    if (watch.Seconds() > kelu_test::HangBound(seconds)) {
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
  const std::string oldImage = ImageOf(BigStore("old", 200000));
  const std::string newImage = ImageOf(BigStore("new", 300000));
  struct Case {
    const char* how;
    int32_t offset;
    bool newName;  // nothing at the name before: after a death, nothing still or the whole store
    void (*save)(const stringEx& name);
  };
  const Case kCases[] = {
      {"Save by name", 0, false, [](const stringEx& n) { BigStore("new", 300000).Save(n, 0); }},
      {"Flush", 0, false,
       [](const stringEx& n) {
         CFakeRegistry store = BigStore("new", 300000);
         store.SetWorkingFile(n);
         store.Flush();
       }},
      {"last release", 0, false,
       [](const stringEx& n) {
         CFakeRegistry store = BigStore("new", 300000);
         store.SetWorkingFile(n);
       }},
      {"Save at an offset", 100, false,
       [](const stringEx& n) { BigStore("new", 300000).Save(n, 100); }},
      {"Save to a new name", 0, true,
       [](const stringEx& n) { BigStore("new", 300000).Save(n, 0); }},
      {"Save at an offset to a new name", 100, true,
       [](const stringEx& n) { BigStore("new", 300000).Save(n, 100); }},
  };
  for (const Case& c : kCases) {
    // A new file has zeros before the image.
    const std::string head(static_cast<size_t>(c.offset), c.newName ? '\0' : 'h');
    const std::string before = head + oldImage;
    const std::string after = head + newImage;
    int n = 1;
    for (; n < 500; ++n) {
      dir.RemoveAllBut("");
      if (!c.newName) WriteFile(file, before);
      const int status = SaveDyingAt(n, [&] { c.save(name); });
      ASSERT_TRUE(status == kDiedStatus || status == kSavedStatus)
          << c.how << ", call " << n << ": status " << status;
      if (access(file.c_str(), F_OK) != 0) {
        ASSERT_TRUE(c.newName && status == kDiedStatus) << c.how << ", call " << n;
        continue;
      }
      const std::string now = ReadFile(file);
      const bool old = !c.newName && now == before;
      ASSERT_TRUE(old || now == after)
          << c.how << ", killed at call " << n << ": " << now.size() << " bytes";
      CFakeRegistry loaded = NewStore();
      loaded.Open(stringEx(file.c_str()), c.offset);
      stringEx tag;
      loaded.ReadValue("tag", tag, false);
      EXPECT_EQ(old ? "old" : "new", reg_test::Str(tag)) << c.how << ", call " << n;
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

// A cut of the power at any moment of a save leaves the whole old file or
// the whole new one; where there was none, no file or the whole new one.
TEST(RegSave, APowerCutLeavesTheWholeOldOrNewFileOrNone) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const std::string oldImage = ImageOf(BigStore("old", 1000));
  const std::string newImage = ImageOf(BigStore("new", 1000));
  for (const bool newName : {false, true}) {
    SCOPED_TRACE(newName ? "a new name" : "over a file");
    dir.RemoveAllBut("");
    if (!newName) WriteFile(file, oldImage);
    kelu_test::PowerCut cut({dir.path()});
    BigStore("new", 1000).Save(stringEx(file.c_str()), 0);
    for (const kelu_test::CutState& state : cut.States()) {
      cut.Apply(state);
      if (access(file.c_str(), F_OK) != 0) {
        EXPECT_TRUE(newName) << cut.Describe(state);
        continue;
      }
      const std::string now = ReadFile(file);
      EXPECT_TRUE((!newName && now == oldImage) || now == newImage)
          << now.size() << " bytes, " << cut.Describe(state);
    }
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

// A save that fails removes what it made: the file that was not there, and
// the folders it made for it (a file that was there stays as it was, above).
TEST(RegSave, AFailedSaveRemovesTheFileAndTheFoldersItMade) {
  TempDir dir;
  struct Case {
    const char* what;
    const char* name;  // below the folder, which holds nothing else
    int32_t offset;
    bool quota;  // the image fails for its quota, before the new file is made
  };
  const Case kCases[] = {
      {"full disk", "new.bin", 0, false},
      {"full disk, folders made", "made/deeper/new.bin", 0, false},
      {"full disk, after a head", "made/new.bin", 100, false},
      {"quota", "made/deeper/new.bin", 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const stringEx name((dir / c.name).c_str());
    CFakeRegistry store = BigStore("new", 20000);
    if (c.quota) store.SetQuota(4);
    reg_test::Failure f;
    {
      g_writesLeft = 0;
      ScopedSeam<ssize_t (*)(int, const void*, size_t)> write(Kelu::GetFilePosixCalls().write,
                                                              FullAfter);
      f = CatchReg([&] { store.Save(name, c.offset); });
    }
    EXPECT_EQ(5, f.code) << f.message;
    EXPECT_EQ(std::vector<std::string>{}, dir.Names());
    EXPECT_TRUE(store.HasChanged(true));
    EXPECT_FALSE(store.HasWorkingFile());
    // With room (and the quota back) the same save makes them.
    store.SetQuota(Kelu::REG_DEFAULT_QUOTA);
    store.Save(name, c.offset);
    EXPECT_TRUE(ImageOf(store) == ReadFile(name.c_str()).substr(c.offset));
    dir.RemoveAllBut("");
    std::system(("rm -rf '" + dir / "made" + "'").c_str());
    store.SetWorkingFile(stringEx());
  }
}

// The folders whose forcing to the device a save asked for, in order; with
// g_failFolderSync, the forcing of that folder fails with EIO.
std::vector<std::string> g_syncedFolders;
std::string g_failFolderSync;
int RecordingFsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char path[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    g_syncedFolders.push_back(n > 0 ? std::string(path, static_cast<size_t>(n)) : "?");
    if (g_syncedFolders.back() == g_failFolderSync) {
      errno = EIO;
      return -1;
    }
  }
  return ::fsync(fd);
}

// The entry of a folder a save made lives in the folder above it: a save
// forces each folder that holds one it made, from the outermost, and the
// file's own folder, before it reports success, so that after a power cut the
// name leads to the store. A save into a folder that was there forces only
// that folder. A forcing that fails fails the save, which then leaves nothing.
TEST(RegSave, ASaveForcesEveryFolderItMadeFromTheOutermost) {
  TempDir dir;
  char* real = realpath(dir.path().c_str(), nullptr);
  const std::string top = real;
  free(real);
  struct Case {
    const char* what;
    const char* name;
    std::vector<std::string> synced;  // below top
    const char* failing;              // the folder whose forcing fails, or null
  };
  const Case kCases[] = {
      {"folders made", "a/b/c/store.bin", {"", "/a", "/a/b", "/a/b/c"}, nullptr},
      {"a folder that was there", "store.bin", {""}, nullptr},
      {"the forcing of a made folder fails", "a/b/c/store.bin", {"", "/a"}, "/a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CFakeRegistry store = BigStore("new", 10);
    g_syncedFolders.clear();
    g_failFolderSync = c.failing != nullptr ? top + c.failing : std::string();
    reg_test::Failure f;
    {
      ScopedSeam<int (*)(int)> fsync(Kelu::GetFilePosixCalls().fsync, RecordingFsync);
      f = CatchReg([&] { store.Save(stringEx((dir / c.name).c_str()), 0); });
    }
    std::vector<std::string> expected;
    for (const std::string& folder : c.synced) expected.push_back(top + folder);
    EXPECT_EQ(expected, g_syncedFolders);
    if (c.failing == nullptr) {
      EXPECT_FALSE(f.thrown) << f.message;
      EXPECT_TRUE(ImageOf(store) == ReadFile(dir / c.name));
    } else {
      EXPECT_EQ(5, f.code) << f.message;
      EXPECT_EQ(std::vector<std::string>{}, dir.Names());
    }
    std::system(("rm -rf '" + dir / "a" + "' '" + dir / "store.bin" + "'").c_str());
  }
}

#ifndef KELU_TEST_SANITIZED
// A save whose image does not fit the memory left fails with regExp 5 as a
// full disk does, and the process goes on. (The sanitizers reserve address
// space that no such limit leaves room for.)
TEST(RegSave, ASaveThatRunsOutOfMemoryFailsWithRegExp) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const int status = reg_test::RunChild(60, [&file] {
    // Larger than the room left and the heap's free memory together.
    const size_t size = (48u << 20) + mallinfo2().fordblks;
    CFakeRegistry store = NewStore();
    store.WriteValue("big", byteEx(size, 'b'));
    if (!reg_test::LeaveAddressSpace(24u << 20)) return 3;
    const reg_test::Failure f = CatchReg([&] { store.Save(stringEx(file.c_str()), 0); });
    if (f.code != 5 || f.message.find("memory") == std::string::npos) return 4;
    if (access(file.c_str(), F_OK) == 0) return 5;
    store.Close(false);
    return 0;
  });
  EXPECT_EQ(0, status);
}
#endif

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

// The new file takes the old one's ACL and extended attributes: no one opens
// it whom the old one kept out (the mask, rw here, is not the group's), and
// no one the old one let in is kept out.
TEST(RegSave, ReplacementKeepsTheAclAndAttributes) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  WriteFile(file, ImageOf(BigStore("old", 10)));
  ASSERT_EQ(0, chmod(file.c_str(), 0640));
  if (!kelu_test::SetAcl(file, "u:65534:rw")) GTEST_SKIP() << "no setfacl, or no ACLs here";
  ASSERT_EQ(0, setxattr(file.c_str(), "user.kelu", "tag", 3, 0));
  const std::string acl = kelu_test::AclOf(file);
  ASSERT_NE(std::string::npos, acl.find("group::r--")) << acl;
  BigStore("new", 10).Save(stringEx(file.c_str()), 0);
  EXPECT_EQ(acl, kelu_test::AclOf(file));
  EXPECT_EQ("tag", kelu_test::XattrOf(file, "user.kelu"));
  EXPECT_TRUE(ImageOf(BigStore("new", 10)) == ReadFile(file));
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

// A save to a name that held no file makes it as a file made there directly
// would be: its mode is 0666 less the umask, or what the folder's default
// ACL gives.
TEST(RegSave, AFileOfANewNameIsMadeAsAPlainCreateWould) {
  struct Case {
    const char* what;
    mode_t umask;
    const char* defaultAcl;  // set on the folder first, or null
  };
  const Case kCases[] = {
      {"umask 027", 027, nullptr},
      {"a default ACL", 022, "d:u:65534:rw"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.defaultAcl != nullptr && !kelu_test::SetAcl(dir.path(), c.defaultAcl)) {
      continue;  // no setfacl, or no ACLs here
    }
    const mode_t before = umask(c.umask);
    const int fd = open((dir / "plain").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    BigStore("new", 10).Save(stringEx((dir / "store.bin").c_str()), 0);
    umask(before);
    ASSERT_LE(0, fd);
    close(fd);
    struct stat plain, saved;
    ASSERT_EQ(0, stat((dir / "plain").c_str(), &plain));
    ASSERT_EQ(0, stat((dir / "store.bin").c_str(), &saved));
    EXPECT_EQ(plain.st_mode, saved.st_mode);
    EXPECT_EQ(kelu_test::AclOf(dir / "plain"), kelu_test::AclOf(dir / "store.bin"));
  }
}

// A file put at a name that held no file while a save to it runs (another
// save's, say) is taken as any file there: its lock refuses the save, which
// leaves it as it is; unlocked, it is replaced whole.
const char* g_takenContent = nullptr;
bool g_takenLocked = false;
int g_takenLock = -1;  // the descriptor of the file put there, locked with g_takenLocked
int TakeNameThenRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (g_takenContent != nullptr) {
    g_takenLock = openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (g_takenLock >= 0) {
      const ssize_t n = ::write(g_takenLock, g_takenContent, strlen(g_takenContent));
      (void)n;
      if (g_takenLocked) flock(g_takenLock, LOCK_EX);
    }
    g_takenContent = nullptr;
  }
  return ::renameat2(fromDir, from, toDir, to, flags);
}

TEST(RegSave, AFilePutAtANewNameMeanwhileIsLockedAndReplacedAsAnyFile) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    dir.RemoveAllBut("");
    CFakeRegistry store = BigStore("new", 10);
    g_takenContent = "another's";
    g_takenLocked = locked;
    reg_test::Failure f;
    {
      ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> rename(
          Kelu::GetDirPosixCalls().renameat2, TakeNameThenRename);
      f = CatchReg([&] { store.Save(name, 0); });
    }
    if (g_takenLock >= 0) close(g_takenLock);
    g_takenLock = -1;
    if (locked) {
      EXPECT_EQ(5, f.code) << f.message;
      EXPECT_EQ("another's", ReadFile(file));
      EXPECT_TRUE(store.HasChanged(true));
    } else {
      EXPECT_FALSE(f.thrown) << f.message;
      EXPECT_TRUE(ImageOf(store) == ReadFile(file));
    }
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

// ---------------------------------------------------------------------------
// A failed save costs no change
// ---------------------------------------------------------------------------

namespace pending {

std::string g_storePath;  // the one file an open may still make

int OthersOutOfDescriptors(const char* path, int flags, mode_t mode) {
  if (g_storePath != path) {
    errno = EMFILE;
    return -1;
  }
  return ::open(path, flags, mode);
}
// The new file is made relative to its folder.
int NoDescriptorAt(int, const char*, int, mode_t) {
  errno = EMFILE;
  return -1;
}
int Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FolderOutOfDescriptors(const char* path, int flags, mode_t mode) {
  if ((flags & O_DIRECTORY) != 0) {
    errno = EMFILE;
    return -1;
  }
  return ::open(path, flags, mode);
}
ssize_t NoSpace(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
int FolderFsyncFails(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// A store file whose keys all hold a value "old"; the keys below the top
// are the ones a test changes.
void WriteNestedStore(const stringEx& name) {
  CFakeRegistry store = NewStore();
  for (const char* path : {"k0\\sub0", "k0\\sub1\\deep", "k1"}) {
    store.GainSubkey(path).WriteValue("old", uint32_t(1));
  }
  store.Save(name, 0);
}

uint32_t ValueAt(CFakeRegistry& store, const char* path, const char* name) {
  uint32_t value = 0;
  store.ReadSubkeyValue(path, name, value, uint32_t(0));
  return value;
}

}  // namespace pending

// The store is loaded, so only the keys two and three levels down are
// changed; one key below the top is bound to a file of its own. A save that
// fails at any step (the write, the new file's descriptor, a key's quota
// while the image is built, the open-file form) leaves every key marked and
// bound as before, and the next Flush or Close(true) writes all of it.
TEST(RegSave, AFailedSaveKeepsEveryChangeBelowTheTopPending) {
  using namespace pending;
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  const stringEx ownFile((dir / "k1.bin").c_str());
  g_storePath = file;
  struct Case {
    const char* what;
    void (*fail)(CFakeRegistry& store, const std::string& dir);
    bool close;  // the next save by Close(true) rather than Flush
  };
  const Case kCases[] = {
      {"full disk",
       [](CFakeRegistry& store, const std::string&) {
         ScopedSeam<ssize_t (*)(int, const void*, size_t)> write(Kelu::GetFilePosixCalls().write,
                                                                 NoSpace);
         store.Save(stringEx(g_storePath.c_str()), 0);
       },
       false},
      {"no descriptor for the new file",
       [](CFakeRegistry& store, const std::string&) {
         ScopedSeam<int (*)(const char*, int, mode_t)> open(Kelu::GetFilePosixCalls().open,
                                                            OthersOutOfDescriptors);
         ScopedSeam<int (*)(int, const char*, int, mode_t)> openat(
             Kelu::GetFilePosixCalls().openat, NoDescriptorAt);
         store.Save(stringEx(g_storePath.c_str()), 0);
       },
       true},
      {"quota of a key below",
       [](CFakeRegistry& store, const std::string&) {
         CFakeRegistry small = store.ObtainSubkey("k0\\sub1");
         small.SetQuota(4);
         try {
           store.Save(stringEx(g_storePath.c_str()), 0);
         } catch (...) {
           small.SetQuota(Kelu::REG_DEFAULT_QUOTA);
           throw;
         }
       },
       false},
      {"open file form, full disk",
       [](CFakeRegistry& store, const std::string& dir) {
         Kelu::CSysFile other;
         other.Open(stringEx((dir + "/other.bin").c_str()), Kelu::FILE_ACCESS_WRITE,
                    Kelu::FILE_CREATE, Kelu::FILE_SHARE_NONE, 0600, 0);
         ScopedSeam<ssize_t (*)(int, const void*, size_t)> write(Kelu::GetFilePosixCalls().write,
                                                                 NoSpace);
         store.Save(other);
       },
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    dir.RemoveAllBut("");
    WriteNestedStore(name);
    const std::string before = ReadFile(file);
    {
      CFakeRegistry store = NewStore();
      store.Open(name, 0);
      store.ObtainSubkey("k0\\sub0").WriteValue("new", uint32_t(7));
      store.ObtainSubkey("k0\\sub1\\deep").WriteValue("new", uint32_t(8));
      CFakeRegistry own = store.ObtainSubkey("k1");
      own.SetWorkingFile(ownFile);
      const reg_test::Failure f = CatchReg([&] { c.fail(store, dir.path()); });
      EXPECT_EQ(5, f.code) << f.message;
      EXPECT_TRUE(before == ReadFile(file));
      EXPECT_TRUE(store.HasChanged(true));
      EXPECT_TRUE(store.ObtainSubkey("k0\\sub0").HasChanged(false));
      EXPECT_TRUE(store.ObtainSubkey("k0\\sub1\\deep").HasChanged(false));
      EXPECT_EQ(name, store.GetWorkingFile());
      EXPECT_EQ(ownFile, own.GetWorkingFile());
      // Room (or the descriptor, or the quota) is back.
      if (c.close) {
        store.Close(true);
      } else {
        store.Flush();
        EXPECT_FALSE(store.HasChanged(true));
        // Written into this file, the key is no longer bound to its own.
        EXPECT_EQ(stringEx(), own.GetWorkingFile());
      }
    }
    CFakeRegistry loaded = NewStore();
    loaded.Open(name, 0);
    EXPECT_EQ(7u, ValueAt(loaded, "k0\\sub0", "new"));
    EXPECT_EQ(8u, ValueAt(loaded, "k0\\sub1\\deep", "new"));
    EXPECT_EQ(1u, ValueAt(loaded, "k1", "old"));
  }
}

// A key changed through another handle while the save writes the image it
// was already put into stays marked: the change is not in the file yet.
CFakeRegistry* g_changedDuringWrite = nullptr;
ssize_t ChangeThenWrite(int fd, const void* data, size_t length) {
  if (g_changedDuringWrite != nullptr) {
    CFakeRegistry* key = g_changedDuringWrite;
    g_changedDuringWrite = nullptr;
    key->WriteValue("later", uint32_t(9));
  }
  return ::write(fd, data, length);
}

TEST(RegSave, AKeyChangedWhileItsImageIsWrittenStaysMarked) {
  using namespace pending;
  TempDir dir;
  const stringEx name((dir / "store.bin").c_str());
  WriteNestedStore(name);
  CFakeRegistry store = NewStore();
  store.Open(name, 0);
  CFakeRegistry deep = store.ObtainSubkey("k0\\sub1\\deep");
  deep.WriteValue("new", uint32_t(8));
  store.ObtainSubkey("k0\\sub0").WriteValue("new", uint32_t(7));
  {
    g_changedDuringWrite = &deep;
    ScopedSeam<ssize_t (*)(int, const void*, size_t)> write(Kelu::GetFilePosixCalls().write,
                                                            ChangeThenWrite);
    store.Save(name, 0);
  }
  ASSERT_EQ(nullptr, g_changedDuringWrite);
  EXPECT_TRUE(deep.HasChanged(false));
  EXPECT_FALSE(store.ObtainSubkey("k0\\sub0").HasChanged(false));
  store.Flush();
  CFakeRegistry loaded = NewStore();
  loaded.Open(name, 0);
  EXPECT_EQ(9u, ValueAt(loaded, "k0\\sub1\\deep", "later"));
  EXPECT_EQ(7u, ValueAt(loaded, "k0\\sub0", "new"));
}

// Everything a save needs is taken before its rename: a folder that cannot
// be opened (no descriptor left) fails the save with the old file in place
// and the change still pending. After the rename only the forcing of the
// folder can fail; it is told, and the change stays pending all the same, so
// the next save writes it again.
TEST(RegSave, NothingAfterTheRenameButTheFolderSyncFails) {
  using namespace pending;
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  const std::string oldImage = ImageOf(BigStore("old", 10));
  const std::string newImage = ImageOf(BigStore("new", 10));
  struct Case {
    const char* what;
    bool replaced;
  };
  for (const Case& c : {Case{"folder open", false}, Case{"folder sync", true}}) {
    SCOPED_TRACE(c.what);
    WriteFile(file, oldImage);
    CFakeRegistry store = BigStore("new", 10);
    store.SetWorkingFile(name);
    reg_test::Failure f;
    {
      ScopedSeam<int (*)(const char*, int, mode_t)> open(
          Kelu::GetFilePosixCalls().open, c.replaced ? Open : FolderOutOfDescriptors);
      ScopedSeam<int (*)(int)> fsync(Kelu::GetFilePosixCalls().fsync,
                                     c.replaced ? FolderFsyncFails : ::fsync);
      f = CatchReg([&] { store.Save(name, 0); });
    }
    EXPECT_EQ(5, f.code);
    EXPECT_NE(std::string::npos,
              f.message.find(c.replaced ? "flush the folder" : "open the folder"))
        << f.message;
    EXPECT_TRUE((c.replaced ? newImage : oldImage) == ReadFile(file));
    EXPECT_EQ(std::vector<std::string>{"store.bin"}, dir.Names());
    EXPECT_TRUE(store.HasChanged(true));
    store.Close(false);
    EXPECT_TRUE((c.replaced ? newImage : oldImage) == ReadFile(file));
  }
}

}  // namespace
