// What a cut of the power leaves of restores, backups and moves: every state
// the recorded system calls allow (tests/common/powercut.h) is built and
// looked at.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/powercut.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;
using kelu_test::CutState;
using kelu_test::EntryNames;
using kelu_test::Exists;
using kelu_test::PowerCut;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;
using kelu_test::WriteText;

// The seam itself: what was forced stays, what was not goes, and a name's
// changes stay in the order they were made.
TEST(PowerCutModel, KeepsWhatWasForcedAndChangesOfNamesInOrder) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  ASSERT_TRUE(WriteText(tmp / "old", "old"));
  PowerCut cut({tmp.path()});
  CDir::WriteFile(S(tmp / "forced"), stringEx("forced"), true, false);
  CDir::WriteFile(S(tmp / "loose"), stringEx("loose"), false, false);
  CDir::TransferFile(S(tmp / "old"), S(tmp / "moved"), false, false, false);
  const std::vector<CutState> states = cut.States();
  bool sawAll = false;
  bool sawNone = false;
  for (const CutState& state : states) {
    cut.Apply(state);
    const std::vector<std::string> names = EntryNames(tmp.path());
    // The move is one change: old or moved, never both or neither.
    EXPECT_NE(Exists(tmp / "old"), Exists(tmp / "moved")) << cut.Describe(state);
    EXPECT_EQ("old", ReadText(Exists(tmp / "old") ? tmp / "old" : tmp / "moved"));
    // A name only with all made before it on its file system; data only
    // where it was forced, and then whole.
    if (Exists(tmp / "moved")) {
      EXPECT_TRUE(Exists(tmp / "loose")) << cut.Describe(state);
    }
    if (Exists(tmp / "loose")) {
      EXPECT_EQ("forced", ReadText(tmp / "forced")) << cut.Describe(state);
      EXPECT_EQ("", ReadText(tmp / "loose")) << cut.Describe(state);
    }
    sawAll = sawAll || names == std::vector<std::string>({"forced", "loose", "moved"});
    sawNone = sawNone || names == std::vector<std::string>({"old"});
  }
  EXPECT_TRUE(sawAll && sawNone) << states.size() << " states";
}

