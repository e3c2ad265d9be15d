// Directory trees: removal, copy and move.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/fresh.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/posix_file.h"

namespace {

using Kelu::CDir;
using Kelu::GetDirPosixCalls;
using Kelu::stringEx;
using kelu_test::CatchDirExp;
using kelu_test::CrossDevices;
using kelu_test::Exists;
using kelu_test::IsLink;
using kelu_test::LinkTarget;
using kelu_test::NestingHead;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

// A tree t/ with files, hidden entries, subdirectories and links that point
// outside it (out/ holds their targets):
//   t/f t/.h t/sub/g t/sub/.hs/x t/sub/deep/y
//   t/lfile -> out/file  t/ldir -> out/dir  t/sub/dangling -> nowhere
class DirTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    for (const char* d : {"t", "t/sub", "t/sub/.hs", "t/sub/deep", "out", "out/dir"}) {
      ASSERT_EQ(0, mkdir((tmp_ / d).c_str(), 0755));
    }
    for (const char* f :
         {"t/f", "t/.h", "t/sub/g", "t/sub/.hs/x", "t/sub/deep/y", "out/file", "out/dir/kept"}) {
      ASSERT_TRUE(WriteText(tmp_ / f, f));
    }
    ASSERT_EQ(0, symlink((tmp_ / "out/file").c_str(), (tmp_ / "t/lfile").c_str()));
    ASSERT_EQ(0, symlink((tmp_ / "out/dir").c_str(), (tmp_ / "t/ldir").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (tmp_ / "t/sub/dangling").c_str()));
  }
  void ExpectOutsideUntouched() {
    EXPECT_EQ("out/file", ReadText(tmp_ / "out/file"));
    EXPECT_EQ("out/dir/kept", ReadText(tmp_ / "out/dir/kept"));
  }
  // The tree's content below root, as the fixture made it.
  void ExpectTreeAt(const std::string& root) {
    EXPECT_EQ("t/f", ReadText(root + "/f"));
    EXPECT_EQ("t/.h", ReadText(root + "/.h"));
    EXPECT_EQ("t/sub/g", ReadText(root + "/sub/g"));
    EXPECT_EQ("t/sub/.hs/x", ReadText(root + "/sub/.hs/x"));
    EXPECT_EQ("t/sub/deep/y", ReadText(root + "/sub/deep/y"));
    EXPECT_EQ(tmp_ / "out/file", LinkTarget(root + "/lfile"));
    EXPECT_EQ(tmp_ / "out/dir", LinkTarget(root + "/ldir"));
    EXPECT_EQ("nowhere", LinkTarget(root + "/sub/dangling"));
  }
  TempDir tmp_;
};

TEST_F(DirTree, RemovalTakesLinksAsThemselves) {
  CDir::RemoveDir(S(tmp_ / "t/"), true, true);
  EXPECT_FALSE(Exists(tmp_ / "t"));
  ExpectOutsideUntouched();
  // A path that is no directory is left alone.
  CDir::RemoveDir(S(tmp_ / "t"), true, true);
  CDir::RemoveDir(S(tmp_ / "out/file"), true, true);
  EXPECT_TRUE(Exists(tmp_ / "out/file"));
}

// A link to a directory at the top of a removal goes as the link, with or
// without a final "/"; the directory it points to keeps everything.
TEST_F(DirTree, RemovalOfALinkToADirectoryRemovesTheLinkAlone) {
  for (const char* name : {"t/ldir", "t/ldir/"}) {
    ASSERT_TRUE(IsLink(tmp_ / "t/ldir") || symlink((tmp_ / "out/dir").c_str(),
                                                   (tmp_ / "t/ldir").c_str()) == 0);
    CDir::RemoveDir(S(tmp_ / name), true, true);
    EXPECT_FALSE(IsLink(tmp_ / "t/ldir")) << name;
    ExpectOutsideUntouched();
  }
}

TEST_F(DirTree, RemovalFlagsChooseFilesAndSubdirectories) {
  const std::string t = tmp_ / "t";
  Thrown e = CatchDirExp([&] { CDir::RemoveDir(S(t), false, false); });
  EXPECT_EQ(9, e.code);
  EXPECT_EQ(
      "CDir::RemoveDir - failed remove specified directory\n  dir to remove     = " + t +
          "\n  remove sub dirs   = false\n  remove sub files  = false\n  error code        = " +
          std::to_string(ENOTEMPTY) + "\n  error desc        = not an empty directory",
      e.message);

  // Files only: the directory's own non-directory entries go, then rmdir fails.
  e = CatchDirExp([&] { CDir::RemoveDir(S(t), true, false); });
  EXPECT_EQ(9, e.code);
  EXPECT_FALSE(Exists(t + "/f"));
  EXPECT_FALSE(Exists(t + "/.h"));
  EXPECT_FALSE(Exists(t + "/lfile"));
  EXPECT_FALSE(Exists(t + "/ldir"));
  EXPECT_TRUE(Exists(t + "/sub/g"));

  // Subdirectories only: the first one holding a file stops the removal.
  e = CatchDirExp([&] { CDir::RemoveDir(S(t), false, true); });
  EXPECT_EQ(9, e.code);
  EXPECT_NE(std::string::npos, e.message.find("dir to remove     = " + t + "/sub")) << e.message;
  ExpectOutsideUntouched();

  e = CatchDirExp([] { CDir::RemoveDir(stringEx(), true, true); });
  EXPECT_EQ(2, e.code);
  EXPECT_EQ("CDir::RemoveDir - nothing to remove", e.message);
}

