// A restore that copies across devices writes the backup into a new file
// beside the live one: another user never opens that file, and the restored
// file has the backup's permission bits.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/fresh.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/posix_file.h"

namespace {

using Kelu::CDir;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;

// Whether the second user (nobody) can open path for reading now.
bool NobodyCanRead(const std::string& path) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(open(path.c_str(), O_RDONLY) >= 0 ? 1 : 0);
  }
  const int status = kelu_test::WaitBounded(pid, pid, 30);
  EXPECT_TRUE(status == 0 || status == 1) << "probe status " << status;
  return status == 1;
}

// After each step of the copy into a new file, and before its rename, the
// second user tries to open it.
std::vector<std::string> g_opened;
int g_probes = 0;

std::string PathOf(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}
bool IsTemp(const std::string& path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0;
}
void Probe(const std::string& path, const char* step) {
  ++g_probes;
  if (NobodyCanRead(path)) g_opened.push_back(step);
}

ssize_t ProbingWrite(int fd, const void* data, size_t length) {
  const std::string path = PathOf(fd);
  if (IsTemp(path)) Probe(path, "write");
  return ::write(fd, data, length);
}
// The new file's rename over the live one (relative to its directory) is
// probed first.
int ProbingRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (IsTemp(from)) Probe(PathOf(fromDir) + "/" + from, "rename");
  return ::renameat2(fromDir, from, toDir, to, flags);
}

TEST(DirRestoreModes, ACopyAcrossDevicesIsNeverOpenToAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  TempDir tmp;
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
  ASSERT_EQ(0, mkdir((tmp / "bak").c_str(), 0700));
  CDir held;
  held.Open(S(tmp / "bak"), false, false);
  const std::string file = tmp / "secret.txt";
  std::ofstream(file) << "private words";
  ASSERT_EQ(0, chmod(file.c_str(), 0600));
  // A backup made under a strict creation mask, restored under a loose one.
  const mode_t before = umask(077);
  held.BackupFile(S(file), 5, false);
  umask(022);
  std::ofstream(file, std::ios::trunc) << "live";
  bool restored = false;
  {
    ScopedSeam<ssize_t (*)(int, const void*, size_t)> write(Kelu::GetFilePosixCalls().write,
                                                            ProbingWrite);
    kelu_test::CrossDevices cross;  // the backup is copied, not linked
    ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> rename(
        Kelu::GetDirPosixCalls().renameat2, ProbingRename);
    restored = held.RestoreFile(S(file));
  }
  umask(before);
  EXPECT_TRUE(restored);
  EXPECT_LE(2, g_probes);
  EXPECT_TRUE(g_opened.empty()) << "opened at " << g_opened.front();
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_FALSE(NobodyCanRead(file));
  std::ifstream in(file);
  EXPECT_EQ("private words", std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace

namespace {

// write of the file component, but at the first write into a new copy beside
// the live file ("kl....tmp") that copy is renamed away and a link to
// g_rootOnly put at its name, as another user who may write to the live
// file's directory would while the copy runs.
std::string g_rootOnly;
bool g_swapped = false;
ssize_t SwappingWrite(int fd, const void* data, size_t length) {
  const std::string path = PathOf(fd);
  if (!g_swapped && IsTemp(path)) {
    g_swapped = true;
    if (rename(path.c_str(), (path + ".away").c_str()) != 0 ||
        symlink(g_rootOnly.c_str(), path.c_str()) != 0) {
      return -1;
    }
  }
  return ::write(fd, data, length);
}

mode_t ModeBits(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A restore that copies across devices, its new copy swapped for a link to a
// private file while it is written: the private file keeps its mode, the link
// is not put in place of the live file, and the restore reports failure.
TEST(DirRestoreModes, ACopySwappedForALinkIsNeitherChangedNorPutInPlace) {
  TempDir tmp;
  ASSERT_EQ(0, mkdir((tmp / "bak").c_str(), 0700));
  CDir held;
  held.Open(S(tmp / "bak"), false, false);
  const std::string file = tmp / "conf.txt";
  std::ofstream(file) << "backed up";
  ASSERT_EQ(0, chmod(file.c_str(), 0644));
  held.BackupFile(S(file), 5, false);
  std::ofstream(file, std::ios::trunc) << "live";
  g_rootOnly = tmp / "root-only";
  std::ofstream(g_rootOnly) << "private";
  ASSERT_EQ(0, chmod(g_rootOnly.c_str(), 0600));
  bool restored = true;
  {
    kelu_test::CrossDevices cross;
    ScopedSeam<ssize_t (*)(int, const void*, size_t)> write(Kelu::GetFilePosixCalls().write,
                                                            SwappingWrite);
    restored = held.RestoreFile(S(file));
  }
  EXPECT_TRUE(g_swapped);
  EXPECT_FALSE(restored);
  EXPECT_EQ(0600u, ModeBits(g_rootOnly));
  EXPECT_EQ("private", Text(g_rootOnly));
  EXPECT_FALSE(kelu_test::IsLink(file));
  EXPECT_EQ("live", Text(file));
}

// Root backs up a file of another user's (uid 65534, group 4242, 0664, old
// times) and restores it, on one file system and across two: the backup and
// the restored file keep owner, group, mode and times, as mv and cp -p keep
// them.
TEST(DirRestoreModes, BackupAndRestoreKeepOwnerGroupModeAndTimes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir tmp;
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
  ASSERT_EQ(0, mkdir((tmp / "bak").c_str(), 0700));
  CDir held;
  held.Open(S(tmp / "bak"), false, false);
  const std::string file = tmp / "conf.txt";
  const struct timespec times[2] = {{1700000000, 5}, {1600000000, 7}};
  auto expectKept = [&](const std::string& path, const char* what) {
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << what;
    EXPECT_EQ(65534u, st.st_uid) << what;
    EXPECT_EQ(4242u, st.st_gid) << what;
    EXPECT_EQ(0664u, st.st_mode & 07777) << what;
    EXPECT_EQ(1600000000, st.st_mtim.tv_sec) << what;
    EXPECT_EQ(7, st.st_mtim.tv_nsec) << what;
    EXPECT_EQ(1700000000, st.st_atim.tv_sec) << what;
  };
  const mode_t mask = umask(022);
  for (const bool cross : {false, true}) {
    std::ofstream(file, std::ios::trunc) << "kept";
    ASSERT_EQ(0, chown(file.c_str(), 65534, 4242));
    ASSERT_EQ(0, chmod(file.c_str(), 0664));
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
    held.BackupFile(S(file), 5, false);
    const std::vector<Kelu::stringEx> backups = held.__ListBackups(S(file));
    ASSERT_EQ(1u, backups.size());
    expectKept(std::string(backups[0].c_str()), cross ? "backup (across)" : "backup");
    std::ofstream(file, std::ios::trunc) << "live";
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    {
      std::unique_ptr<kelu_test::CrossDevices> devices(cross ? new kelu_test::CrossDevices
                                                             : nullptr);
      EXPECT_TRUE(held.RestoreFile(S(file))) << cross;
    }
    expectKept(file, cross ? "restored (across)" : "restored");
    EXPECT_EQ("kept", Text(file));
  }
  umask(mask);
}

}  // namespace
