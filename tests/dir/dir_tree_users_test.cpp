// Tree operations among users: a user who may only search a directory on
// the way, links of another user that a copy or move makes, and another
// user's link on the way to what a top link names. Run as root only (the
// others cannot give files to another user or act as one).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/fresh.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace {

using Kelu::CDir;
using kelu_test::CatchDirExp;
using kelu_test::CrossDevices;
using kelu_test::Exists;
using kelu_test::IsLink;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

constexpr uid_t kNobody = 65534;

class DirTreeUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  }
  // A directory below tmp_ of owner's, with mode.
  std::string MakeDir(const char* name, uid_t owner, mode_t mode) {
    const std::string path = tmp_ / name;
    if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), owner, owner) != 0 ||
        chmod(path.c_str(), mode) != 0) {
      ADD_FAILURE() << "cannot make " << path;
    }
    return path;
  }
  TempDir tmp_;
};

// uid 1000 copies from below a directory of mode 0711 (a common home
// directory's), and copies, moves (across file systems too) and removes its
// own in a sticky directory of mode 1733, as cp, mv and rm let it: the
// directories that hold the top names are only searched.
TEST_F(DirTreeUsers, AUserWorksBelowDirectoriesItMayOnlySearch) {
  const std::string x = MakeDir("x", 0, 0711);
  ASSERT_EQ(0, mkdir((x + "/pub").c_str(), 0755));
  ASSERT_TRUE(WriteText(x + "/pub/f", "pub"));
  const std::string drop = MakeDir("drop", 0, 01733);
  const std::string home = MakeDir("home", 1000, 0755);
  const struct {
    const char* what;
    std::function<void()> op;
  } kCases[] = {
      {"copy from below 0711",
       [&] { CDir::DuplicateDir(S(x + "/pub"), S(home + "/c"), false, true, true, false); }},
      {"copy into 1733",
       [&] { CDir::DuplicateDir(S(x + "/pub"), S(drop + "/mine"), false, true, true, false); }},
      {"copy into the 1733 directory itself",
       [&] { CDir::DuplicateDir(S(x + "/pub"), S(drop), true, true, true, false); }},
      {"remove in 1733", [&] { CDir::RemoveDir(S(drop + "/mine"), true, true); }},
      {"move a tree into 1733, two file systems",
       [&] {
         CrossDevices devices;
         CDir::TransferDir(S(home + "/c"), S(drop + "/moved"), true);
       }},
      {"move a link into 1733, two file systems",
       [&] {
         CrossDevices devices;
         CDir::TransferDir(S(home + "/l"), S(drop + "/l"), true);
       }},
  };
  const int status = kelu_test::RunInForkedChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(1000) != 0 || setuid(1000) != 0) return 2;
    if (symlink((x + "/pub").c_str(), (home + "/l").c_str()) != 0) return 3;
    int failed = 0;
    for (const auto& c : kCases) {
      const Thrown e = CatchDirExp(c.op);
      if (e.code != -1) {
        fprintf(stderr, "%s: %s\n", c.what, e.message.c_str());
        ++failed;
      }
    }
    return failed == 0 ? 0 : 10 + failed;
  });
  EXPECT_EQ(0, status);
  EXPECT_FALSE(Exists(drop + "/mine"));
  EXPECT_EQ("pub", ReadText(drop + "/f"));
  EXPECT_FALSE(Exists(home + "/c"));
  EXPECT_EQ("pub", ReadText(drop + "/moved/f"));
  EXPECT_EQ(x + "/pub", kelu_test::LinkTarget(drop + "/l"));
  EXPECT_FALSE(Exists(home + "/l"));
}