TEST_F(DirTree, ACopyKeepsLinksAsLinks) {
  CDir::DuplicateDir(S(tmp_ / "t"), S(tmp_ / "c/d"), false, true, true, true);
  ExpectTreeAt(tmp_ / "c/d");
  EXPECT_TRUE(IsLink(tmp_ / "c/d/ldir"));
  ExpectOutsideUntouched();
  ExpectTreeAt(tmp_ / "t");
  // An existing destination without overwrite is left as it is.
  ASSERT_TRUE(WriteText(tmp_ / "t/f", "changed"));
  CDir::DuplicateDir(S(tmp_ / "t"), S(tmp_ / "c/d"), false, true, true, false);
  EXPECT_EQ("t/f", ReadText(tmp_ / "c/d/f"));
  CDir::DuplicateDir(S(tmp_ / "t"), S(tmp_ / "c/d"), true, true, true, false);
  EXPECT_EQ("changed", ReadText(tmp_ / "c/d/f"));
}

// Links put at names of a destination tree lead outside it: a copy with
// overwrite replaces those at file names with the copies (nothing is written
// where they point, and a dangling one makes no file there), and refuses one
// at the name of a subdirectory instead of copying into what it points to.
TEST_F(DirTree, ACopyNeverWritesOutsideTheDestinationThroughALink) {
  const std::string c = tmp_ / "c";
  ASSERT_EQ(0, mkdir(c.c_str(), 0755));
  ASSERT_EQ(0, symlink((tmp_ / "out/file").c_str(), (c + "/f").c_str()));
  ASSERT_EQ(0, symlink((tmp_ / "out/made").c_str(), (c + "/.h").c_str()));
  CDir::DuplicateDir(S(tmp_ / "t"), S(c), true, false, true, false);
  EXPECT_FALSE(IsLink(c + "/f"));
  EXPECT_EQ("t/f", ReadText(c + "/f"));
  EXPECT_FALSE(IsLink(c + "/.h"));
  EXPECT_EQ("t/.h", ReadText(c + "/.h"));
  EXPECT_FALSE(Exists(tmp_ / "out/made"));
  ExpectOutsideUntouched();

  ASSERT_EQ(0, symlink((tmp_ / "out/dir").c_str(), (c + "/sub").c_str()));
  const Thrown e =
      CatchDirExp([&] { CDir::DuplicateDir(S(tmp_ / "t"), S(c), true, true, true, false); });
  EXPECT_EQ(10, e.code);
  EXPECT_EQ("CDir::DuplicateDir - target dir is a symbolic link\n  target dir = " + c + "/sub\n",
            e.message);
  EXPECT_EQ(std::vector<std::string>({"kept"}), kelu_test::EntryNames(tmp_ / "out/dir"));
  ExpectOutsideUntouched();
}

TEST_F(DirTree, ACopyIntoItselfIsRefusedOnlyWhenRecursive) {
  const std::string t = tmp_ / "t";
  const Thrown e =
      CatchDirExp([&] { CDir::DuplicateDir(S(t), S(t + "/in"), false, true, true, false); });
  EXPECT_EQ(10, e.code);
  EXPECT_EQ(0u, e.message.find(NestingHead("CDir::DuplicateDir", t))) << e.message;
  // No system call failed: no system error is shown.
  const std::string tail = "\n  overwrite exist     = false\n  copy sub files      = true";
  EXPECT_EQ(e.message.size() - tail.size(), e.message.find(tail)) << e.message;
  EXPECT_FALSE(Exists(t + "/in"));
  // Without recursion the files of t go into t/in.
  CDir::DuplicateDir(S(t), S(t + "/in"), true, false, true, false);
  EXPECT_EQ("t/f", ReadText(t + "/in/f"));
  EXPECT_FALSE(Exists(t + "/in/sub"));

  const Thrown missing = CatchDirExp(
      [&] { CDir::DuplicateDir(S(tmp_ / "none"), S(t + "/x"), true, true, true, true); });
  EXPECT_EQ(10, missing.code);
  EXPECT_EQ("CDir::DuplicateDir - source dir doesn't exist\n  source dir = " + tmp_ / "none" + "\n",
            missing.message);
}

