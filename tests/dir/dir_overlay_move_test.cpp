// Moves of a tree of an overlay's lower layer, in an overlay mounted as
// containers mount it (its writable layer a small tmpfs of its own, no
// redirect_dir): the rename of the tree fails with EXDEV although both sides
// show one device, and the move copies. Whatever stops it (the writable
// layer full, a mount inside the tree, a kill at any moment), no file is
// ever lost, and a move killed and made again ends with every file under
// its destination.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/overlay.h"
#include "common/seam.h"
#include "common/seccomp.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace {

using Kelu::CDir;
using kelu_test::CatchDirExp;
using kelu_test::Exists;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

// The lower layer's tree: three directories of four files of 64 KiB each,
// each file's bytes its own, and an empty directory "b/vol" where a volume
// may be bound.
const char* const kDirs[] = {"a", "b", "c"};
constexpr int kFilesPerDir = 4;
constexpr size_t kFileBytes = 64 << 10;

std::vector<std::string> FileNames() {
  std::vector<std::string> names;
  for (const char* d : kDirs) {
    for (int f = 0; f < kFilesPerDir; ++f)
      names.push_back(std::string(d) + "/f" + std::to_string(f));
  }
  return names;
}

std::string Content(const std::string& name) {
  std::string text(kFileBytes, '.');
  for (size_t i = 0; i < text.size(); i += name.size() + 1) text.replace(i, name.size(), name);
  return text.substr(0, kFileBytes);
}

bool FillTree(const std::string& top) {
  if (mkdir(top.c_str(), 0755) != 0) return false;
  for (const char* d : kDirs) {
    if (mkdir((top + "/" + d).c_str(), 0755) != 0) return false;
  }
  if (mkdir((top + "/b/vol").c_str(), 0755) != 0) return false;
  for (const std::string& name : FileNames()) {
    if (!WriteText(top + "/" + name, Content(name))) return false;
  }
  return true;
}

// The files of the tree that top lacks or holds changed, on standard error;
// how many.
int Missing(const std::string& top) {
  int missing = 0;
  for (const std::string& name : FileNames()) {
    if (ReadText(top + "/" + name) != Content(name)) {
      fprintf(stderr, "%s/%s is missing or changed\n", top.c_str(), name.c_str());
      ++missing;
    }
  }
  return missing;
}

// Counts the directory component's calls that look at or change a tree;
// at call g_killAt (from 1) the process is killed before it is made.
long g_calls = 0;
long g_killAt = 0;
void Count() {
  if (++g_calls == g_killAt) raise(SIGKILL);
}
int CountedOpenAt(int dirFd, const char* name, int flags, mode_t mode) {
  Count();
  return ::openat(dirFd, name, flags, mode);
}
int CountedMkdirAt(int dirFd, const char* name, mode_t mode) {
  Count();
  return ::mkdirat(dirFd, name, mode);
}
int CountedRenameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  Count();
  return ::renameat2(fromDir, from, toDir, to, flags);
}
int CountedUnlinkAt(int dirFd, const char* name, int flags) {
  Count();
  return ::unlinkat(dirFd, name, flags);
}
int CountedLinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) {
  Count();
  return ::linkat(fromDir, from, toDir, to, flags);
}

struct CountedCalls {
  Kelu::DirPosixCalls& calls = Kelu::GetDirPosixCalls();
  ScopedSeam<int (*)(int, const char*, int, mode_t)> openat{calls.openat, CountedOpenAt};
  ScopedSeam<int (*)(int, const char*, mode_t)> mkdirat{calls.mkdirat, CountedMkdirAt};
  ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> renameat2{calls.renameat2,
                                                                              CountedRenameAt2};
  ScopedSeam<int (*)(int, const char*, int)> unlinkat{calls.unlinkat, CountedUnlinkAt};
  ScopedSeam<int (*)(int, const char*, int, const char*, int)> linkat{calls.linkat, CountedLinkAt};
};

