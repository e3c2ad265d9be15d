// Backups and restores of a root caller while another user (nobody) has a
// link of its own on the way, or swaps a directory of its own for such a
// link at a chosen moment of the call (a seam in the directory component's
// table makes the swap there, so that the race is the same every run):
// nothing of root's is written, removed or copied out.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/seam.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace {

using Kelu::CDir;
using kelu_test::EntryNames;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;
using kelu_test::WriteText;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// The swap still to make, and when: at the end of the first listing of a
// directory, or when the first backup ("@" in its name) is looked at
// through a descriptor.
enum class When { kBefore, kListed, kBackupChecked };
std::function<void()> g_swap;

void SwapNow() {
  const std::function<void()> swap = g_swap;
  g_swap = nullptr;
  if (swap) swap();
}
struct dirent* ReadDirThenSwap(DIR* dir) {
  struct dirent* e = readdir(dir);
  if (e == nullptr) SwapNow();
  return e;
}
int FStatOfABackupThenSwap(int fd, struct stat* st) {
  char held[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), held, sizeof held);
  if (n > 0 && std::string(held, static_cast<size_t>(n)).find('@') != std::string::npos) {
    SwapNow();
  }
  return fstat(fd, st);
}

// What nobody does to its own directory at path: moves it aside and puts
// there a link of its own to target.
void NobodysLink(const std::string& path, const std::string& target) {
  if (rename(path.c_str(), (path + ".away").c_str()) != 0 ||
      symlink(target.c_str(), path.c_str()) != 0 || lchown(path.c_str(), kNobody, kNoGroup) != 0) {
    abort();
  }
}

bool MakeOwned(const std::string& path, const std::string& text, uid_t uid, mode_t mode) {
  return WriteText(path, text) && chown(path.c_str(), uid, uid) == 0 &&
         chmod(path.c_str(), mode) == 0;
}

class DirBackupSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, with nobody's links on the way";
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
    ASSERT_EQ(0, mkdir(victim_.c_str(), 0700));
    MakeVictim();
    // Nobody's: its home, a directory with its file, and its backups.
    for (const std::string& d : {home_, home_ + "/d", home_ + "/bak"}) {
      ASSERT_EQ(0, mkdir(d.c_str(), 0755));
      ASSERT_EQ(0, chown(d.c_str(), kNobody, kNoGroup));
    }
    ASSERT_TRUE(MakeOwned(home_ + "/d/f.txt", "nobody's", kNobody, 0644));
  }
  void TearDown() override { g_swap = nullptr; }

  // Root's: a directory of its own alone, with a file others could read
  // were it elsewhere and an old backup of it; made again for each case.
  void MakeVictim() {
    for (const std::string& name : EntryNames(victim_)) unlink((victim_ + "/" + name).c_str());
    ASSERT_TRUE(MakeOwned(victim_ + "/f.txt", "root's", 0, 0644));
    ASSERT_TRUE(MakeOwned(victim_ + "/f@20200101_000000.txt", "root's old", 0, 0644));
  }

  // Runs call with the swap made at when.
  void Run(When when, const std::function<void()>& swap, const std::function<void()>& call) {
    ScopedSeam<struct dirent* (*)(DIR*)> listed(
        Kelu::GetDirPosixCalls().readdir, when == When::kListed ? ReadDirThenSwap : readdir);
    ScopedSeam<int (*)(int, struct stat*)> checked(
        Kelu::GetDirPosixCalls().fstat,
        when == When::kBackupChecked ? FStatOfABackupThenSwap : fstat);
    if (when == When::kBefore) {
      swap();
    } else {
      g_swap = swap;
    }
    try {
      call();
    } catch (const Kelu::dirExp&) {
      // Refused: what counts is what was left outside.
    }
    EXPECT_FALSE(g_swap) << "the swap was never made";
  }

  // Root's directory as it was, and none of root's bytes anywhere below
  // nobody's home.
  void ExpectRootsUntouched() {
    EXPECT_EQ(std::vector<std::string>({"f.txt", "f@20200101_000000.txt"}), EntryNames(victim_));
    EXPECT_EQ("root's", ReadText(victim_ + "/f.txt"));
    EXPECT_EQ("root's old", ReadText(victim_ + "/f@20200101_000000.txt"));
    struct stat st;
    ASSERT_EQ(0, stat((victim_ + "/f.txt").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    for (const std::string& name : kelu_test::TreeListing(home_)) {
      const std::string path = home_ + "/" + name.substr(0, name.size() - 2);
      if (name.back() == 'f') {
        EXPECT_EQ(std::string::npos, ReadText(path).find("root's")) << path;
      }
    }
  }

  TempDir tmp_;
  const std::string victim_ = tmp_ / "victim";
  const std::string home_ = tmp_ / "home";
};

// The backup directory, or the file's, is nobody's link to root's directory
// when the call comes, or becomes one once the backup set is listed: no
// backup goes into root's directory, none of root's is purged there, and
// root's file is not copied into nobody's backups.
TEST_F(DirBackupSwap, ABackupNeverFollowsNobodysLink) {
  const struct {
    const char* what;
    When when;
    const char* swapped;  // below home
  } kCases[] = {
      {"the backup directory, before the call", When::kBefore, "bak"},
      {"the backup directory, once listed", When::kListed, "bak"},
      {"the file's directory, before the call", When::kBefore, "d"},
      {"the file's directory, once the backups are listed", When::kListed, "d"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MakeVictim();
    CDir held;
    held.Open(S(home_ + "/bak"), false, false);
    const std::string swapped = home_ + "/" + c.swapped;
    Run(c.when, [&] { NobodysLink(swapped, victim_); },
        [&] { held.BackupFile(S(home_ + "/d/f.txt"), 1, false); });
    ExpectRootsUntouched();
    ASSERT_EQ(0, unlink(swapped.c_str()));
    ASSERT_EQ(0, rename((swapped + ".away").c_str(), swapped.c_str()));
  }
}

// The file's directory is nobody's link to root's directory when the call
// comes (root's own backups, in a directory of root's alone), or becomes one
// once nobody's backup was checked (nobody's backups, of nobody's file): no
// backup is put in place of root's file.
TEST_F(DirBackupSwap, ARestoreNeverFollowsNobodysLink) {
  const std::string rootBak = tmp_ / "rootbak";
  ASSERT_EQ(0, mkdir(rootBak.c_str(), 0700));
  ASSERT_TRUE(MakeOwned(rootBak + "/f@20200101_000000.txt", "root's backup", 0, 0600));
  ASSERT_TRUE(MakeOwned(home_ + "/bak/f@20200101_000000.txt", "nobody's backup", kNobody, 0644));
  const struct {
    const char* what;
    When when;
    std::string backups;
  } kCases[] = {
      {"before the call", When::kBefore, rootBak},
      {"once the backup was checked", When::kBackupChecked, home_ + "/bak"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MakeVictim();
    CDir held;
    held.Open(S(c.backups), false, false);
    const std::string swapped = home_ + "/d";
    Run(c.when, [&] { NobodysLink(swapped, victim_); },
        [&] { held.RestoreFile(S(swapped + "/f.txt")); });
    ExpectRootsUntouched();
    ASSERT_EQ(0, unlink(swapped.c_str()));
    ASSERT_EQ(0, rename((swapped + ".away").c_str(), swapped.c_str()));
  }
}

// A user restores its file in a directory it may write to and search but
// not read (a drop box, 1733): the restore needs no more than that.
TEST_F(DirBackupSwap, ARestoreNeedsOnlySearchOnTheFilesDirectory) {
  const std::string box = tmp_ / "box";
  ASSERT_EQ(0, mkdir(box.c_str(), 0755));
  ASSERT_EQ(0, chmod(box.c_str(), 01733));
  ASSERT_TRUE(MakeOwned(box + "/f.txt", "live", kNobody, 0644));
  const std::string bak = home_ + "/bak";
  ASSERT_EQ(0, chmod(bak.c_str(), 0700));
  const int status = kelu_test::RunInForkedChild([&] {
    if (setgid(kNoGroup) != 0 || setuid(kNobody) != 0) return 2;
    CDir held;
    held.Open(S(bak), false, false);
    held.BackupFile(S(box + "/f.txt"), 3, false);
    if (!WriteText(box + "/f.txt", "changed")) return 3;
    return held.RestoreFile(S(box + "/f.txt")) ? 0 : 4;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("live", ReadText(box + "/f.txt"));
}

}  // namespace