TEST_F(DirTree, ACopyWithoutSubFilesMakesOnlyTheFirstLevel) {
  CDir dir;
  dir.Open(S(tmp_.path()), false, false);
  dir.DuplicateDirHere("t", "c", false, true, false, false);
  EXPECT_TRUE(CDir::IsDirExist(S(tmp_ / "c/sub")));
  EXPECT_FALSE(Exists(tmp_ / "c/sub/deep"));
  EXPECT_FALSE(Exists(tmp_ / "c/f"));
  EXPECT_FALSE(Exists(tmp_ / "c/ldir"));
}

TEST_F(DirTree, AFifoInATreeNeitherBlocksNorIsCopied) {
  ASSERT_EQ(0, mkfifo((tmp_ / "t/pipe").c_str(), 0600));
  CDir::DuplicateDir(S(tmp_ / "t"), S(tmp_ / "c"), false, true, true, false);
  EXPECT_FALSE(Exists(tmp_ / "c/pipe"));
  EXPECT_EQ("t/f", ReadText(tmp_ / "c/f"));
}

// A source that cannot be looked at is no missing one: the failure says
// why, in a copy and in a move alike, and nothing is made or moved.
TEST_F(DirTree, ASourceThatCannotBeLookedAtIsNotTakenForAMissingOne) {
  ScopedSeam<int (*)(int, const char*, struct stat*, int)> deny(
      GetDirPosixCalls().fstatat, [](int fd, const char* name, struct stat* st, int flags) {
        if (strcmp(name, "t") == 0) {
          errno = EACCES;
          return -1;
        }
        return ::fstatat(fd, name, st, flags);
      });
  const std::string t = tmp_ / "t";
  const Thrown copy = CatchDirExp(
      [&] { CDir::DuplicateDir(S(t), S(tmp_ / "c"), false, true, true, false); });
  const Thrown move = CatchDirExp([&] { CDir::TransferDir(S(t), S(tmp_ / "m"), true); });
  EXPECT_EQ(10, copy.code);
  EXPECT_EQ(11, move.code);
  for (const Thrown* e : {&copy, &move}) {
    EXPECT_EQ(std::string::npos, e->message.find("doesn't exist")) << e->message;
    EXPECT_NE(std::string::npos, e->message.find("failed open dir")) << e->message;
  }
  EXPECT_FALSE(Exists(tmp_ / "c"));
  EXPECT_FALSE(Exists(tmp_ / "m"));
  EXPECT_EQ("t/f", ReadText(t + "/f"));
}

TEST_F(DirTree, AMoveOnOneFileSystemIsOneRename) {
  static int renames;
  renames = 0;
  ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> count(
      GetDirPosixCalls().renameat2, [](int fa, const char* a, int fb, const char* b, unsigned f) {
        ++renames;
        return ::renameat2(fa, a, fb, b, f);
      });
  CDir dir;
  dir.Open(S(tmp_.path()), false, false);
  dir.TransferDirHere("t", "moved/here");
  EXPECT_EQ(1, renames);
  EXPECT_FALSE(Exists(tmp_ / "t"));
  ExpectTreeAt(tmp_ / "moved/here");
  ExpectOutsideUntouched();
}

TEST_F(DirTree, AMoveAcrossFileSystemsGoesEntryByEntry) {
  {
    CrossDevices cross;
    CDir::TransferDir(S(tmp_ / "t"), S(tmp_ / "m"), true);
  }
  EXPECT_FALSE(Exists(tmp_ / "t"));
  ExpectTreeAt(tmp_ / "m");
  EXPECT_TRUE(IsLink(tmp_ / "m/ldir"));
  ExpectOutsideUntouched();
}

// A source whose last name is a symbolic link: a move moves the link itself,
// as mv does, on one file system and across two; where it points is never
// entered, and a link to no directory is no source directory.
TEST_F(DirTree, AMoveOfALinkMovesTheLink) {
  for (const bool cross : {false, true}) {
    SCOPED_TRACE(cross ? "two file systems" : "one");
    ASSERT_EQ(0, symlink((tmp_ / "out/dir").c_str(), (tmp_ / "up").c_str()));
    {
      std::unique_ptr<CrossDevices> devices(cross ? new CrossDevices : nullptr);
      CDir::TransferDir(S(tmp_ / "up"), S(tmp_ / "moved"), true);
    }
    EXPECT_FALSE(Exists(tmp_ / "up"));
    EXPECT_EQ(tmp_ / "out/dir", LinkTarget(tmp_ / "moved"));
    ExpectOutsideUntouched();
    ASSERT_EQ(0, unlink((tmp_ / "moved").c_str()));
  }
  ASSERT_EQ(0, symlink((tmp_ / "out/file").c_str(), (tmp_ / "up").c_str()));
  const Thrown e = CatchDirExp([&] { CDir::TransferDir(S(tmp_ / "up"), S(tmp_ / "m"), true); });
  EXPECT_EQ("CDir::TransferDir - source dir doesn't exist\n  source dir = " + tmp_ / "up" + "\n",
            e.message);
  EXPECT_TRUE(IsLink(tmp_ / "up"));
}