// What stops the first move.
enum class Stop { kFull, kVolume, kKill };

// Each row on an overlay of its own whose lower layer holds the tree "t"
// (and its twin "u", which a kill row moves first to count the calls of a
// whole move). A full writable layer and a volume bound inside the tree
// refuse the move with the tree whole at its source and nothing at the
// destination; a move killed at the given share of its calls and made again
// ends with every file under the destination (a retry that reports success
// leaves no source behind). The kills land anywhere from the copy to the
// removal of the source.
TEST(DirOverlayMove, NoStopOfATreeMoveOutOfTheLowerLayerLosesAFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting takes root";
  const struct {
    const char* what;
    Stop stop;
    size_t upperBytes;
    double killAt;  // share of a whole move's calls
  } kCases[] = {
      {"the writable layer fills midway", Stop::kFull, 320 << 10, 0},
      {"a volume is bound inside the tree", Stop::kVolume, 4 << 20, 0},
      {"killed a fifth of the way and moved again", Stop::kKill, 4 << 20, 0.2},
      {"killed half way and moved again", Stop::kKill, 4 << 20, 0.5},
      {"killed four fifths of the way and moved again", Stop::kKill, 4 << 20, 0.8},
      {"killed at the last call and moved again", Stop::kKill, 4 << 20, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const int status = kelu_test::RunOnOverlay(
        scratch.path(),
        [&](const std::string& lower) {
          return FillTree(lower + "/t") && (c.stop != Stop::kKill || FillTree(lower + "/u")) &&
                 mkdir((lower + "/volume").c_str(), 0755) == 0 &&
                 WriteText(lower + "/volume/kept", "kept");
        },
        [&](const kelu_test::OverlayDirs& dirs) {
          const std::string t = dirs.merged + "/t";
          const std::string to = dirs.merged + "/moved";
          if (c.stop == Stop::kVolume &&
              mount((dirs.merged + "/volume").c_str(), (t + "/b/vol").c_str(), nullptr, MS_BIND,
                    nullptr) != 0) {
            return 2;
          }
          if (c.stop != Stop::kKill) {
            const Thrown e = CatchDirExp([&] { CDir::TransferDir(S(t), S(to), true); });
            if (e.code != 11) {
              fprintf(stderr, "the move was not refused: %d %s\n", e.code, e.message.c_str());
              return 3;
            }
            if (Missing(t) != 0) return 4;
            // Nothing made is left beside the source, no copy either.
            if (kelu_test::EntryNames(dirs.merged) != std::vector<std::string>({"t", "volume"})) {
              return 5;
            }
            return ReadText(dirs.merged + "/volume/kept") == "kept" ? 0 : 6;
          }
          // Both trees older than the clock's tick, so that the moves make
          // the same calls: a move of what was written within it makes calls
          // of its own to compare the files with their copies.
          const struct timespec tick = {0, 30000000};
          nanosleep(&tick, nullptr);
          long total;
          {
            const CountedCalls counted;
            g_calls = 0;
            g_killAt = 0;
            CDir::TransferDir(S(dirs.merged + "/u"), S(dirs.merged + "/u2"), true);
            total = g_calls;
          }
          if (Missing(dirs.merged + "/u2") != 0) return 7;
          g_killAt = std::max(1L, static_cast<long>(c.killAt * static_cast<double>(total)));
          const int killed = kelu_test::RunInForkedChild([&] {
            const CountedCalls counted;
            g_calls = 0;
            CDir::TransferDir(S(t), S(to), true);
            return 1;
          });
          if (killed != 128 + SIGKILL) {
            fprintf(stderr, "not killed at call %ld of %ld: %d\n", g_killAt, total, killed);
            return 8;
          }
          const Thrown again = CatchDirExp([&] { CDir::TransferDir(S(t), S(to), true); });
          if (Missing(to) != 0) {
            fprintf(stderr, "killed at call %ld of %ld, moved again: %s\n", g_killAt, total,
                    again.message.c_str());
            return 9;
          }
          return again.code == -1 && Exists(t) ? 10 : 0;
        },
        20, c.upperBytes);
    if (status == kelu_test::kNoOverlay) GTEST_SKIP() << "no overlay can be mounted here";
    EXPECT_EQ(0, status);
  }
}

// Another process at work in the tree as the copy takes the destination
// name, just before the source goes: it grows a copied file (copied up to
// the writable layer) and adds one. Both stay under the source name with
// their directories, the move fails naming them, and the destination holds
// every file as copied.
struct WriteBeforeRemoval {
  static std::string top;
  static bool armed;
  static int RenameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    const int rc = ::renameat2(fromDir, from, toDir, to, flags);
    if (rc == 0 && armed && strcmp(to, "moved") == 0) {
      armed = false;
      const int fd = open((top + "/a/f0").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0 || write(fd, "+", 1) != 1 || !WriteText(top + "/b/new", "new")) abort();
      close(fd);
    }
    return rc;
  }
};
std::string WriteBeforeRemoval::top;
bool WriteBeforeRemoval::armed;

