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