// A link on the way to a top name is followed where it is the caller's or
// root's, and refused where another user's, who could have put it there to
// lead the operation into a tree of the caller's: nothing is removed,
// copied, moved or made through it.
TEST_F(DirTree, TopNamesAreReachedOnlyThroughLinksOfTheCallerOrRoot) {
  ASSERT_EQ(0, symlink(tmp_.path().c_str(), (tmp_ / "own").c_str()));
  CDir::DuplicateDir(S(tmp_ / "own/t"), S(tmp_ / "own/c"), false, true, true, false);
  ExpectTreeAt(tmp_ / "c");
  CDir::RemoveDir(S(tmp_ / "own/c"), true, true);
  EXPECT_FALSE(Exists(tmp_ / "c"));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
  ASSERT_EQ(0, symlink(tmp_.path().c_str(), (tmp_ / "theirs").c_str()));
  ASSERT_EQ(0, lchown((tmp_ / "theirs").c_str(), 65534, 65534));
  const std::string via = tmp_ / "theirs";
  const std::vector<std::string> before = kelu_test::TreeListing(tmp_.path());
  const struct {
    const char* what;
    std::function<void()> op;
  } kCases[] = {
      {"remove", [&] { CDir::RemoveDir(S(via + "/t"), true, true); }},
      {"copy from",
       [&] { CDir::DuplicateDir(S(via + "/t"), S(tmp_ / "c"), false, true, true, false); }},
      {"copy to",
       [&] { CDir::DuplicateDir(S(tmp_ / "t"), S(via + "/new/c"), false, true, true, false); }},
      {"move from", [&] { CDir::TransferDir(S(via + "/t"), S(tmp_ / "m"), true); }},
      {"move to", [&] { CDir::TransferDir(S(tmp_ / "t"), S(via + "/new/m"), true); }},
  };
  for (const auto& c : kCases) {
    const Thrown e = CatchDirExp(c.op);
    EXPECT_NE(-1, e.code) << c.what;
    EXPECT_NE(std::string::npos, e.message.find("= 13\n")) << c.what << ": " << e.message;
    EXPECT_EQ(before, kelu_test::TreeListing(tmp_.path())) << c.what;
  }
}

// A copy follows a source link that is the caller's (or root's), and
// copies one another user made as a link, never what it leads to.
TEST_F(DirTree, ACopyFollowsOnlyASourceLinkOfTheCallerOrRoot) {
  ASSERT_EQ(0, symlink((tmp_ / "out/dir").c_str(), (tmp_ / "own").c_str()));
  CDir::DuplicateDir(S(tmp_ / "own"), S(tmp_ / "c1"), false, true, true, false);
  EXPECT_FALSE(IsLink(tmp_ / "c1"));
  EXPECT_EQ("out/dir/kept", ReadText(tmp_ / "c1/kept"));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
  ASSERT_EQ(0, symlink((tmp_ / "out/dir").c_str(), (tmp_ / "theirs").c_str()));
  ASSERT_EQ(0, lchown((tmp_ / "theirs").c_str(), 65534, 65534));
  CDir::DuplicateDir(S(tmp_ / "theirs"), S(tmp_ / "c2"), false, true, true, false);
  EXPECT_EQ(tmp_ / "out/dir", LinkTarget(tmp_ / "c2"));
  ExpectOutsideUntouched();
}

TEST_F(DirTree, MoveFailuresThrow11) {
  const std::string t = tmp_ / "t";
  Thrown e = CatchDirExp([&] { CDir::TransferDir(S(t), S(tmp_ / "out"), true); });
  EXPECT_EQ(11, e.code);
  EXPECT_EQ("CDir::TransferDir - target dir already exist\n  target dir = " + tmp_ / "out" + "\n",
            e.message);
  e = CatchDirExp([&] { CDir::TransferDir(S(tmp_ / "none"), S(tmp_ / "x"), true); });
  EXPECT_EQ("CDir::TransferDir - source dir doesn't exist\n  source dir = " + tmp_ / "none" + "\n",
            e.message);
  e = CatchDirExp([&] { CDir::TransferDir(S(t), S(t + "/in"), true); });
  EXPECT_EQ(11, e.code);
  EXPECT_EQ(0u, e.message.find(NestingHead("CDir::TransferDir", t))) << e.message;
  EXPECT_FALSE(Exists(t + "/in"));

  // Across file systems without copying, the move is refused before anything
  // is made or moved; allowed to copy, it is made afterwards.
  CrossDevices cross;
  e = CatchDirExp([&] { CDir::TransferDir(S(t), S(tmp_ / "new/m"), false); });
  EXPECT_EQ(11, e.code);
  EXPECT_EQ(0u, e.message.find("CDir::TransferDir - failed transfer dir\n@ CDir::TransferFile - "
                               "error link file to the target path\n"))
      << e.message;
  EXPECT_NE(std::string::npos, e.message.find("allow copy & delete = false")) << e.message;
  EXPECT_FALSE(Exists(tmp_ / "new"));
  ExpectTreeAt(t);
  CDir::TransferDir(S(t), S(tmp_ / "new/m"), true);
  ExpectTreeAt(tmp_ / "new/m");
  EXPECT_FALSE(Exists(t));
  ExpectOutsideUntouched();
}