// Links of nobody's that root moves across file systems or copies stay
// nobody's (as mv and cp -a leave them), so that when nobody renames one
// where it may (a name of its own directory) to lead root's later removal
// to root's directory, the walk refuses it as any link of nobody's.
TEST_F(DirTreeUsers, LinksACopyOrMoveMakesKeepTheirOwner) {
  const std::string vault = MakeDir("vault", 0, 0755);
  const std::string src = MakeDir("src", kNobody, 0755);
  const std::string home = MakeDir("home", kNobody, 0755);
  ASSERT_EQ(0, mkdir((src + "/proj").c_str(), 0755));
  ASSERT_EQ(0, chown((src + "/proj").c_str(), kNobody, kNobody));
  const struct {
    const char* what;
    std::function<void()> op;
    const char* link;  // below home, the link made
  } kCases[] = {
      {"a tree moved, two file systems",
       [&] {
         CrossDevices devices;
         CDir::TransferDir(S(src + "/proj"), S(home + "/proj"), true);
       },
       "proj/lnk"},
      {"a tree copied into nobody's directory",
       [&] { CDir::DuplicateDir(S(src + "/proj"), S(home), true, true, true, false); }, "lnk"},
      {"a top link moved, two file systems",
       [&] {
         CrossDevices devices;
         CDir::TransferDir(S(src + "/proj/lnk"), S(home + "/tl"), true);
       },
       "tl"},
      {"a top link copied",
       [&] { CDir::DuplicateDir(S(src + "/tl"), S(home + "/tl"), false, true, true, false); },
       "tl"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    mkdir((vault + "/data").c_str(), 0755);
    ASSERT_TRUE(WriteText(vault + "/data/keep", "root's"));
    if (!Exists(src + "/proj")) {
      ASSERT_EQ(0, mkdir((src + "/proj").c_str(), 0755));
      ASSERT_EQ(0, chown((src + "/proj").c_str(), kNobody, kNobody));
    }
    for (const std::string& l : {src + "/proj/lnk", src + "/tl"}) {
      unlink(l.c_str());
      ASSERT_EQ(0, symlink(vault.c_str(), l.c_str()));
      ASSERT_EQ(0, lchown(l.c_str(), kNobody, kNobody));
    }
    c.op();
    const std::string made = home + "/" + c.link;
    ASSERT_TRUE(IsLink(made));
    struct stat st;
    ASSERT_EQ(0, lstat(made.c_str(), &st));
    EXPECT_EQ(kNobody, st.st_uid);
    EXPECT_EQ(kNobody, st.st_gid);
    // nobody's rename within its own directories.
    ASSERT_EQ(0, rename(made.c_str(), (home + "/work").c_str()));
    CatchDirExp([&] { CDir::RemoveDir(S(home + "/work/data"), true, true); });
    EXPECT_EQ("root's", ReadText(vault + "/data/keep"));
    ASSERT_EQ(0, unlink((home + "/work").c_str()));
  }
}

// root's top link leads through u's directory www, which u swaps for its
// own link to a directory of root's that u may not read, before the copy
// and while it reads the top link: the link's text is walked as a path
// given by the caller is, so u's link is refused and nothing of root's is
// copied into u's directory.
struct SwapOnReadLink {
  static std::function<void()> swap;
  static ssize_t ReadLinkAt(int dirFd, const char* name, char* buf, size_t size) {
    const ssize_t n = ::readlinkat(dirFd, name, buf, size);
    if (swap) {
      const std::function<void()> now = swap;
      swap = nullptr;
      now();
    }
    return n;
  }
};
std::function<void()> SwapOnReadLink::swap;

TEST_F(DirTreeUsers, ATopLinksTextIsWalkedAsAPath) {
  const std::string vault = MakeDir("vault", 0, 0700);
  ASSERT_EQ(0, mkdir((vault + "/site").c_str(), 0700));
  ASSERT_TRUE(WriteText(vault + "/site/secret", "root's"));
  const std::string home = MakeDir("home", kNobody, 0755);
  const std::string srv = MakeDir("srv", 0, 0755);
  const std::string site = srv + "/site";
  ASSERT_EQ(0, symlink((home + "/www/site").c_str(), site.c_str()));
  const std::function<void()> swapWww = [&] {
    ASSERT_EQ(0, rename((home + "/www").c_str(), (home + "/www.old").c_str()));
    ASSERT_EQ(0, symlink(vault.c_str(), (home + "/www").c_str()));
    ASSERT_EQ(0, lchown((home + "/www").c_str(), kNobody, kNobody));
  };
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "swapped while the link is read" : "swapped before");
    ASSERT_EQ(0, mkdir((home + "/www").c_str(), 0755));
    ASSERT_EQ(0, mkdir((home + "/www/site").c_str(), 0755));
    ASSERT_TRUE(WriteText(home + "/www/site/page", "u's"));
    ASSERT_EQ(0, chown((home + "/www").c_str(), kNobody, kNobody));
    // The link is followed while www is u's directory.
    CDir::DuplicateDir(S(site), S(home + "/backup"), false, true, true, false);
    EXPECT_EQ("u's", ReadText(home + "/backup/page"));
    CDir::RemoveDir(S(home + "/backup"), true, true);
    Thrown e;
    if (during) {
      SwapOnReadLink::swap = swapWww;
      kelu_test::ScopedSeam<ssize_t (*)(int, const char*, char*, size_t)> seam(
          Kelu::GetDirPosixCalls().readlinkat, SwapOnReadLink::ReadLinkAt);
      e = CatchDirExp(
          [&] { CDir::DuplicateDir(S(site), S(home + "/backup"), false, true, true, false); });
      EXPECT_FALSE(SwapOnReadLink::swap);
    } else {
      swapWww();
      e = CatchDirExp(
          [&] { CDir::DuplicateDir(S(site), S(home + "/backup"), false, true, true, false); });
    }
    EXPECT_EQ(10, e.code) << e.message;
    EXPECT_NE(std::string::npos, e.message.find("= 13\n")) << e.message;
    EXPECT_FALSE(Exists(home + "/backup/secret"));
    CDir::RemoveDir(S(home + "/backup"), true, true);
    ASSERT_EQ(0, unlink((home + "/www").c_str()));
    CDir::RemoveDir(S(home + "/www.old"), true, true);
  }
}

}  // namespace
