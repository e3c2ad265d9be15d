// The wipe routine called in process, for what a run of the program does not
// show: paths that are gone or are directories by the time they are wiped,
// and the modes a wipe sets on the way.
#include "wipe.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/sanitizer.h"
#include "common/seam.h"
#include "file/posix_file.h"
#include "posix_tool.h"
#include "reason.h"
#include "tool/tool_seam.h"
#include "tool/tool_test_util.h"

namespace {

using kelu_test::ModeOf;
using kelu_test::ReadFile;
using kelu_test::ScopedSeam;
using kelu_test::ScratchTree;

std::vector<mode_t>* g_modes = nullptr;

int RecordingChmod(const char* path, mode_t mode) {
  g_modes->push_back(mode);
  return chmod(path, mode);
}

// How the renames of a test behave: a move that refuses to replace a name
// fails with noReplaceErr (0: it is made), a plain one with plainErr, and
// the move numbered failAt (from 1, 0: none) fails with EIO whatever it is.
int g_noReplaceErr = 0;
int g_plainErr = 0;
int g_failAt = 0;
int g_moves = 0;
std::vector<std::string>* g_plainMoves = nullptr;  // the targets of the plain renames made

int ScriptedRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  int err = (flags & RENAME_NOREPLACE) != 0 ? g_noReplaceErr : g_plainErr;
  if (++g_moves == g_failAt) err = EIO;
  if (err != 0) {
    errno = err;
    return -1;
  }
  if (flags == 0) {
    struct stat st;
    EXPECT_NE(fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW), 0) << "a plain rename replaced " << to;
    g_plainMoves->push_back(to);
  }
  return renameat2(fromDir, from, toDir, to, flags);
}

// A file system without renames that refuse to replace a name (EINVAL, or
// EOPNOTSUPP and ENOSYS as FUSE file systems answer), or a system whose
// container profile refuses such renames (EPERM), gets plain renames to
// names seen free, as many moves as elsewhere; when the name still cannot be
// moved (a plain rename not permitted either), the file is removed under the
// name it has but the wipe counts as failed, and says why.
TEST(WipeFile, ANameThatCannotBeObscuredFailsTheWipe) {
  struct Case {
    int noReplaceErr;
    int plainErr;
    int failAt;
    const char* reason;  // "" when wiped
    size_t plainMoves;
  };
  const char* const kWriteError =
      "failed obscure the file's name: an error occurred while writing to the file system";
  const Case cases[] = {
      {EINVAL, 0, 0, "", 4},
      {EOPNOTSUPP, 0, 0, "", 4},
      {ENOSYS, 0, 0, "", 4},
      {EOPNOTSUPP, EOPNOTSUPP, 0,
       "failed obscure the file's name: the file system cannot rename the file", 0},
      {EINVAL, EINVAL, 0, "failed obscure the file's name: the file system cannot rename the file",
       0},
      {EPERM, 0, 0, "", 4},
      {EPERM, EPERM, 0, "failed obscure the file's name: operation not permitted", 0},
      {0, 0, 2, kWriteError, 0},
      {EINVAL, 0, 3, kWriteError, 1},
  };
  const uint32_t passes = Kelu::g_randomPassNumber;
  Kelu::g_randomPassNumber = 2;
  for (const Case& c : cases) {
    ScratchTree dir;
    kelu_test::WriteFile(dir / "f", "content");
    g_noReplaceErr = c.noReplaceErr;
    g_plainErr = c.plainErr;
    g_failAt = c.failAt;
    g_moves = 0;
    std::vector<std::string> plainMoves;
    g_plainMoves = &plainMoves;
    Kelu::WipeResult result;
    {
      ScopedSeam<decltype(Kelu::GetToolPosixCalls().renameat2)> seam(
          Kelu::GetToolPosixCalls().renameat2, ScriptedRename);
      result = Kelu::WipeFile((dir / "f").c_str());
    }
    const std::string what = std::string(c.reason) + " / " + std::to_string(c.failAt);
    EXPECT_EQ(result.wiped, c.reason[0] == '\0') << what;
    EXPECT_EQ(std::string(result.reason.c_str()).substr(0, strlen(c.reason)), c.reason) << what;
    if (!result.wiped) {
      EXPECT_EQ(result.content, Kelu::WipeContent::kDestroyed) << what;
    }
    EXPECT_EQ(plainMoves.size(), c.plainMoves) << what;
    EXPECT_EQ(rmdir(dir.path().c_str()), 0) << what << ": a name was left in the directory";
    mkdir(dir.path().c_str(), 0700);
  }
  g_plainMoves = nullptr;
  Kelu::g_randomPassNumber = passes;
}