// A copy or move into its own source is found by where the destination
// lies, whatever path names it (through a link, below parents still to be
// made), and refused before anything is made: no destination, no parent of
// it, nothing in the source changed.
TEST_F(DirTree, ACopyOrMoveIntoItsSourceByAnyPathIsRefusedBeforeAnythingIsMade) {
  const std::string t = tmp_ / "t";
  ASSERT_EQ(0, symlink(t.c_str(), (tmp_ / "lt").c_str()));
  ASSERT_EQ(0, symlink("sub", (t + "/lsub").c_str()));
  const std::string kDestinations[] = {
      tmp_ / "lt/copy",                 // through a link to the source
      t + "/lsub/copy",                 // through a link in the source to a subdirectory
      tmp_ / "lt/sub/new/deeper/copy",  // below parents still to be made
      t + "/sub",                       // a subdirectory copied into (with overwrite)
  };
  const std::vector<std::string> before = kelu_test::TreeListing(tmp_.path());
  for (const std::string& to : kDestinations) {
    const Thrown copy =
        CatchDirExp([&] { CDir::DuplicateDir(S(t), S(to), true, true, true, false); });
    EXPECT_EQ(10, copy.code) << to;
    EXPECT_EQ(0u, copy.message.find("CDir::DuplicateDir - dir nesting found")) << copy.message;
    if (to != t + "/sub") {
      const Thrown move = CatchDirExp([&] { CDir::TransferDir(S(t), S(to), true); });
      EXPECT_EQ(11, move.code) << to;
      EXPECT_EQ(0u, move.message.find("CDir::TransferDir - dir nesting found")) << move.message;
    }
    EXPECT_EQ(before, kelu_test::TreeListing(tmp_.path())) << to;
  }
}

// ---------------------------------------------------------------------------
// Another user swapping a subdirectory for a link while a walk runs: the
// test's double of the call where the swap would be made does it at that
// exact moment.
// ---------------------------------------------------------------------------

// The directory the swap waits for, what it is, and the link's target.
struct Swap {
  static std::string path;
  static std::string target;
  static std::pair<dev_t, ino_t> node;
  static bool done;
  static void Arm(const std::string& p, const std::string& t) {
    path = p;
    target = t;
    node = kelu_test::NodeOf(p);
    done = false;
  }
  static void Now() {
    if (done) return;
    done = true;
    kelu_test::SwapForLink(path, target);
  }
  // Once a file of the directory was removed, by path or by descriptor.
  static int Unlink(const char* p) {
    const int rc = ::unlink(p);
    if (rc == 0 && std::string(p).compare(0, path.size() + 1, path + "/") == 0) Now();
    return rc;
  }
  static int UnlinkAt(int fd, const char* name, int flags) {
    const int rc = ::unlinkat(fd, name, flags);
    if (rc == 0 && flags == 0 && kelu_test::FdIs(fd, node)) Now();
    return rc;
  }
  // Once the directory whose node is watched was read to its end.
  static std::pair<dev_t, ino_t> read;
  static struct dirent* ReadDir(DIR* d) {
    struct dirent* e = ::readdir(d);
    if (e == nullptr && kelu_test::FdIs(dirfd(d), read)) Now();
    return e;
  }
};
std::string Swap::path;
std::string Swap::target;
std::pair<dev_t, ino_t> Swap::node;
std::pair<dev_t, ino_t> Swap::read;
bool Swap::done;

// t/sub holds files named as those of out/dir, which another user's link
// must never lead the operations to.
class DirTreeRace : public DirTree {
 protected:
  void SetUp() override {
    DirTree::SetUp();
    for (const char* f : {"a", "b", "c"}) {
      ASSERT_TRUE(WriteText(tmp_ / (std::string("t/sub/") + f), std::string("tree ") + f));
      ASSERT_TRUE(WriteText(tmp_ / (std::string("out/dir/") + f), std::string("victim ") + f));
    }
  }
  void ExpectVictimsUntouched() {
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "kept"}),
              kelu_test::EntryNames(tmp_ / "out/dir"));
    for (const char* f : {"a", "b", "c"}) {
      EXPECT_EQ(std::string("victim ") + f, ReadText(tmp_ / (std::string("out/dir/") + f))) << f;
    }
    ExpectOutsideUntouched();
  }
};