TEST(DirOverlayMove, WhatChangedOrCameInDuringTheMoveStaysAtTheSource) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting takes root";
  TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const int status = kelu_test::RunOnOverlay(
      scratch.path(), [&](const std::string& lower) { return FillTree(lower + "/t"); },
      [&](const kelu_test::OverlayDirs& dirs) {
        const std::string t = dirs.merged + "/t";
        const std::string to = dirs.merged + "/moved";
        WriteBeforeRemoval::top = t;
        WriteBeforeRemoval::armed = true;
        Thrown e;
        {
          ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> seam(
              Kelu::GetDirPosixCalls().renameat2, WriteBeforeRemoval::RenameAt2);
          e = CatchDirExp([&] { CDir::TransferDir(S(t), S(to), true); });
        }
        if (WriteBeforeRemoval::armed) return 2;
        if (e.code != 11 || e.message.find(t + "/a/f0") == std::string::npos ||
            e.message.find(t + "/b/new") == std::string::npos) {
          fprintf(stderr, "%d %s\n", e.code, e.message.c_str());
          return 3;
        }
        if (Missing(to) != 0) return 4;
        if (kelu_test::TreeListing(t) != std::vector<std::string>({"a d", "a/f0 f", "b d", "b/new f"})) {
          for (const std::string& n : kelu_test::TreeListing(t)) fprintf(stderr, "%s\n", n.c_str());
          return 5;
        }
        return ReadText(t + "/a/f0") == Content("a/f0") + "+" ? 0 : 6;
      },
      20, 4 << 20);
  if (status == kelu_test::kNoOverlay) GTEST_SKIP() << "no overlay can be mounted here";
  EXPECT_EQ(0, status);
}

// Another process begins to write to a large file of the lower layer as
// the copy of the tree takes the destination name, just before the source
// goes: its open copies the file up, which keeps the file's inode, size and
// times while it runs. The file stays at the source, the move fails naming
// it, and what the writer writes once the move has ended lands there; the
// destination holds every file as copied.
// Up to 16 bytes of path from offset on.
std::string TextAt(const std::string& path, size_t offset) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[16];
  const ssize_t n = fd < 0 ? -1 : pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  return n < 0 ? std::string("<missing>") : std::string(buf, static_cast<size_t>(n));
}

// A file of bytes bytes: "big" and then "b"s, every block written.
bool FillBig(const std::string& path, size_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  std::string block(1 << 20, 'b');
  block.replace(0, 3, "big");
  bool ok = fd >= 0;
  for (size_t at = 0; ok && at < bytes; at += block.size()) {
    ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    block[0] = block[1] = block[2] = 'b';
  }
  if (fd >= 0) close(fd);
  return ok;
}