// A restore makes the live name hold the backup's data only once that data
// is forced: a backup never forced (here one written without flush) is
// forced before it is put in place, whether the restore links it there or
// copies it. At every cut the live file holds its old content or the
// backup's, whole.
TEST(DirPowerCut, ARestoredFileIsWholeAtEveryCut) {
  const struct {
    const char* what;
    mode_t heldMode;
    bool unopenable;
  } kCases[] = {
      {"a held directory of the caller's alone: the backup is linked", 0700, false},
      {"linked, and the caller may open it neither way: its file system is forced", 0700, true},
      {"a held directory others write to: the backup is copied", 0777, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Opens of the backup through its descriptor refused as a mode 0000
    // refuses them to its owner.
    std::unique_ptr<ScopedSeam<int (*)(const char*, int, mode_t)>> refused(
        !c.unopenable
            ? nullptr
            : new ScopedSeam<int (*)(const char*, int, mode_t)>(
                  Kelu::GetFilePosixCalls().open, [](const char* path, int flags, mode_t mode) {
                    if (strncmp(path, "/proc/self/fd/", 14) != 0) return ::open(path, flags, mode);
                    errno = EACCES;
                    return -1;
                  }));
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string file = tmp / "data.txt";
    ASSERT_TRUE(WriteText(file, "old"));
    ASSERT_EQ(0, mkdir((tmp / "bak").c_str(), 0700));
    ASSERT_EQ(0, chmod((tmp / "bak").c_str(), c.heldMode));
    CDir held;
    held.Open(S(tmp / "bak"), false, false);
    PowerCut cut({tmp.path()});
    CDir::WriteFile(S(tmp / "bak/data@20200101_000000.txt"), stringEx("new"), false, false);
    ASSERT_TRUE(held.RestoreFile(S(file)));
    for (const CutState& state : cut.States()) {
      cut.Apply(state);
      const std::string live = ReadText(file);
      EXPECT_TRUE(live == "old" || live == "new") << live << "\n" << cut.Describe(state);
    }
  }
}

// A restore forces the removal of the backup's name before it returns, so
// that no cut after that brings the backup back to be restored again; where
// the backup was linked in place, the name would come back as a second name
// of the live file, through which a later rewrite of the file would change
// "the backup".
TEST(DirPowerCut, ARestoreLeavesTheConsumedBackupGoneAtEveryLaterCut) {
  const struct {
    const char* what;
    mode_t heldMode;
    bool linked;
  } kCases[] = {
      {"a held directory of the caller's alone: the backup is linked", 0700, true},
      {"a held directory others write to: the backup is copied", 0777, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string file = tmp / "data.txt";
    const std::string backup = tmp / "bak/data@20200101_000000.txt";
    ASSERT_TRUE(WriteText(file, "old"));
    ASSERT_EQ(0, mkdir((tmp / "bak").c_str(), 0700));
    ASSERT_EQ(0, chmod((tmp / "bak").c_str(), c.heldMode));
    ASSERT_TRUE(WriteText(backup, "new"));
    const auto node = kelu_test::NodeOf(backup);
    CDir held;
    held.Open(S(tmp / "bak"), false, false);
    PowerCut cut({tmp.path()});
    ASSERT_TRUE(held.RestoreFile(S(file)));
    ASSERT_EQ(c.linked, node == kelu_test::NodeOf(file));
    for (const CutState& state : cut.States(cut.Trace().size())) {
      cut.Apply(state);
      EXPECT_EQ("new", ReadText(file)) << cut.Describe(state);
      EXPECT_FALSE(Exists(backup)) << cut.Describe(state);
    }
  }
}

// A backup without flush forces the copy before its name is given and
// purges the older backups after that: at every cut the backup set holds a
// whole copy, and each of its names names one.
TEST(DirPowerCut, ABackupWithoutFlushNeverLeavesTheSetWithoutAWholeCopy) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string file = tmp / "data.txt";
  ASSERT_TRUE(WriteText(file, "third"));
  ASSERT_EQ(0, mkdir((tmp / "bak").c_str(), 0700));
  ASSERT_TRUE(WriteText(tmp / "bak/data@20200101_000000.txt", "first"));
  ASSERT_TRUE(WriteText(tmp / "bak/data@20200102_000000.txt", "second"));
  CDir held;
  held.Open(S(tmp / "bak"), false, false);
  PowerCut cut({tmp.path()});
  held.BackupFile(S(file), 1, false);
  for (const CutState& state : cut.States()) {
    cut.Apply(state);
    size_t whole = 0;
    for (const std::string& name : EntryNames(tmp / "bak")) {
      if (name.compare(0, 5, "data@") != 0) continue;
      const std::string copy = ReadText(tmp / "bak/" + name);
      EXPECT_TRUE(copy == "first" || copy == "second" || copy == "third")
          << name << ": " << copy << "\n"
          << cut.Describe(state);
      ++whole;
    }
    EXPECT_LT(0u, whole) << cut.Describe(state);
  }
}

// A copy with flush over existing files replaces each by a copy forced
// before it is renamed over the file (a tree's files forced together): at
// every cut each file holds its old bytes or its new ones, whole, never an
// emptied or partly written file, and once the copy has returned, the new.
TEST(DirPowerCut, ACopyWithFlushOverFilesLeavesEachOldOrNewWhole) {
  for (const bool tree : {true, false}) {
    SCOPED_TRACE(tree ? "a tree" : "a file");
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string src = tmp / "src";
    const std::string dst = tmp / "dst";
    for (const std::string& top : {src, dst}) {
      ASSERT_EQ(0, mkdir(top.c_str(), 0755));
      ASSERT_EQ(0, mkdir((top + "/sub").c_str(), 0755));
    }
    ASSERT_TRUE(WriteText(src + "/a", "new a"));
    ASSERT_TRUE(WriteText(src + "/sub/b", "new b"));
    ASSERT_TRUE(WriteText(dst + "/a", "old a, longer"));
    ASSERT_TRUE(WriteText(dst + "/sub/b", "old b"));
    PowerCut cut({tmp.path()});
    if (tree) {
      CDir::DuplicateDir(S(src), S(dst), true, true, true, true);
    } else {
      CDir::DuplicateFile(S(src + "/a"), S(dst + "/a"), true, true);
    }
    const size_t returned = cut.Trace().size();
    for (const CutState& state : cut.States()) {
      cut.Apply(state);
      const std::string a = ReadText(dst + "/a");
      const std::string b = ReadText(dst + "/sub/b");
      EXPECT_TRUE(a == "old a, longer" || a == "new a") << a << "\n" << cut.Describe(state);
      EXPECT_TRUE(b == "old b" || b == "new b") << b << "\n" << cut.Describe(state);
    }
    for (const CutState& state : cut.States(returned)) {
      cut.Apply(state);
      EXPECT_EQ("new a", ReadText(dst + "/a")) << cut.Describe(state);
      EXPECT_EQ(tree ? "new b" : "old b", ReadText(dst + "/sub/b")) << cut.Describe(state);
    }
  }
}

}  // namespace