// The removal has taken the first file of t/sub when sub becomes a link to
// out/dir: the rest of sub's files go from where sub went, and the link is
// not removed as a directory.
TEST_F(DirTreeRace, RemovalNeverFollowsASubdirectorySwappedForALink) {
  Swap::Arm(tmp_ / "t/sub", tmp_ / "out/dir");
  {
    ScopedSeam<int (*)(const char*)> unlink(GetDirPosixCalls().unlink, Swap::Unlink);
    ScopedSeam<int (*)(int, const char*, int)> unlinkAt(GetDirPosixCalls().unlinkat,
                                                        Swap::UnlinkAt);
    const Thrown e = CatchDirExp([&] { CDir::RemoveDir(S(tmp_ / "t"), true, true); });
    ASSERT_TRUE(Swap::done);
    EXPECT_EQ(9, e.code) << e.message;
  }
  ExpectVictimsUntouched();
  EXPECT_TRUE(IsLink(tmp_ / "t/sub"));
  EXPECT_EQ(std::vector<std::string>{}, kelu_test::EntryNames(tmp_ / "t/sub.away/deep"));
}

// The copy has read t/sub (its destination c/sub made) when c/sub becomes a
// link to out/dir: sub's files land where c/sub went.
TEST_F(DirTreeRace, ACopyNeverWritesThroughADestinationSwappedForALink) {
  const std::string c = tmp_ / "c";
  ASSERT_EQ(0, mkdir(c.c_str(), 0755));
  ASSERT_EQ(0, mkdir((c + "/sub").c_str(), 0755));
  Swap::Arm(c + "/sub", tmp_ / "out/dir");
  Swap::read = kelu_test::NodeOf(tmp_ / "t/sub");
  {
    ScopedSeam<struct dirent* (*)(DIR*)> read(GetDirPosixCalls().readdir, Swap::ReadDir);
    CatchDirExp([&] { CDir::DuplicateDir(S(tmp_ / "t"), S(c), true, true, true, false); });
  }
  ASSERT_TRUE(Swap::done);
  ExpectVictimsUntouched();
  EXPECT_EQ("tree a", ReadText(c + "/sub.away/a"));
}

// The move across file systems has read t when t/sub becomes a link to
// out/dir: the link is moved as a link, never entered, and nothing leaves
// out/dir.
TEST_F(DirTreeRace, AMoveNeverEntersASourceSwappedForALink) {
  Swap::Arm(tmp_ / "t/sub", tmp_ / "out/dir");
  Swap::read = kelu_test::NodeOf(tmp_ / "t");
  {
    CrossDevices cross;
    ScopedSeam<struct dirent* (*)(DIR*)> read(GetDirPosixCalls().readdir, Swap::ReadDir);
    const Thrown e = CatchDirExp([&] { CDir::TransferDir(S(tmp_ / "t"), S(tmp_ / "m"), true); });
    EXPECT_TRUE(e.code == -1 || e.code == 11) << e.message;
  }
  ASSERT_TRUE(Swap::done);
  ExpectVictimsUntouched();
  EXPECT_TRUE(!Exists(tmp_ / "m/sub") || IsLink(tmp_ / "m/sub"));
}

// The first look at a top name of an operation (a status by path, or
// relative to the directory that holds it) is followed at once by another
// user's change of what the name holds.
struct ChangeAfterLook {
  static std::string dir;  // the directory that holds the name
  static std::string name;
  static void (*change)();
  static void Looked(int dirFd, const char* p) {
    if (change == nullptr) return;
    const bool named = dirFd == AT_FDCWD
                           ? dir + "/" + name == p
                           : name == p && kelu_test::FdIs(dirFd, kelu_test::NodeOf(dir));
    if (!named) return;
    void (*now)() = change;
    change = nullptr;
    now();
  }
  static int Stat(const char* p, struct stat* st) {
    const int rc = ::stat(p, st);
    Looked(AT_FDCWD, p);
    return rc;
  }
  static int LStat(const char* p, struct stat* st) {
    const int rc = ::lstat(p, st);
    Looked(AT_FDCWD, p);
    return rc;
  }
  static int FStatAt(int fd, const char* p, struct stat* st, int flags) {
    const int rc = ::fstatat(fd, p, st, flags);
    Looked(fd, p);
    return rc;
  }
};
std::string ChangeAfterLook::dir;
std::string ChangeAfterLook::name;
void (*ChangeAfterLook::change)() = nullptr;

