// Another user racing a root caller for real: a child process running as
// nobody exchanges two names of a directory it owns in a tight loop
// (renameat2 with RENAME_EXCHANGE), one of them a link to a directory of
// root's, while the test runs the operation a bounded number of times. Run
// as root only (the others need another user to race them).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/sanitizer.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;
using kelu_test::EntryNames;
using kelu_test::S;
using kelu_test::TempDir;
using kelu_test::WriteText;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// A child running as nobody that exchanges the names a and b of dir until
// it is stopped (or, bounded, for a minute).
class Racer {
 public:
  Racer(const std::string& dir, const char* a, const char* b) {
    pid_ = fork();
    if (pid_ != 0) return;
    if (setgid(kNoGroup) != 0 || setuid(kNobody) != 0) _exit(2);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) _exit(3);
    alarm(60);
    for (;;) renameat2(fd, a, fd, b, RENAME_EXCHANGE);
  }
  ~Racer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

// Rounds of a race: as many as fit in about a second (stretched under a
// sanitizer), at most max.
class Rounds {
 public:
  explicit Rounds(int max) : max_(max), start_(std::chrono::steady_clock::now()) {}
  bool Next() {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    return done_++ < max_ && seconds < 1.0 * kelu_test::kSlowdown;
  }

 private:
  int max_;
  int done_ = 0;
  std::chrono::steady_clock::time_point start_;
};

class DirRealRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, raced by nobody";
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
    home_ = tmp_ / "home";
    ASSERT_EQ(0, mkdir(home_.c_str(), 0755));
    ASSERT_EQ(0, chown(home_.c_str(), kNobody, kNoGroup));
    victim_ = tmp_ / "victim";
    ASSERT_EQ(0, mkdir(victim_.c_str(), 0755));
    ASSERT_TRUE(WriteText(victim_ + "/secret", "root's"));
  }
  void ExpectVictimUntouched() {
    EXPECT_EQ(std::vector<std::string>{"secret"}, EntryNames(victim_));
    struct stat st;
    ASSERT_EQ(0, stat(victim_.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0755u, st.st_mode & 07777);
  }

  TempDir tmp_;
  std::string home_;
  std::string victim_;
};

// The destination home/x is exchanged between a dangling link and a link to
// root's directory: no move or copy into it ever succeeds, and nothing goes
// into root's directory or changes its owner.
TEST_F(DirRealRace, ADestinationNobodySwapsIsNeverFollowed) {
  ASSERT_EQ(0, symlink("nowhere", (home_ + "/x").c_str()));
  ASSERT_EQ(0, symlink(victim_.c_str(), (home_ + "/y").c_str()));
  const std::string src = tmp_ / "src";
  Racer racer(home_, "x", "y");
  ASSERT_TRUE(racer.Started());
  int done = 0;
  for (Rounds rounds(300); rounds.Next();) {
    if (!kelu_test::Exists(src)) {
      ASSERT_EQ(0, mkdir(src.c_str(), 0755));
      ASSERT_TRUE(WriteText(src + "/f", "src"));
    }
    try {
      CDir::TransferDir(S(src), S(home_ + "/x"), true);
      ++done;
    } catch (const Kelu::dirExp&) {
    }
    try {
      CDir::DuplicateDir(S(src), S(home_ + "/x"), true, true, true, false);
      ++done;
    } catch (const Kelu::dirExp&) {
    }
  }
  EXPECT_EQ(0, done);
  ExpectVictimUntouched();
}

// home/u, a directory nobody owns on the way to the removed x, is exchanged
// with nobody's link to root's directory, which holds an x too: root's
// RemoveDir of home/u/x removes nobody's x or refuses, and never what the
// link leads to.
TEST_F(DirRealRace, ARemovalNeverFollowsALinkNobodyPutsOnTheWay) {
  const std::string u = home_ + "/u";
  ASSERT_EQ(0, mkdir(u.c_str(), 0755));
  ASSERT_EQ(0, chown(u.c_str(), kNobody, kNoGroup));
  ASSERT_EQ(0, symlink(victim_.c_str(), (home_ + "/l").c_str()));
  ASSERT_EQ(0, lchown((home_ + "/l").c_str(), kNobody, kNoGroup));
  ASSERT_EQ(0, mkdir((victim_ + "/x").c_str(), 0755));
  ASSERT_TRUE(WriteText(victim_ + "/x/data", "root's"));
  // nobody's directory, whichever name holds it.
  const int own = open(u.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_LE(0, own);
  Racer racer(home_, "u", "l");
  ASSERT_TRUE(racer.Started());
  for (Rounds rounds(1000); rounds.Next();) {
    struct stat st;
    if (fstatat(own, "x", &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ASSERT_EQ(0, mkdirat(own, "x", 0755));
    }
    try {
      CDir::RemoveDir(S(u + "/x"), true, true);
    } catch (const Kelu::dirExp&) {
    }
  }
  close(own);
  EXPECT_EQ("root's", kelu_test::ReadText(victim_ + "/x/data"));
  EXPECT_EQ((std::vector<std::string>{"secret", "x"}), EntryNames(victim_));
}

// A subdirectory of a tree nobody owns is exchanged with a link to root's
// directory while root lists the tree without following links: nothing of
// root's directory is ever listed.
TEST_F(DirRealRace, AListingNeverEntersASubdirectoryNobodySwapsForALink) {
  const std::string tree = home_ + "/tree";
  ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
  ASSERT_EQ(0, mkdir((tree + "/sub").c_str(), 0755));
  ASSERT_TRUE(WriteText(tree + "/sub/own", "own"));
  ASSERT_EQ(0, symlink(victim_.c_str(), (tree + "/alt").c_str()));
  ASSERT_EQ(0, chown(tree.c_str(), kNobody, kNoGroup));
  ASSERT_EQ(0, mkdir((victim_ + "/secretdir").c_str(), 0755));
  CDir dir;
  dir.Open(S(tree), false, false);
  Racer racer(tree, "sub", "alt");
  ASSERT_TRUE(racer.Started());
  int leaked = 0;
  for (Rounds rounds(300); rounds.Next();) {
    std::vector<stringEx> out;
    stringEx pattern("*");
    try {
      dir.GetAllFiles(out, pattern, true, true, true, false);
    } catch (const Kelu::dirExp&) {
    }
    try {
      dir.GetAllSubDirs(out, pattern, true, true, false, true, false);
    } catch (const Kelu::dirExp&) {
    }
    for (const stringEx& path : out) {
      if (kelu_test::Str(path).find("secret") != std::string::npos) ++leaked;
    }
  }
  EXPECT_EQ(0, leaked);
}

}  // namespace
