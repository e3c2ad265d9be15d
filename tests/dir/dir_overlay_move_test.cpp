// Moves of a tree of an overlay's lower layer, in an overlay mounted as
// containers mount it (its writable layer a small tmpfs of its own, no
// redirect_dir): the rename of the tree fails with EXDEV although both sides
// show one device, and the move copies. Whatever stops it (the writable
// layer full, a mount inside the tree, a kill at any moment), no file is
// ever lost, and a move killed and made again ends with every file under
// its destination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/overlay.h"
#include "common/seam.h"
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