class LookSeams {
 public:
  LookSeams()
      : stat_(GetDirPosixCalls().stat, ChangeAfterLook::Stat),
        lstat_(GetDirPosixCalls().lstat, ChangeAfterLook::LStat),
        fstatat_(GetDirPosixCalls().fstatat, ChangeAfterLook::FStatAt) {}

 private:
  ScopedSeam<int (*)(const char*, struct stat*)> stat_;
  ScopedSeam<int (*)(const char*, struct stat*)> lstat_;
  ScopedSeam<int (*)(int, const char*, struct stat*, int)> fstatat_;
};

// A destination in another user's directory that holds a dangling link when
// it is looked at and a link to a directory of the caller's right after: a
// move or copy refuses it, and nothing goes into, or is changed on, the
// directory the link leads to. One file system and two.
TEST_F(DirTreeRace, ADestinationSwappedFromADanglingLinkIsRefused) {
  static std::string home;
  static std::string victim;
  home = tmp_ / "home";
  victim = tmp_ / "out/dir";
  ASSERT_EQ(0, mkdir(home.c_str(), 0755));
  const mode_t victimMode = static_cast<mode_t>(kelu_test::ModeOf(victim));
  for (int round = 0; round < 4; ++round) {
    const bool move = round < 2;
    const bool cross = round % 2 == 1;
    SCOPED_TRACE(std::string(move ? "TransferDir" : "DuplicateDir") + (cross ? ", two" : ", one"));
    unlink((home + "/x").c_str());
    ASSERT_EQ(0, symlink("nowhere", (home + "/x").c_str()));
    ChangeAfterLook::dir = home;
    ChangeAfterLook::name = "x";
    ChangeAfterLook::change = [] {
      if (unlink((home + "/x").c_str()) != 0 ||
          symlink(victim.c_str(), (home + "/x").c_str()) != 0) {
        abort();
      }
    };
    Thrown e;
    {
      std::unique_ptr<CrossDevices> devices(cross ? new CrossDevices : nullptr);
      LookSeams seams;
      e = CatchDirExp([&] {
        if (move) {
          CDir::TransferDir(S(tmp_ / "t"), S(home + "/x"), true);
        } else {
          CDir::DuplicateDir(S(tmp_ / "t"), S(home + "/x"), false, true, true, false);
        }
      });
    }
    EXPECT_EQ(move ? 11 : 10, e.code) << e.message;
    ExpectVictimsUntouched();
    EXPECT_EQ(victimMode, static_cast<mode_t>(kelu_test::ModeOf(victim)));
    EXPECT_TRUE(Exists(tmp_ / "t/sub/a"));
  }
}

// A source whose name another user makes a link to a directory of the
// caller's right after it was looked at: the move moves the link (or
// refuses), the copy copies nothing from where it leads.
TEST_F(DirTreeRace, ASourceSwappedForALinkAfterTheLookIsNeverEntered) {
  static std::string source;
  static std::string victim;
  victim = tmp_ / "out/dir";
  for (int round = 0; round < 4; ++round) {
    const bool move = round < 2;
    const bool cross = round % 2 == 1;
    SCOPED_TRACE(std::string(move ? "TransferDir" : "DuplicateDir") + (cross ? ", two" : ", one"));
    source = tmp_ / ("s" + std::to_string(round));
    ASSERT_EQ(0, mkdir(source.c_str(), 0755));
    ASSERT_TRUE(WriteText(source + "/own", "own"));
    ChangeAfterLook::dir = tmp_.path();
    ChangeAfterLook::name = "s" + std::to_string(round);
    ChangeAfterLook::change = [] { kelu_test::SwapForLink(source, victim); };
    const std::string dst = tmp_ / ("d" + std::to_string(round));
    {
      std::unique_ptr<CrossDevices> devices(cross ? new CrossDevices : nullptr);
      LookSeams seams;
      CatchDirExp([&] {
        if (move) {
          CDir::TransferDir(S(source), S(dst), true);
        } else {
          CDir::DuplicateDir(S(source), S(dst), false, true, true, false);
        }
      });
    }
    EXPECT_EQ(nullptr, ChangeAfterLook::change);
    ExpectVictimsUntouched();
    if (!IsLink(dst)) {
      for (const char* f : {"a", "b", "c", "kept"}) EXPECT_FALSE(Exists(dst + "/" + f)) << f;
    }
  }
}

// Another process's file put at the name of a new copy while the copy
// fails (the disk fills) is left there: the cleanup removes only the file
// the copy made.
std::string g_copyAt;
bool g_swapped;
ssize_t SwapThenFill(int, const void*, size_t) {
  if (!g_swapped) {
    g_swapped = true;
    rename(g_copyAt.c_str(), (g_copyAt + ".moved").c_str());
    WriteText(g_copyAt, "theirs");
  }
  errno = ENOSPC;
  return -1;
}