TEST(WipeFile, MissingPathsAndDirectoriesAreRefusedUntouched) {
  ScratchTree dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  kelu_test::WriteFile(dir / "sub/inside", "kept");
  for (const std::string& path : {dir / "absent", dir / "sub", dir / "sub/", std::string()}) {
    EXPECT_FALSE(Kelu::WipeFile(path.c_str()).wiped) << path;
  }
  EXPECT_EQ(ReadFile(dir / "sub/inside"), "kept");
}

int UnlinkBusy(int, const char*, int) {
  errno = EBUSY;
  return -1;
}

// A write refused as the kernel refuses one to an active swap file.
ssize_t WriteBusy(int, const void*, size_t) {
  errno = ETXTBSY;
  return -1;
}

// A write that changes the bytes it is given and fails all the same, as a
// FUSE file system may answer one (EPERM after the data reached the file).
ssize_t WriteThenRefuse(int fd, const void* buffer, size_t length) {
  if (write(fd, buffer, length) < 0) return -1;
  errno = EPERM;
  return -1;
}

// A write that takes one 4096-byte block once, then fails as on a full disk.
int g_writes = 0;
ssize_t WriteSomeThenFull(int fd, const void* buffer, size_t length) {
  if (g_writes++ == 0) return write(fd, buffer, std::min<size_t>(length, 4096));
  errno = ENOSPC;
  return -1;
}

// A failed wipe says why and how far the content got: a refusal before a
// write changed any byte (a lock, a first write refused) leaves it
// untouched, a write that took bytes leaves it partly overwritten, and so
// does a failed write that changed bytes all the same; a failure after the
// passes leaves it destroyed under a name that is still there.
TEST(WipeFile, AFailureCarriesItsReasonAndWhatBecameOfTheContent) {
  ScratchTree dir;
  const std::string path = dir / "f";
  const Kelu::WipeResult missing = Kelu::WipeFile(path.c_str());
  EXPECT_FALSE(missing.wiped);
  EXPECT_EQ(std::string(missing.reason.c_str()), "the file does not exist");
  EXPECT_EQ(missing.content, Kelu::WipeContent::kUntouched);

  kelu_test::WriteFile(path, "content");
  const int holder = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  const Kelu::WipeResult locked = Kelu::WipeFile(path.c_str());
  close(holder);
  EXPECT_FALSE(locked.wiped);
  EXPECT_EQ(std::string(locked.reason.c_str()), "the file is locked by another process");
  EXPECT_EQ(locked.content, Kelu::WipeContent::kUntouched);
  EXPECT_EQ(ReadFile(path), "content");

  // A first write refused leaves the content untouched, one that changed
  // bytes and failed all the same does not.
  struct Refusal {
    ssize_t (*write)(int, const void*, size_t);
    const char* reason;
    Kelu::WipeContent content;
  };
  const Refusal refusals[] = {
      {WriteBusy, "failed writing file: unexpect system error: Text file busy",
       Kelu::WipeContent::kUntouched},
      {WriteThenRefuse, "failed writing file: operation not permitted", Kelu::WipeContent::kPartly},
  };
  for (const Refusal& c : refusals) {
    kelu_test::WriteFile(path, "content");
    Kelu::WipeResult refused;
    {
      ScopedSeam<decltype(Kelu::GetFilePosixCalls().write)> seam(Kelu::GetFilePosixCalls().write,
                                                                 c.write);
      refused = Kelu::WipeFile(path.c_str());
    }
    EXPECT_FALSE(refused.wiped) << c.reason;
    EXPECT_EQ(std::string(refused.reason.c_str()), c.reason);
    EXPECT_EQ(refused.content, c.content) << c.reason;
    if (c.content == Kelu::WipeContent::kUntouched) {
      EXPECT_EQ(ReadFile(path), "content");
    } else {
      EXPECT_NE(ReadFile(path).substr(0, 7), "content");
    }
  }

  kelu_test::WriteFile(path, std::string(5000, 'c'));
  Kelu::WipeResult partly;
  g_writes = 0;
  {
    ScopedSeam<decltype(Kelu::GetFilePosixCalls().write)> seam(Kelu::GetFilePosixCalls().write,
                                                               WriteSomeThenFull);
    partly = Kelu::WipeFile(path.c_str());
  }
  EXPECT_FALSE(partly.wiped);
  EXPECT_EQ(std::string(partly.reason.c_str()).substr(0, 20), "failed writing file:");
  EXPECT_EQ(partly.content, Kelu::WipeContent::kPartly);
  EXPECT_NE(ReadFile(path), std::string(5000, 'c'));
  kelu_test::WriteFile(path, "content");

  Kelu::WipeResult busy;
  {
    ScopedSeam<decltype(Kelu::GetToolPosixCalls().unlinkat)> seam(
        Kelu::GetToolPosixCalls().unlinkat, UnlinkBusy);
    busy = Kelu::WipeFile(path.c_str());
  }
  EXPECT_FALSE(busy.wiped);
  EXPECT_EQ(std::string(busy.reason.c_str()), "failed remove the file: the file is in use");
  EXPECT_EQ(busy.content, Kelu::WipeContent::kDestroyed);
}

