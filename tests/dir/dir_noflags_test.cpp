// File systems whose renames take no flags (FUSE servers answer
// RENAME_NOREPLACE with EINVAL) and that have no hard links (exFAT): copies,
// moves, backups and restores to new names work there as cp and mv work.
// Once through a seam that gives an ordinary file system those answers,
// once on an exFAT image mounted through FUSE.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/seam.h"
#include "common/seccomp.h"
#include "dir/dir.h"
#include "dir/freerename.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "tool/image_mount.h"

namespace {

using Kelu::CDir;
using kelu_test::CatchDirExp;
using kelu_test::EntryNames;
using kelu_test::Exists;
using kelu_test::IsLink;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

// Where a row works: here on the file system under test, other on another
// one (empty where there is none).
struct Places {
  std::string here;
  std::string other;
};

struct Row {
  const char* what;
  bool crosses;  // needs the other file system
  // Sets up below the row's own directories, runs the operation (its
  // failure comes back) and checks what it left.
  std::function<Thrown(const std::string& here, const std::string& other)> run;
};

const Row kRows[] = {
    {"DuplicateFile to a new name", false,
     [](const std::string& here, const std::string&) {
       EXPECT_TRUE(WriteText(here + "/a", "content"));
       const Thrown t = CatchDirExp(
           [&] { CDir::DuplicateFile(S(here + "/a"), S(here + "/b"), false, false); });
       EXPECT_EQ("content", ReadText(here + "/b"));
       EXPECT_EQ("content", ReadText(here + "/a"));
       return t;
     }},
    {"TransferFile to a new name", false,
     [](const std::string& here, const std::string&) {
       EXPECT_TRUE(WriteText(here + "/a", "content"));
       const Thrown t = CatchDirExp(
           [&] { CDir::TransferFile(S(here + "/a"), S(here + "/b"), false, false, false); });
       EXPECT_EQ("content", ReadText(here + "/b"));
       EXPECT_FALSE(Exists(here + "/a"));
       return t;
     }},
    {"TransferFile to a new name from another file system", true,
     [](const std::string& here, const std::string& other) {
       EXPECT_TRUE(WriteText(other + "/a", "content"));
       const Thrown t = CatchDirExp(
           [&] { CDir::TransferFile(S(other + "/a"), S(here + "/b"), false, false, true); });
       EXPECT_EQ("content", ReadText(here + "/b"));
       EXPECT_FALSE(Exists(other + "/a"));
       EXPECT_EQ(std::vector<std::string>({"b"}), EntryNames(here));
       return t;
     }},
    {"BackupFile", false,
     [](const std::string& here, const std::string&) {
       EXPECT_TRUE(WriteText(here + "/a.txt", "content"));
       EXPECT_EQ(0, mkdir((here + "/bak").c_str(), 0700));
       CDir held;
       held.Open(S(here + "/bak"), false, false);
       const Thrown t = CatchDirExp([&] { held.BackupFile(S(here + "/a.txt"), 2, false); });
       const std::vector<std::string> names = EntryNames(here + "/bak");
       EXPECT_EQ(1u, names.size());
       if (!names.empty()) {
         EXPECT_EQ(0u, names[0].find("a@"));
         EXPECT_EQ("content", ReadText(here + "/bak/" + names[0]));
       }
       return t;
     }},
    {"RestoreFile", false,
     [](const std::string& here, const std::string&) {
       EXPECT_TRUE(WriteText(here + "/a.txt", "old"));
       EXPECT_EQ(0, mkdir((here + "/bak").c_str(), 0700));
       EXPECT_TRUE(WriteText(here + "/bak/a@20200101_000000.txt", "backup"));
       CDir held;
       held.Open(S(here + "/bak"), false, false);
       bool restored = false;
       const Thrown t = CatchDirExp([&] { restored = held.RestoreFile(S(here + "/a.txt")); });
       EXPECT_TRUE(restored);
       EXPECT_EQ("backup", ReadText(here + "/a.txt"));
       EXPECT_EQ(std::vector<std::string>(), EntryNames(here + "/bak"));
       return t;
     }},
    {"TransferDir onto it from another file system", true,
     [](const std::string& here, const std::string& other) {
       const std::string from = other + "/t";
       EXPECT_EQ(0, mkdir(from.c_str(), 0755));
       EXPECT_EQ(0, mkdir((from + "/s").c_str(), 0755));
       EXPECT_TRUE(WriteText(from + "/f", "f"));
       EXPECT_TRUE(WriteText(from + "/s/g", "g"));
       // A second name of f: made a copy of its own where no link can be.
       EXPECT_EQ(0, link((from + "/f").c_str(), (from + "/s/h").c_str()));
       const Thrown t =
           CatchDirExp([&] { CDir::TransferDir(S(from), S(here + "/t"), true); });
       EXPECT_EQ("f", ReadText(here + "/t/f"));
       EXPECT_EQ("g", ReadText(here + "/t/s/g"));
       EXPECT_EQ("f", ReadText(here + "/t/s/h"));
       EXPECT_FALSE(Exists(from));
       EXPECT_EQ(std::vector<std::string>({"t"}), EntryNames(here));
       return t;
     }},
    {"TransferDir on it", false,
     [](const std::string& here, const std::string&) {
       EXPECT_EQ(0, mkdir((here + "/t").c_str(), 0755));
       EXPECT_TRUE(WriteText(here + "/t/f", "f"));
       const Thrown t =
           CatchDirExp([&] { CDir::TransferDir(S(here + "/t"), S(here + "/u"), false); });
       EXPECT_EQ("f", ReadText(here + "/u/f"));
       EXPECT_EQ(std::vector<std::string>({"u"}), EntryNames(here));
       return t;
     }},
    {"TransferDir of a link to a directory on it", false,
     [](const std::string& here, const std::string&) {
       EXPECT_EQ(0, mkdir((here + "/d").c_str(), 0755));
       // A file system without symbolic links has nothing to move here.
       if (symlink("d", (here + "/l").c_str()) != 0) return Thrown();
       const Thrown t =
           CatchDirExp([&] { CDir::TransferDir(S(here + "/l"), S(here + "/m"), false); });
       EXPECT_TRUE(IsLink(here + "/m"));
       EXPECT_EQ(std::vector<std::string>({"d", "m"}), EntryNames(here));
       return t;
     }},
};

// Runs every row in a directory of its own below places.here (and
// places.other), each of which it leaves empty again.
void RunRows(const Places& places) {
  int n = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    if (row.crosses && places.other.empty()) continue;
    const std::string tag = "/r" + std::to_string(n++);
    const std::string here = places.here + tag;
    const std::string other = row.crosses ? places.other + tag : std::string();
    ASSERT_EQ(0, mkdir(here.c_str(), 0755));
    if (!other.empty()) {
      ASSERT_EQ(0, mkdir(other.c_str(), 0755));
    }
    const Thrown t = row.run(here, other);
    EXPECT_EQ(-1, t.code) << t.message;
  }
}