TEST_F(DirTree, AFailedCopyRemovesOnlyTheFileItMade) {
  const std::string src = tmp_ / "s";
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_TRUE(WriteText(src + "/f", "bytes"));
  g_copyAt = tmp_ / "c/f";
  g_swapped = false;
  Thrown e;
  {
    ScopedSeam<ssize_t (*)(int, const void*, size_t)> fill(Kelu::GetFilePosixCalls().write,
                                                           SwapThenFill);
    e = CatchDirExp([&] { CDir::DuplicateDir(S(src), S(tmp_ / "c"), false, true, true, false); });
  }
  EXPECT_TRUE(g_swapped);
  EXPECT_NE(-1, e.code) << e.message;
  EXPECT_EQ("theirs", ReadText(tmp_ / "c/f"));
}

// Directories a copy or a move makes are open to no one their source is
// closed to, from the moment they are made: a copy takes the source's bits
// under the umask, a move all of them.
TEST_F(DirTree, CopiedAndMovedDirectoriesKeepTheirSourcesMode) {
  const mode_t old = umask(022);
  // The sticky bit stays, as cp keeps it (a shared directory stays one).
  for (const int mode : {0700, 0750, 0711, 0500, 0, 01777}) {
    if (mode == 0 && geteuid() != 0) continue;  // only root reads it to copy it
    ASSERT_EQ(0, chmod((tmp_ / "t/sub/deep").c_str(), static_cast<mode_t>(mode)));
    ASSERT_EQ(0, chmod((tmp_ / "t").c_str(), static_cast<mode_t>(mode | 0700)));
    CDir::DuplicateDir(S(tmp_ / "t"), S(tmp_ / "c"), false, true, true, false);
    EXPECT_EQ(mode & 01755, kelu_test::ModeOf(tmp_ / "c/sub/deep")) << std::oct << mode;
    EXPECT_EQ((mode | 0700) & 01755, kelu_test::ModeOf(tmp_ / "c")) << std::oct << mode;
    EXPECT_EQ("t/sub/deep/y", ReadText(tmp_ / "c/sub/deep/y"));
    {
      CrossDevices cross;
      CDir::TransferDir(S(tmp_ / "c"), S(tmp_ / "m"), true);
    }
    EXPECT_EQ(mode & 01755, kelu_test::ModeOf(tmp_ / "m/sub/deep")) << std::oct << mode;
    EXPECT_EQ((mode | 0700) & 01755, kelu_test::ModeOf(tmp_ / "m")) << std::oct << mode;
    EXPECT_EQ("t/sub/deep/y", ReadText(tmp_ / "m/sub/deep/y"));
    CDir::RemoveDir(S(tmp_ / "m"), true, true);
  }
  umask(old);
  // A first level made without files takes the mode too.
  ASSERT_EQ(0, chmod((tmp_ / "t/sub").c_str(), 0700));
  CDir::DuplicateDir(S(tmp_ / "t"), S(tmp_ / "c"), false, true, false, false);
  EXPECT_EQ(0700, kelu_test::ModeOf(tmp_ / "c/sub"));
}

// A tree deeper than any path the system takes, in a process that may hold
// 16 descriptors: copied, moved and removed whole, or not reported done.
TEST(DirTreeDeep, TreesDeeperThanAPathAreCopiedMovedAndRemovedWhole) {
  // In memory where it can be: a disk makes each level cost milliseconds.
  TempDir shm("/dev/shm/kelu_deep_XXXXXX");
  TempDir disk;
  const TempDir& tmp = shm.path().empty() ? disk : shm;
  ASSERT_FALSE(tmp.path().empty());
  const std::string name(20, 'd');
  const int depth = 240;  // 21 bytes a level: 5,040 bytes of path
  ASSERT_EQ(0, mkdir((tmp / "src").c_str(), 0755));
  ASSERT_TRUE(kelu_test::BuildChain(tmp / "src", name, depth));
  const int status = kelu_test::RunInForkedChild([&] {
    struct rlimit limit = {16, 16};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    try {
      CDir::DuplicateDir(S(tmp / "src"), S(tmp / "copy"), false, true, true, false);
      if (kelu_test::ChainDepth(tmp / "copy", name) != depth) return 3;
      {
        CrossDevices cross;
        CDir::TransferDir(S(tmp / "copy"), S(tmp / "moved"), true);
      }
      if (kelu_test::ChainDepth(tmp / "moved", name) != depth || Exists(tmp / "copy")) return 4;
      CDir::RemoveDir(S(tmp / "moved"), true, true);
      if (Exists(tmp / "moved")) return 5;
    } catch (const Kelu::dirExp& e) {
      fprintf(stderr, "%s\n", e.message.c_str());
      return 10;
    }
    return 0;
  });
  EXPECT_EQ(0, status);
  for (const char* d : {"src", "copy", "moved"}) kelu_test::RemoveChain(tmp / d, name);
}

}  // namespace