// A file system that lets the inode go with its last name (ntfs-3g through
// FUSE): once the name is removed, a status call or a mode change through
// the descriptor still open on the file fails with ENOENT. No link is left,
// so the file is wiped, also when its mode had to be widened.
bool g_removed = false;

int UnlinkNoted(int dirFd, const char* path, int flags) {
  const int rc = unlinkat(dirFd, path, flags);
  if (rc == 0) g_removed = true;
  return rc;
}

int FStatGoneAfterRemoval(int fd, struct stat* st) {
  if (!g_removed) return fstat(fd, st);
  errno = ENOENT;
  return -1;
}

int ChmodGoneAfterRemoval(const char* path, mode_t mode) {
  if (!g_removed) return chmod(path, mode);
  errno = ENOENT;
  return -1;
}

TEST(WipeFile, AFileWhoseInodeGoesWithItsLastNameIsWiped) {
  ScratchTree dir;
  const std::string path = dir / "f";
  Kelu::ToolPosixCalls& calls = Kelu::GetToolPosixCalls();
  kelu_test::RealToolCalls();
  ScopedSeam<decltype(calls.unlinkat)> unlinks(calls.unlinkat, UnlinkNoted);
  ScopedSeam<decltype(calls.fstat)> stats(calls.fstat, FStatGoneAfterRemoval);
  ScopedSeam<decltype(calls.chmod)> modes(calls.chmod, ChmodGoneAfterRemoval);
  ScopedSeam<decltype(calls.openat)> caller(calls.openat, kelu_test::OpenAtAsCaller);
  kelu_test::EmulatedWriteBit() = S_IWUSR;
  for (const mode_t mode : {0444, 0400, 0000, 0644}) {
    SCOPED_TRACE(mode);
    g_removed = false;
    kelu_test::WriteFile(path, "content");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    const Kelu::WipeResult result = Kelu::WipeFile(path.c_str());
    EXPECT_TRUE(result.wiped) << result.reason.c_str();
    EXPECT_FALSE(kelu_test::Exists(path));
  }
  kelu_test::EmulatedWriteBit() = 0;
}