// The other file system beside /tmp: /dev/shm, where it is one.
std::string OtherThan(const std::string& dir, const TempDir& shm) {
  struct stat a;
  struct stat b;
  if (shm.path().empty() || stat(dir.c_str(), &a) != 0 || stat(shm.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    return std::string();
  }
  return shm.path();
}

// Renames with flags refused as a FUSE server refuses them, links as a file
// system without them refuses them.
struct NoFlagsNoLinks {
  static int RenameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    if (flags != 0) {
      errno = EINVAL;
      return -1;
    }
    return ::renameat2(fromDir, from, toDir, to, 0);
  }
  static int LinkAt(int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
  }
  static int Link(const char*, const char*) {
    errno = EPERM;
    return -1;
  }
  ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> renameat2{
      Kelu::GetDirPosixCalls().renameat2, RenameAt2};
  ScopedSeam<int (*)(int, const char*, int, const char*, int)> linkat{
      Kelu::GetDirPosixCalls().linkat, LinkAt};
  ScopedSeam<int (*)(const char*, const char*)> link{Kelu::GetDirPosixCalls().link, Link};
};

// Here a tmpfs where there is one beside /tmp (forcing it costs nothing),
// the other file system /tmp.
TEST(DirNoRenameFlags, EveryOperationToANewNameWorksWithoutRenameFlagsOrLinks) {
  TempDir tmp;
  TempDir shm("/dev/shm/kelu_noflags_XXXXXX");
  ASSERT_FALSE(tmp.path().empty());
  const std::string other = OtherThan(tmp.path(), shm);
  const Places places = other.empty() ? Places{tmp.path(), ""} : Places{other, tmp.path()};
  const NoFlagsNoLinks seam;
  RunRows(places);
}