struct WriterBeforeRemoval {
  static std::string file;
  static pid_t writer;
  static int go;  // written to once the move has ended: the writer writes
  static int RenameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    const int rc = ::renameat2(fromDir, from, toDir, to, flags);
    if (rc != 0 || writer != 0 || strcmp(to, "moved") != 0) return rc;
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) abort();
    writer = fork();
    if (writer < 0) abort();
    if (writer == 0) {
      close(gate[1]);
      const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      char c;
      _exit(fd >= 0 && read(gate[0], &c, 1) == 1 && write(fd, "+", 1) == 1 ? 0 : 1);
    }
    close(gate[0]);
    go = gate[1];
    if (!WaitForWriter()) abort();
    return rc;
  }
  // Until the writer holds the file open for writing (copying it up, or
  // done): the system then refuses a read lease on it.
  static bool WaitForWriter() {
    for (int i = 0; i < 20000; ++i) {
      const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
      fcntl(fd, F_SETSIG, SIGURG);
      const bool writing = fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN;
      close(fd);
      if (writing) return true;
      usleep(1000);
    }
    return false;
  }
};
std::string WriterBeforeRemoval::file;
pid_t WriterBeforeRemoval::writer;
int WriterBeforeRemoval::go;

TEST(DirOverlayMove, AWriteBegunOnALowerFileJustBeforeTheRemovalIsNeverLost) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting takes root";
  TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  // Large enough for its copy-up to take a while.
  const size_t bigBytes = 32 << 20;
  const int status = kelu_test::RunOnOverlay(
      scratch.path(),
      [&](const std::string& lower) {
        return FillTree(lower + "/t") && FillBig(lower + "/t/c/big", bigBytes);
      },
      [&](const kelu_test::OverlayDirs& dirs) {
        const std::string t = dirs.merged + "/t";
        const std::string to = dirs.merged + "/moved";
        WriterBeforeRemoval::file = t + "/c/big";
        WriterBeforeRemoval::writer = 0;
        Thrown e;
        {
          ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> seam(
              Kelu::GetDirPosixCalls().renameat2, WriterBeforeRemoval::RenameAt2);
          e = CatchDirExp([&] { CDir::TransferDir(S(t), S(to), true); });
        }
        if (WriterBeforeRemoval::writer <= 0) return 2;
        if (write(WriterBeforeRemoval::go, "x", 1) != 1) return 3;
        close(WriterBeforeRemoval::go);
        if (kelu_test::WaitBounded(WriterBeforeRemoval::writer, WriterBeforeRemoval::writer, 20) !=
            0) {
          return 4;
        }
        // Open for writing, or (its copy-up done by then) changed.
        if (e.code != 11 || (e.message + "\n").find("= " + t + "/c/big\n") == std::string::npos) {
          fprintf(stderr, "%d %s\n", e.code, e.message.c_str());
          return 5;
        }
        if (TextAt(t + "/c/big", bigBytes - 1) != "b+" ||
            TextAt(t + "/c/big", 0).compare(0, 3, "big") != 0) {
          return 6;
        }
        if (Missing(to) != 0 || TextAt(to + "/c/big", bigBytes - 1) != "b" ||
            TextAt(to + "/c/big", 0).compare(0, 3, "big") != 0) {
          return 7;
        }
        if (kelu_test::TreeListing(t) != std::vector<std::string>({"c d", "c/big f"})) {
          for (const std::string& n : kelu_test::TreeListing(t)) fprintf(stderr, "%s\n", n.c_str());
          return 8;
        }
        return 0;
      },
      60, 256 << 20);
  if (status == kelu_test::kNoOverlay) GTEST_SKIP() << "no overlay can be mounted here";
  EXPECT_EQ(0, status);
}