// The answer of WipeFile(path) in a child process that may hold at most
// maxOpenFiles descriptors: "wiped content ends-the-run reason", or "" when
// the child did not end normally.
std::string WipeWithDescriptors(const std::string& path, int maxOpenFiles) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 1);
    close_range(3, ~0U, 0);
    const struct rlimit limit = {static_cast<rlim_t>(maxOpenFiles),
                                 static_cast<rlim_t>(maxOpenFiles)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    const Kelu::WipeResult result = Kelu::WipeFile(path.c_str());
    const std::string text = std::to_string(result.wiped) + " " +
                             std::to_string(static_cast<int>(result.content)) + " " +
                             std::to_string(result.ending != nullptr) + " " +
                             result.reason.c_str();
    if (write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(124);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char block[512];
  ssize_t n;
  while ((n = read(fds[0], block, sizeof(block))) > 0) out.append(block, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

// A random source that fails once the file is open (no descriptor left for
// it) gives the file an answer like any failure, the reason and what became
// of the content, and says that the run ends there.
TEST(WipeFile, AFailedRandomSourceGivesTheFileItsReasonAndEndsTheRun) {
#ifdef KELU_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime takes descriptors of its own for its checks";
#endif
  ScratchTree dir;
  const std::string path = dir / "f";
  const std::string untouched =
      "0 " + std::to_string(static_cast<int>(Kelu::WipeContent::kUntouched)) + " 1 ";
  int ended = 0;
  for (int limit = 4; limit <= 10; ++limit) {
    SCOPED_TRACE(limit);
    kelu_test::WriteFile(path, "content");
    const std::string answer = WipeWithDescriptors(path, limit);
    ASSERT_NE(answer, "") << "the child ended without an answer";
    if (answer.compare(0, untouched.size(), untouched) == 0) {
      ++ended;
      EXPECT_EQ(answer, untouched + "error create auto seeded random generator");
      EXPECT_EQ(ReadFile(path), "content");
    } else if (answer.compare(0, 2, "1 ") == 0) {
      break;  // enough descriptors for the whole wipe
    } else {
      EXPECT_EQ(answer.compare(3, 3, " 0 "), 0) << answer;  // a failure the run goes on after
    }
  }
  EXPECT_GT(ended, 0) << "no limit failed the random source";
}

TEST(FailureReason, TakesWhatFailedAndTheSystemPhrase) {
  struct Case {
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
      {"CSysFile::Open - failed open specified file\n  file path  = /x\n  error code = 13\n"
       "  error desc = permission denied",
       "failed open specified file: permission denied"},
      {"WipeFile - the file is locked by another process, left untouched\n  file path  = /x\n"
       "  error code = 11\n  error desc = another process holds a lock on the file",
       "the file is locked by another process"},
      {"WipeFile - not a regular file, left untouched\n  file path = /x\n  file type = fifo",
       "not a regular file"},
      {"WipeFile - failed clear\n  file path = /x\n@ CSysFile::Write - failed writing file\n"
       "  error code = 28\n  error desc = no space left on device",
       "failed clear: failed writing file: no space left on device"},
      {"CDir::Open - error open dir, not exist\n  dir to open = /x/\n",
       "error open dir, not exist"},
      {"WipeFile - the name now names another file, nothing more moved or removed\n  file path = "
       "/x",
       "the name now names another file, nothing more moved or removed"},
      {"a headline alone", "a headline alone"},
      // A number the message's own table lacks: the phrase every step can meet.
      {"WipeFile - failed rename the file\n  file path  = /x\n  error code = 28\n"
       "  error desc = unexpect system error: No space left on device",
       "failed rename the file: no space left on the device"},
      {"CDir::Open - failed open dir\n  dir to open = /x/\n  error code  = 24\n"
       "  error desc  = unexpect system error: Too many open files",
       "failed open dir: too many open files"},
      {"W - failed x\n  error code = 4095\n  error desc = unexpect system error: Unknown",
       "failed x: unexpect system error: Unknown"},
      {"W - failed \x1b[2J odd\n  error desc = bad\tphrase", "failed \\033[2J odd: bad\\tphrase"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(Kelu::FailureReason(c.message).c_str()), c.reason) << c.message;
  }
  const std::string longWhat = "W - failed " + std::string(400, 'x');
  const std::string cut = Kelu::FailureReason(longWhat.c_str()).c_str();
  EXPECT_EQ(cut.size(), Kelu::kMaxReason + 3);
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
}

// The mode is widened only for a file that cannot be opened for writing as
// it stands, and then by owner write alone: a caller who may write the file
// as it is (root, another user through the other-write bit, an owner with
// owner write) leaves its mode alone; a widened mode is put back when the
// wipe is refused.
TEST(WipeFile, OwnerWriteIsAddedOnlyWhenTheFileCannotBeWrittenAsItStands) {
  ScratchTree dir;
  const std::string path = dir / "f";
  std::vector<mode_t> modes;
  g_modes = &modes;
  kelu_test::RealToolCalls();
  ScopedSeam<decltype(Kelu::GetToolPosixCalls().chmod)> seam(Kelu::GetToolPosixCalls().chmod,
                                                             RecordingChmod);
  ScopedSeam<decltype(Kelu::GetToolPosixCalls().openat)> caller(Kelu::GetToolPosixCalls().openat,
                                                                kelu_test::OpenAtAsCaller);
  const uint32_t passes = Kelu::g_randomPassNumber;
  Kelu::g_randomPassNumber = 0;
  struct Case {
    mode_t mode;
    mode_t writeBit;  // the emulated caller's (0: root)
    bool locked;
    std::vector<mode_t> expected;
  };
  const Case cases[] = {
      {0444, S_IWUSR, false, {0644}},
      {0404, S_IWUSR, false, {0604}},
      {0000, S_IWUSR, false, {0200}},
      {0640, S_IWUSR, false, {}},
      {0444, S_IWUSR, true, {0644, 0444}},
      {0555, S_IWUSR, true, {0755, 0555}},
      {0600, S_IWUSR, true, {}},
      {0466, S_IWOTH, false, {}},
      {0446, S_IWOTH, true, {}},
      {0444, 0, false, {}},
      {0000, 0, false, {}},
      {0444, 0, true, {}},
  };
  for (const Case& c : cases) {
    modes.clear();
    kelu_test::WriteFile(path, "content");
    chmod(path.c_str(), c.mode);
    kelu_test::EmulatedWriteBit() = c.writeBit;
    const int holder = open(path.c_str(), O_RDONLY);
    if (c.locked) flock(holder, LOCK_SH);
    EXPECT_EQ(Kelu::WipeFile(path.c_str()).wiped, !c.locked);
    close(holder);
    kelu_test::EmulatedWriteBit() = 0;
    EXPECT_EQ(modes, c.expected) << std::oct << c.mode << " " << c.writeBit;
    if (c.locked) {
      EXPECT_EQ(ModeOf(path), c.mode);
      EXPECT_EQ(ReadFile(path), "content");
      unlink(path.c_str());
    }
  }
  Kelu::g_randomPassNumber = passes;
  g_modes = nullptr;
}

// The block sizes a file system reports, and the largest write of the wipe.
unsigned long g_fragmentSize = 0;
unsigned long g_blockSize = 0;
size_t g_largestWrite = 0;

int ReportedTopology(int fd, struct statvfs* st) {
  const int rc = fstatvfs(fd, st);
  st->f_frsize = g_fragmentSize;
  st->f_bsize = g_blockSize;
  return rc;
}

// A file system that holds a probe's first byte inside the file's own
// record: the cluster is the block it reports.
int FallocateNothing(int, int, off_t, off_t) { return 0; }

ssize_t MeasuredWrite(int fd, const void* buffer, size_t length) {
  g_largestWrite = std::max(g_largestWrite, length);
  return write(fd, buffer, length);
}

TEST(WipeFile, BlockSizesOfNoUseFallBackTo4096) {
  // A 10000-byte file goes out in one write of three 4096-byte blocks, or of
  // twenty 512-byte ones.
  struct Case {
    unsigned long fragment;
    unsigned long block;
    size_t write;
  };
  const Case cases[] = {
      {0, 4096, 12288},           {4096, 0, 12288},       {0, 0, 12288},
      {512, 1UL << 32, 12288},    {512, (1UL << 32) + 512, 12288},
      {(1UL << 32) + 512, 512, 10240}, {512, 1UL << 40, 12288}, {512, 512, 10240},
  };
  ScratchTree dir;
  const uint32_t passes = Kelu::g_randomPassNumber;
  Kelu::g_randomPassNumber = 0;
  for (const Case& c : cases) {
    kelu_test::WriteFile(dir / "f", std::string(10000, 'x'));
    g_fragmentSize = c.fragment;
    g_blockSize = c.block;
    g_largestWrite = 0;
    {
      ScopedSeam<decltype(Kelu::GetToolPosixCalls().fstatvfs)> topology(
          Kelu::GetToolPosixCalls().fstatvfs, ReportedTopology);
      ScopedSeam<decltype(Kelu::GetToolPosixCalls().fallocate)> cluster(
          Kelu::GetToolPosixCalls().fallocate, FallocateNothing);
      ScopedSeam<decltype(Kelu::GetFilePosixCalls().write)> writes(Kelu::GetFilePosixCalls().write,
                                                                    MeasuredWrite);
      EXPECT_TRUE(Kelu::WipeFile((dir / "f").c_str()).wiped) << c.fragment << " " << c.block;
    }
    EXPECT_EQ(g_largestWrite, c.write) << c.fragment << " " << c.block;
    EXPECT_FALSE(kelu_test::Exists(dir / "f"));
  }
  Kelu::g_randomPassNumber = passes;
}

}  // namespace