// The same on exFAT through FUSE: no rename flags, no links, no symbolic
// links; the other file system is a tmpfs.
TEST(DirNoRenameFlags, EveryOperationToANewNameWorksOnExfatThroughFuse) {
  TempDir scratch;
  TempDir shm("/dev/shm/kelu_noflags_XXXXXX");
  ASSERT_FALSE(scratch.path().empty());
  kelu_test::MountedImage image(kelu_test::MountedImage::kExfatFuse, scratch.path());
  if (!image.mounted()) GTEST_SKIP() << image.why();
  RunRows(Places{image.dir(), OtherThan(image.dir(), shm)});
}

// How the scripted renames answer: one that refuses to replace with flagErr
// (0: made), a plain one with plainErr; the names of those made.
int g_flagErr = 0;
int g_plainErr = 0;
std::vector<unsigned> g_madeWith;

int ScriptedRenameAt2(int, const char*, int, const char*, unsigned flags) {
  const int err = flags != 0 ? g_flagErr : g_plainErr;
  if (err != 0) {
    errno = err;
    return -1;
  }
  g_madeWith.push_back(flags);
  return 0;
}

int NothingAt(int, const char*, struct stat*, int) {
  errno = ENOENT;
  return -1;
}

// A flag refused as file systems (EINVAL, EOPNOTSUPP), kernels without
// renameat2 (ENOSYS) and container profiles that do not know it (EPERM)
// refuse it takes a plain rename to the name seen free; the flag is given
// up for later renames unless the refusal was EPERM and the plain rename
// was not permitted either (the rename's own refusal, as in a sticky
// directory). Any other failure is the rename's.
TEST(RenameToFreeName, ARefusedFlagTakesThePlainRename) {
  struct Case {
    int flagErr;
    int plainErr;
    int err;         // the failure answered, 0 for none
    bool flagWorks;  // the cache afterwards
  };
  const Case cases[] = {
      {EINVAL, 0, 0, false},       {EOPNOTSUPP, 0, 0, false},
      {ENOSYS, 0, 0, false},       {EPERM, 0, 0, false},
      {EPERM, EPERM, EPERM, true}, {EINVAL, EACCES, EACCES, false},
      {EACCES, 0, EACCES, true},   {0, 0, 0, true},
  };
  const Kelu::FreeRenameCalls calls = {ScriptedRenameAt2, NothingAt};
  for (const Case& c : cases) {
    g_flagErr = c.flagErr;
    g_plainErr = c.plainErr;
    g_madeWith.clear();
    bool flagWorks = true;
    errno = 0;
    const int rc = Kelu::RenameToFreeName(calls, AT_FDCWD, "a", AT_FDCWD, "b", &flagWorks);
    const std::string what = std::to_string(c.flagErr) + "/" + std::to_string(c.plainErr);
    EXPECT_EQ(rc, c.err == 0 ? 0 : -1) << what;
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err) << what;
    }
    EXPECT_EQ(g_madeWith.size(), c.err == 0 ? 1u : 0u) << what;
    EXPECT_EQ(flagWorks, c.flagWorks) << what;
  }
}

// The same where the system refuses renameat2 itself, as a container
// profile written before the call existed refuses it (EPERM) and an older
// kernel lacks it (ENOSYS): renames to a free name check the name and
// rename without the flag.
TEST(DirNoRenameFlags, EveryOperationToANewNameWorksWhereRenameat2IsRefused) {
  TempDir tmp;
  TempDir shm("/dev/shm/kelu_noflags_XXXXXX");
  ASSERT_FALSE(tmp.path().empty());
  const std::string other = OtherThan(tmp.path(), shm);
  for (const int refusal : {EPERM, ENOSYS}) {
    SCOPED_TRACE(refusal == EPERM ? "EPERM" : "ENOSYS");
    const std::string here = tmp / (refusal == EPERM ? "eperm" : "enosys");
    ASSERT_EQ(0, mkdir(here.c_str(), 0755));
    const std::string there = other.empty() ? other : other + (refusal == EPERM ? "/p" : "/n");
    if (!there.empty()) {
      ASSERT_EQ(0, mkdir(there.c_str(), 0755));
    }
    const int status = kelu_test::RunRefusing({{SYS_renameat2, refusal}}, [&] {
      RunRows(Places{here, there});
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_NE(kelu_test::kNoFilter, status);
    EXPECT_EQ(0, status);
  }
}

}  // namespace