// Where nothing can tell whether a file of the overlay is open for writing
// (a profile refuses the lease the move asks for; the only thread of the
// process catches every signal a lease's break could be dropped as, so
// that no lease may be taken), every file stays at the source, the move
// fails naming them and saying why, and the destination holds the whole
// tree; the directories that hold nothing go.
void OnAnySignal(int) {}

TEST(DirOverlayMove, WhereNothingTellsWhetherAFileIsOpenForWritingItStays) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting takes root";
  for (const int err : {EPERM, ENOSYS, 0}) {
    SCOPED_TRACE(err != 0 ? strerror(err) : "every droppable signal caught");
    TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const int status = kelu_test::RunOnOverlay(
        scratch.path(), [&](const std::string& lower) { return FillTree(lower + "/t"); },
        [&](const kelu_test::OverlayDirs& dirs) {
          const std::string t = dirs.merged + "/t";
          const std::string to = dirs.merged + "/moved";
          if (err == 0) {
            for (const int sig : {SIGURG, SIGWINCH, SIGPIPE, SIGCHLD, SIGXFSZ, SIGXCPU}) {
              signal(sig, OnAnySignal);
            }
          } else if (!kelu_test::InstallRefusals({},
                                                 {{SYS_fcntl, 1, 0xffffffffu, F_SETLEASE, err}})) {
            return kelu_test::kNoOverlay;
          }
          const Thrown e = CatchDirExp([&] { CDir::TransferDir(S(t), S(to), true); });
          if (e.code != 11 ||
              e.message.find("could not tell whether another process has it open for writing") ==
                  std::string::npos) {
            fprintf(stderr, "%d %s\n", e.code, e.message.c_str());
            return 2;
          }
          for (const std::string& name : FileNames()) {
            if ((e.message + "\n").find("= " + t + "/" + name + "\n") == std::string::npos) {
              fprintf(stderr, "%s unnamed: %s\n", name.c_str(), e.message.c_str());
              return 3;
            }
          }
          if (Missing(t) != 0 || Missing(to) != 0) return 4;
          return Exists(t + "/b/vol") ? 5 : 0;
        },
        20, 4 << 20);
    if (status == kelu_test::kNoOverlay) GTEST_SKIP() << "no overlay or seccomp filter here";
    EXPECT_EQ(0, status);
  }
}

// A tree of the lower layer that holds a FIFO, a socket file, a device and a
// file another open holds under an exclusive flock moves whole, as a rename
// would move it: each special file is made at the destination with its
// owner, mode and times, the locked file is copied, and the source goes.
TEST(DirOverlayMove, SpecialFilesAndALockedFileMoveOutOfTheLowerLayer) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting takes root";
  TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const int status = kelu_test::RunOnOverlay(
      scratch.path(),
      [&](const std::string& lower) {
        return FillTree(lower + "/t") && WriteText(lower + "/t/c/locked", "locked") &&
               kelu_test::MakeSpecialEntries(lower + "/t/c");
      },
      [&](const kelu_test::OverlayDirs& dirs) {
        const std::string t = dirs.merged + "/t";
        const std::string to = dirs.merged + "/moved";
        const kelu_test::ExclusiveFlock lock(t + "/c/locked");
        if (!lock.held()) return 2;
        const Thrown e = CatchDirExp([&] { CDir::TransferDir(S(t), S(to), true); });
        if (e.code != -1) {
          fprintf(stderr, "the move failed: %s\n", e.message.c_str());
          return 3;
        }
        if (Missing(to) != 0 || Exists(t)) return 4;
        if (ReadText(to + "/c/locked") != "locked") return 5;
        const std::string differs = kelu_test::SpecialEntriesDiffer(to + "/c");
        if (!differs.empty()) {
          fprintf(stderr, "%s\n", differs.c_str());
          return 6;
        }
        return 0;
      },
      20, 4 << 20);
  if (status == kelu_test::kNoOverlay) GTEST_SKIP() << "no overlay can be mounted here";
  EXPECT_EQ(0, status);
}

}  // namespace
