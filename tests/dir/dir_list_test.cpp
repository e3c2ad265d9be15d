// Directory enumeration and wildcard listings.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace {

using Kelu::CDir;
using Kelu::DIR_COOKIE;
using Kelu::GetDirPosixCalls;
using Kelu::stringEx;
using kelu_test::CatchDirExp;
using kelu_test::ScopedCwd;
using kelu_test::ScopedSeam;
using kelu_test::Sorted;
using kelu_test::Str;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::Under;
using kelu_test::WriteText;
using List = std::vector<std::string>;

// A tree of every kind of entry:
//   a.txt b.log abc ac abcd ABC .hidden [x] lf -> a.txt, ld -> sub, dangling -> none
//   sub/c.txt sub/.h2 sub/deep/d.txt .hdir/e.txt
class DirList : public ::testing::Test {
 protected:
  // Builds the tree shown above and opens dir_ on it; the three links cover a link to a file, a
  // link to a directory and a link to a missing name.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    for (const char* d : {"sub", "sub/deep", ".hdir"}) {
      ASSERT_EQ(0, mkdir((tmp_ / d).c_str(), 0755));
    }
    for (const char* f : {"a.txt", "b.log", "abc", "ac", "abcd", "ABC", ".hidden", "[x]",
                          "sub/c.txt", "sub/.h2", "sub/deep/d.txt", ".hdir/e.txt"}) {
      ASSERT_TRUE(WriteText(tmp_ / f, f));
    }
    ASSERT_EQ(0, symlink("a.txt", (tmp_ / "lf").c_str()));
    ASSERT_EQ(0, symlink("sub", (tmp_ / "ld").c_str()));
    ASSERT_EQ(0, symlink("none", (tmp_ / "dangling").c_str()));
    dir_.Open(tmp_.path().c_str(), false, false);
  }

  // Lists matching files with the ignore-errors flag off, checks that the returned count equals
  // the size of out (which starts empty), and returns the paths sorted so that comparisons ignore
  // listing order.
  List Files(const char* pattern, bool recursive, bool hidden, bool descendLinks = true) {
    std::vector<stringEx> out;
    stringEx p(pattern);
    const uint32_t n = dir_.GetAllFiles(out, p, recursive, hidden, false, descendLinks);
    EXPECT_EQ(out.size(), n);
    return Sorted(out);
  }
  // Same as Files for subdirectories; with dots true, "." and ".." are listed as entries, as the
  // cases below show.
  List SubDirs(const char* pattern, bool recursive, bool hidden, bool dots) {
    std::vector<stringEx> out;
    stringEx p(pattern);
    dir_.GetAllSubDirs(out, p, recursive, hidden, dots, false);
    return Sorted(out);
  }

  TempDir tmp_;
  CDir dir_;
};

// Each case lists only the held directory. "?" matches one character and "*" any run, against the
// whole name with case kept: "a?c" matches abc but neither ac nor abcd. Hidden names need hidden
// true even for "*". Without it, "*" gives eight names. lf is listed as a file through its link,
// while ld, a directory, and dangling, which has no target, are not.
TEST_F(DirList, WildcardsMatchWholeNamesWithCase) {
  const std::string& t = tmp_.path();
  struct Case {
    const char* pattern;
    bool hidden;
    List expected;
  } const kCases[] = {
      {"a?c", false, Under(t, {"abc"})},
      {"ABC", false, Under(t, {"ABC"})},
      {"*.txt", false, Under(t, {"a.txt"})},
      {"[x]", false, Under(t, {"[x]"})},  // no character classes
      {"x", false, {}},
      {"*", false, Under(t, {"a.txt", "b.log", "abc", "ac", "abcd", "ABC", "[x]", "lf"})},
      {"*", true, Under(t, {"a.txt", "b.log", "abc", "ac", "abcd", "ABC", "[x]", "lf", ".hidden"})},
      {".*", false, {}},
      {".*", true, Under(t, {".hidden"})},
  };
  for (const Case& c : kCases) {
    // The pattern is streamed so that a failing case names itself.
    EXPECT_EQ(c.expected, Files(c.pattern, false, c.hidden)) << c.pattern;
  }
}

// GetAllFiles writes "*" back into an empty pattern passed by reference; eight is the same count
// as "*" gives without hidden entries.
TEST_F(DirList, EmptyPatternListsEverythingAndBecomesAStar) {
  std::vector<stringEx> out;
  stringEx pattern;
  dir_.GetAllFiles(out, pattern, false, false, false);
  EXPECT_EQ("*", Str(pattern));
  EXPECT_EQ(8u, out.size());
  stringEx again;
  // GetAllSubDirs rewrites an empty pattern the same way; only the rewrite is checked here, not
  // what it appends.
  dir_.GetAllSubDirs(out, again, false, false, false, false);
  EXPECT_EQ("*", Str(again));
}

TEST_F(DirList, PatternsWithADirectoryPartListThere) {
  const std::string sub = tmp_ / "sub";
  // Slash and backslash are both accepted as separators, and an absolute directory part works too.
  EXPECT_EQ(Under(sub, {"c.txt"}), Files("sub/*.txt", false, false));
  EXPECT_EQ(Under(sub, {"c.txt"}), Files("sub\\*.txt", false, false));
  EXPECT_EQ(Under(sub, {"c.txt"}), Files((sub + "/c.*").c_str(), false, false));
  // A pattern naming a directory has an empty name part: every entry there.
  EXPECT_EQ(Under(sub, {"c.txt", ".h2"}), Files((sub + "/").c_str(), false, true));
  // A relative directory part is taken below the held directory, not the
  // working directory.
  ScopedCwd cwd("/");
  // With the working directory moved to "/", a lookup relative to it would find no sub/deep.
  EXPECT_EQ(Under(tmp_ / "sub/deep", {"d.txt"}), Files("sub/deep/*", false, false));
  // A missing directory fails in the opening, unchanged.
  EXPECT_EQ(3, CatchDirExp([&] { Files("nodir/*", false, false); }).code);
}

TEST_F(DirList, ABareNameIsADirectoryOnlyWhenTheHeldDirectoryHasOne) {
  // The working directory holds a directory named like a file of the held
  // directory, and nothing named like its subdirectory.
  TempDir elsewhere;
  ASSERT_EQ(0, mkdir((elsewhere / "abc").c_str(), 0755));
  ScopedCwd cwd(elsewhere.path());
  ASSERT_TRUE(cwd.ok());
  // "abc" is a file in tmp_, so it is matched as a name even though the working directory has a
  // directory abc.
  EXPECT_EQ(Under(tmp_.path(), {"abc"}), Files("abc", false, false));
  // "sub" is a directory of tmp_, so its contents are listed; a bare "." lists no files even with
  // hidden entries shown.
  EXPECT_EQ(Under(tmp_ / "sub", {"c.txt"}), Files("sub", false, false));
  EXPECT_EQ(List{}, Files(".", false, true));
}

// Without hidden entries, ld is walked like sub because links are followed by default, giving
// ld/c.txt and ld/deep/d.txt; dangling is still absent.
TEST_F(DirList, RecursionListsEachDirectoryBeforeItsSubdirectories) {
  const std::string& t = tmp_.path();
  const List all = Under(t, {"a.txt", "b.log", "abc", "ac", "abcd", "ABC", "[x]", "lf", "sub/c.txt",
                             "sub/deep/d.txt", "ld/c.txt", "ld/deep/d.txt"});
  EXPECT_EQ(all, Files("*", true, false));
  // Hidden directories are searched only with hidden entries.
  List withHidden = all;
  for (const char* h : {".hidden", "sub/.h2", "ld/.h2", ".hdir/e.txt"})
    withHidden.push_back(t + "/" + h);
  std::sort(withHidden.begin(), withHidden.end());
  // Hidden on adds .hidden, .h2 under both sub and ld, and the file inside .hdir.
  EXPECT_EQ(withHidden, Files("*", true, true));

  // Order: the held directory's files first, each directory's before those of
  // its subdirectories.
  std::vector<stringEx> out;
  stringEx pattern("*.txt");
  // The last argument false stops links being followed, so ld's copies drop out and three .txt
  // files remain; out is read unsorted to check the order.
  dir_.GetAllFiles(out, pattern, true, false, false, false);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(t + "/a.txt", Str(out[0]));
  EXPECT_EQ(t + "/sub/c.txt", Str(out[1]));
  EXPECT_EQ(t + "/sub/deep/d.txt", Str(out[2]));
}

TEST_F(DirList, SymbolicallyLinkedDirectoriesAreEnteredUnlessAsked) {
  const std::string& t = tmp_.path();
  // Following is off, so nothing under ld appears among the files.
  const List files = Files("*.txt", true, false, false);
  EXPECT_EQ(Under(t, {"a.txt", "sub/c.txt", "sub/deep/d.txt"}), files);
  // Still listed as a subdirectory, never walked.
  std::vector<stringEx> out;
  stringEx pattern("*");
  // ld comes from reading tmp_ itself and is listed, but nothing below it appears.
  dir_.GetAllSubDirs(out, pattern, true, false, false, false, false);
  EXPECT_EQ(Under(t, {"ld", "sub", "sub/deep"}), Sorted(out));
}

// up leads from sub/deep to sub and top leads to tmp_. Both resolve to a directory already on the
// current path from the top, so they are listed but not entered. No file appears twice and the
// walk ends, even with links followed.
TEST_F(DirList, ALinkToAnAncestorIsNotWalkedAgain) {
  const std::string& t = tmp_.path();
  ASSERT_EQ(0, symlink("..", (tmp_ / "sub/deep/up").c_str()));
  ASSERT_EQ(0, symlink(t.c_str(), (tmp_ / "sub/top").c_str()));
  EXPECT_EQ(Under(t, {"a.txt", "sub/c.txt", "sub/deep/d.txt", "ld/c.txt", "ld/deep/d.txt"}),
            Files("*.txt", true, false));
  EXPECT_EQ(Under(t, {"ld", "ld/deep", "ld/deep/up", "ld/top", "sub", "sub/deep", "sub/deep/up",
                      "sub/top"}),
            SubDirs("*", true, false, false));
}

TEST_F(DirList, SubdirectoryListingsAreDepthFirstAndDotsAreNeverEntered) {
  const std::string& t = tmp_.path();
  // Without dots or hidden entries, only ld and sub appear at the top level.
  EXPECT_EQ(Under(t, {"ld", "sub"}), SubDirs("*", false, false, false));
  EXPECT_EQ(Under(t, {".", "..", ".hdir", "ld", "sub"}), SubDirs("*", false, true, true));
  // Recursively, each walked directory adds its own "." and "..", which are listed but never
  // walked, so the listing does not loop.
  EXPECT_EQ(Under(t, {".", "..", "ld", "ld/.", "ld/..", "ld/deep", "ld/deep/.", "ld/deep/..", "sub",
                      "sub/.", "sub/..", "sub/deep", "sub/deep/.", "sub/deep/.."}),
            SubDirs("*", true, false, true));
  // The pattern applies at every level; non-matching directories are walked.
  EXPECT_EQ(Under(t, {"ld/deep", "sub/deep"}), SubDirs("d*", true, false, false));

  // A second CDir on sub; deeper and zz are added after the fixture ran, so sub holds deep and zz,
  // and deep holds deeper.
  std::vector<stringEx> out;
  stringEx pattern("*");
  CDir sub;
  sub.Open((tmp_ / "sub").c_str(), false, false);
  ASSERT_EQ(0, mkdir((tmp_ / "sub/deep/deeper").c_str(), 0755));
  ASSERT_EQ(0, mkdir((tmp_ / "sub/zz").c_str(), 0755));
  sub.GetAllSubDirs(out, pattern, true, false, false, false);
  // deep's own subdirectory comes right after deep, before deep's siblings.
  ASSERT_EQ(3u, out.size());
  const std::string first = Str(out[0]);
  // The order in which deep and zz are read is not fixed, so both placements are accepted; in
  // each, deeper must come straight after deep.
  if (first == tmp_ / "sub/deep") {
    EXPECT_EQ(tmp_ / "sub/deep/deeper", Str(out[1]));
  } else {
    EXPECT_EQ(tmp_ / "sub/deep/deeper", Str(out[2]));
  }
}

// Results are appended to out, and the count returned is out's whole size: 1 kept + 1 match = 2,
// then 3.
TEST_F(DirList, ListingsAppendAndReturnTheWholeCount) {
  std::vector<stringEx> out;
  out.push_back(stringEx("kept"));
  stringEx pattern("a.txt");
  EXPECT_EQ(2u, dir_.GetAllFiles(out, pattern, false, false, false));
  EXPECT_EQ(3u, dir_.GetAllFiles(out, pattern, false, false, false));
  EXPECT_EQ("kept", Str(out[0]));
}

// Listing "/" must give "/tmp", with the separator not doubled after the root.
TEST_F(DirList, TheRootDirectoryIsListedItself) {
  CDir root;
  root.Open("/", false, false);
  std::vector<stringEx> out;
  stringEx pattern("*");
  root.GetAllSubDirs(out, pattern, false, false, false, false);
  const List dirs = Sorted(out);
  EXPECT_NE(dirs.end(), std::find(dirs.begin(), dirs.end(), "/tmp"));
}

// GetAllSubDirs on a CDir never opened returns 0 without throwing. GetAllFiles throws 19, wrapping
// the open's "nothing to open" error with an empty base dir.
TEST(DirListEmpty, AnObjectWithoutDirectoryListsNothingOrFails) {
  CDir none;
  std::vector<stringEx> out;
  stringEx pattern("*");
  EXPECT_EQ(0u, none.GetAllSubDirs(out, pattern, true, true, false, false));
  const Thrown t = CatchDirExp([&] { none.GetAllFiles(out, pattern, false, false, false); });
  EXPECT_EQ(19, t.code);
  EXPECT_EQ("CDir::GetAllFiles - failed find files\n  base dir = \n@ CDir::Open - nothing to open",
            t.message);
}

// FindNextFile keeps its place in the cookie and returns false at the end, leaving the cookie null
// and path empty; the same cookie is then reused by FindNextSubDir.
TEST_F(DirList, EnumeratorsSplitFilesFromDirectoriesAndShareTheirCookie) {
  std::vector<stringEx> files;
  DIR_COOKIE cookie;
  stringEx path;
  while (dir_.FindNextFile(cookie, path, false)) files.push_back(path);
  EXPECT_TRUE(cookie.IsNull());
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(Under(tmp_.path(), {"a.txt", "b.log", "abc", "ac", "abcd", "ABC", "[x]", "lf"}),
            Sorted(files));

  std::vector<stringEx> dirs;
  while (dir_.FindNextSubDir(cookie, path, true, true)) {
    dirs.push_back(path);
    // A copy shares the stream: the original goes on from where it stands.
    DIR_COOKIE copy(cookie);
    if (copy.GetStream() != cookie.GetStream()) ADD_FAILURE();
  }
  EXPECT_EQ(Under(tmp_.path(), {".", "..", ".hdir", "ld", "sub"}), Sorted(dirs));

  // Stopping early: the last owner closes the stream.
  static int closes;
  closes = 0;
  ScopedSeam<int (*)(DIR*)> count(GetDirPosixCalls().closedir, [](DIR* d) {
    ++closes;
    return ::closedir(d);
  });
  {
    // Releasing early while copy still holds the stream must not close it; copy's destruction at
    // the end of the block closes it once.
    DIR_COOKIE early;
    ASSERT_TRUE(dir_.FindNextFile(early, path, true));
    DIR_COOKIE copy = early;
    early.Release();
    EXPECT_EQ(0, closes);
  }
  EXPECT_EQ(1, closes);
}

// In each round, four threads copy and release the cookie while the main thread releases its own.
// closedir must run exactly once per round, so after round r the count is r + 1.
TEST_F(DirList, CookieCopiesMayBeReleasedOnManyThreads) {
  static std::atomic<int> closes;
  closes = 0;
  ScopedSeam<int (*)(DIR*)> count(GetDirPosixCalls().closedir, [](DIR* d) {
    ++closes;
    return ::closedir(d);
  });
  for (int round = 0; round < 20; ++round) {
    DIR_COOKIE cookie;
    stringEx path;
    ASSERT_TRUE(dir_.FindNextFile(cookie, path, true));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // The lambda owns its copy by value, so each thread drops its own share independently of the
      // others.
      threads.emplace_back([copy = cookie]() mutable {
        DIR_COOKIE another(copy);
        copy.Release();
      });
    }
    cookie.Release();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(round + 1, closes.load());
  }
}

// A subdirectory that cannot be opened (no read permission, no descriptor
// left) is no empty one: the listing fails with it unless told to ignore
// the errors below, and then skips it alone.
TEST(DirListUnreadable, ASubdirectoryThatCannotBeOpenedFailsTheListing) {
  // locked holds a file and a subdirectory, and g sits at the top. The seam makes openat of
  // "locked/" fail with the error set below.
  TempDir tmp;
  ASSERT_EQ(0, mkdir((tmp / "locked").c_str(), 0755));
  ASSERT_TRUE(WriteText(tmp / "locked/f", "x"));
  ASSERT_EQ(0, mkdir((tmp / "locked/in").c_str(), 0755));
  ASSERT_TRUE(WriteText(tmp / "g", "x"));
  const std::string refused = tmp / "locked/";
  kelu_test::RefuseOpenDir::Path() = refused;
  ScopedSeam<int (*)(int, const char*, int, mode_t)> fail(GetDirPosixCalls().openat,
                                                          kelu_test::RefuseOpenDir::OpenAt);
  CDir dir;
  dir.Open(tmp.path().c_str(), false, false);
  // Both a permission error and a full descriptor table must fail the listing, not read as an
  // empty directory.
  for (const int err : {EACCES, EMFILE}) {
    kelu_test::RefuseOpenDir::Error() = err;
    // The shared tail of both messages: the failed directory, its depth of 1, and the open's own
    // error.
    const std::string cause =
        "\n  failed dir = " + refused +
        "\n  depth      = 1\n@ CDir::Open - failed open dir\n  dir to open = " + refused +
        "\n  error code  = " + std::to_string(err);
    std::vector<stringEx> out;
    stringEx pattern("*");
    // A recursive file listing reports code 20 from GetAllSubDirs, so the walk below the held
    // directory goes through it.
    Thrown t = CatchDirExp([&] { dir.GetAllFiles(out, pattern, true, false, false); });
    EXPECT_EQ(20, t.code) << err;
    EXPECT_EQ(0u, t.message.find("CDir::GetAllSubDirs - failed find subdirs\n  base dir   = " +
                                 tmp.path() + "/" + cause))
        << t.message;
    out.clear();
    // Ignoring errors drops locked and everything under it, leaving only g.
    dir.GetAllFiles(out, pattern, true, false, true);
    EXPECT_EQ(Under(tmp.path(), {"g"}), Sorted(out)) << err;

    out.clear();
    t = CatchDirExp([&] { dir.GetAllSubDirs(out, pattern, true, false, false, false); });
    EXPECT_EQ(20, t.code) << err;
    EXPECT_NE(std::string::npos, t.message.find(cause)) << t.message;
    out.clear();
    // locked itself is still listed, since its name was read from tmp; only entering it failed.
    dir.GetAllSubDirs(out, pattern, true, false, false, true);
    EXPECT_EQ(Under(tmp.path(), {"locked"}), Sorted(out)) << err;
  }
}

// A process that may hold 8 descriptors lists a chain of 40 directories
// whole, every listing: one that does not follow links, and ones that do,
// along a chain whose every level is reached through a link (so that its
// ".." leads elsewhere than the level above).
TEST(DirListDeep, ListingsOfADeepChainNeedFewDescriptors) {
  TempDir tmp;
  const int depth = 40;
  ASSERT_EQ(0, mkdir((tmp / "chain").c_str(), 0755));
  // The checks below expect 40 subdirectories and 40 files named f from this chain.
  ASSERT_TRUE(kelu_test::BuildChain(tmp / "chain", "d", depth));
  // real/1 ... real/40, each with a file f and a link next to the one after.
  ASSERT_EQ(0, mkdir((tmp / "real").c_str(), 0755));
  for (int i = 1; i <= depth; ++i) {
    const std::string level = tmp / ("real/" + std::to_string(i));
    ASSERT_EQ(0, mkdir(level.c_str(), 0755));
    ASSERT_TRUE(WriteText(level + "/f", "x"));
    // Level i links to ../(i+1), so level i+1 is reached as real/1/next/next/..., and ".." from
    // there leads into real, not to the link's parent.
    const std::string next = "../" + std::to_string(i + 1);
    if (i < depth) {
      ASSERT_EQ(0, symlink(next.c_str(), (level + "/next").c_str()));
    }
  }
  // The descriptor limit is set in a forked child so it does not touch the test process; each
  // return value names the step that failed, with 10 for a thrown dirExp.
  const int status = kelu_test::RunInForkedChild([&] {
    // Eight descriptors, including the three standard streams, run out long before level 40 if the
    // walk holds one descriptor per level.
    struct rlimit limit = {8, 8};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    try {
      CDir dir;
      dir.Open((tmp / "chain").c_str(), false, false);
      std::vector<stringEx> out;
      stringEx pattern("*");
      dir.GetAllSubDirs(out, pattern, true, false, false, false, false);
      if (out.size() != size_t(depth)) return 3;
      out.clear();
      pattern = "f";
      dir.GetAllFiles(out, pattern, true, false, false, false);
      if (out.size() != size_t(depth)) return 4;
      CDir linked;
      linked.Open((tmp / "real/1").c_str(), false, false);
      out.clear();
      linked.GetAllFiles(out, pattern, true, false, false);
      if (out.size() != size_t(depth)) return 5;
      out.clear();
      // "^f$" matches only the whole name f; "next" finds 39 links because level 40 has none.
      if (linked.GetAllFilesRegEx(out, stringEx("^f$"), true, false, false, false, 1) !=
          uint32_t(depth)) {
        return 6;
      }
      out.clear();
      if (linked.GetAllSubDirsRegEx(out, stringEx("next"), true, false, false, false, false, 1) !=
          uint32_t(depth - 1)) {
        return 7;
      }
    } catch (const Kelu::dirExp& e) {
      fprintf(stderr, "%s\n", e.message.c_str());
      return 10;
    }
    return 0;
  });
  EXPECT_EQ(0, status);
  kelu_test::RemoveChain(tmp / "chain", "d");
}

// Entries deeper than a path the system takes are listed whole.
TEST(DirListDeep, ATreeDeeperThanAPathIsListedWhole) {
  // In memory where it can be: a disk makes each level cost milliseconds.
  TempDir shm("/dev/shm/kelu_deep_XXXXXX");
  TempDir disk;
  // The chain is built on disk when a directory under /dev/shm could not be made.
  const TempDir& tmp = shm.path().empty() ? disk : shm;
  ASSERT_FALSE(tmp.path().empty());
  const std::string name(200, 'd');
  const int depth = 24;  // 201 bytes a level: 4,824 bytes of path
  ASSERT_TRUE(kelu_test::BuildChain(tmp.path(), name, depth));
  CDir dir;
  dir.Open(tmp.path().c_str(), false, false);
  std::vector<stringEx> out;
  stringEx pattern("f");
  const Thrown t = CatchDirExp([&] { dir.GetAllFiles(out, pattern, true, false, false); });
  // Both listings are expected to end with code -1 and all 24 files, one per level, although the
  // full path of the deepest is longer than the system accepts.
  EXPECT_EQ(-1, t.code) << t.message;
  EXPECT_EQ(size_t(depth), out.size());
  out.clear();
  const Thrown r = CatchDirExp(
      [&] { dir.GetAllFilesRegEx(out, stringEx("^f$"), true, false, false, false, 1); });
  EXPECT_EQ(-1, r.code) << r.message;
  EXPECT_EQ(size_t(depth), out.size());
  kelu_test::RemoveChain(tmp.path(), name);
}

// A failure deep down is reported once: the directory that failed and its
// depth, not one layer per level, so the message grows with the path alone.
TEST(DirListDeep, AFailureDeepDownIsReportedOnce) {
  TempDir shm("/dev/shm/kelu_deep_XXXXXX");
  TempDir disk;
  const TempDir& tmp = shm.path().empty() ? disk : shm;
  ASSERT_FALSE(tmp.path().empty());
  // Depth 300 puts locked at depth 301. The message must name it once with that depth and stay
  // under twice the path length plus 400 bytes, so it cannot grow by one layer per level.
  const int depth = 300;
  ASSERT_TRUE(kelu_test::BuildChain(tmp.path(), "d", depth));
  std::string bottom = tmp.path();
  for (int i = 0; i < depth; ++i) bottom += "/d";
  ASSERT_EQ(0, mkdir((bottom + "/locked").c_str(), 0755));
  kelu_test::RefuseOpenDir::Path() = bottom + "/locked";
  kelu_test::RefuseOpenDir::Error() = EACCES;
  Thrown t;
  {
    // The seam is scoped to this block so that RemoveChain's opens afterwards are not refused.
    ScopedSeam<int (*)(int, const char*, int, mode_t)> fail(GetDirPosixCalls().openat,
                                                            kelu_test::RefuseOpenDir::OpenAt);
    CDir dir;
    dir.Open(tmp.path().c_str(), false, false);
    std::vector<stringEx> out;
    stringEx pattern("*");
    t = CatchDirExp([&] { dir.GetAllSubDirs(out, pattern, true, false, false, false); });
  }
  EXPECT_EQ(20, t.code);
  EXPECT_NE(std::string::npos,
            t.message.find("\n  failed dir = " + bottom + "/locked/\n  depth      = 301\n@ "))
      << t.message.substr(0, 400);
  EXPECT_LT(t.message.size(), 2 * bottom.size() + 400);
  kelu_test::RemoveChain(tmp.path(), "d");
}

// Another user swaps a subdirectory for a link to a directory of the
// caller's right after the listing read its name: a listing that does not
// follow links never lists what the link leads to.
struct SwapWhenRead {
  static std::pair<dev_t, ino_t> dir;  // the directory read
  static std::string name;             // the entry whose reading swaps it
  static std::string target;
  // When the named entry is read from a stream over the recorded directory, it is swapped for a
  // link to target before the caller acts on the name. name is then cleared so the swap happens
  // once, which the test checks.
  static struct dirent* Read(DIR* d) {
    struct dirent* e = ::readdir(d);
    if (e != nullptr && !name.empty() && name == e->d_name && kelu_test::FdIs(dirfd(d), dir)) {
      // The entry's path is rebuilt from target, since tree and victim share a parent.
      const std::string path = target + "/../tree/" + name;
      kelu_test::SwapForLink(path, target);
      name.clear();
    }
    return e;
  }
};
std::pair<dev_t, ino_t> SwapWhenRead::dir;
std::string SwapWhenRead::name;
std::string SwapWhenRead::target;

TEST(DirListRace, AListingWithoutLinksNeverEntersASubdirectorySwappedForOne) {
  TempDir tmp;
  for (const char* d : {"tree", "tree/sub", "victim", "victim/inner"}) {
    ASSERT_EQ(0, mkdir((tmp / d).c_str(), 0755));
  }
  ASSERT_TRUE(WriteText(tmp / "tree/sub/own", "x"));
  ASSERT_TRUE(WriteText(tmp / "victim/secret", "x"));
  CDir dir;
  dir.Open((tmp / "tree").c_str(), false, false);
  // Both listings run recursive, with hidden entries on and links not followed; nothing from
  // victim may reach out.
  for (const bool files : {true, false}) {
    SCOPED_TRACE(files ? "GetAllFiles" : "GetAllSubDirs");
    SwapWhenRead::dir = kelu_test::NodeOf(tmp / "tree");
    SwapWhenRead::name = "sub";
    SwapWhenRead::target = tmp / "victim";
    std::vector<stringEx> out;
    {
      ScopedSeam<struct dirent* (*)(DIR*)> read(GetDirPosixCalls().readdir, SwapWhenRead::Read);
      stringEx pattern("*");
      // Whether the call throws is not checked; only what reached out matters.
      CatchDirExp([&] {
        if (files) {
          dir.GetAllFiles(out, pattern, true, true, false, false);
        } else {
          dir.GetAllSubDirs(out, pattern, true, true, false, false, false);
        }
      });
    }
    EXPECT_TRUE(SwapWhenRead::name.empty());
    for (const stringEx& path : out) {
      EXPECT_EQ(std::string::npos, Str(path).find("secret")) << Str(path);
      EXPECT_EQ(std::string::npos, Str(path).find("inner")) << Str(path);
    }
    // The swap left the original directory as sub.away; undoing it lets the second round start
    // from the same tree.
    ASSERT_EQ(0, unlink((tmp / "tree/sub").c_str()));
    ASSERT_EQ(0, rename((tmp / "tree/sub.away").c_str(), (tmp / "tree/sub").c_str()));
  }
}

// Fails the reads of a stream over the directory at one path once `after`
// entries have been read from it.
struct ReadFault {
  static std::pair<dev_t, ino_t> node;
  static DIR* stream;
  static int after;
  static int reads;
  // Remembers the stream opened over node and resets its read count. If another directory's stream
  // gets the remembered address, that stream is forgotten, so reads on it are not failed.
  static DIR* FdOpen(int fd) {
    DIR* d = ::fdopendir(fd);
    if (d != nullptr && kelu_test::FdIs(fd, node)) {
      stream = d;
      reads = 0;
    } else if (d == stream) {
      stream = nullptr;  // the failing stream was closed and its address reused
    }
    return d;
  }
  static struct dirent* Read(DIR* d) {
    // Only reads on the chosen stream are counted; from read after+1 on, each fails with EBADF,
    // e.g. with after 4 the fifth read fails.
    if (d == stream && reads++ >= after) {
      errno = EBADF;
      return nullptr;
    }
    return ::readdir(d);
  }
};
std::pair<dev_t, ino_t> ReadFault::node;
DIR* ReadFault::stream;
int ReadFault::after;
int ReadFault::reads;

class DirListReadFault : public ::testing::Test {
 protected:
  // Tree of f, sub/g and sub/deep/h; stream is reset so a pointer left from an earlier test is
  // never matched.
  void SetUp() override {
    ASSERT_EQ(0, mkdir((tmp_ / "sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir((tmp_ / "sub/deep").c_str(), 0755));
    ASSERT_TRUE(WriteText(tmp_ / "f", "x"));
    ASSERT_TRUE(WriteText(tmp_ / "sub/g", "x"));
    ASSERT_TRUE(WriteText(tmp_ / "sub/deep/h", "x"));
    dir_.Open(tmp_.path().c_str(), false, false);
    ReadFault::stream = nullptr;
  }
  // Points the fault at the directory failing, installs both seams for one GetAllFiles call with
  // "*" and no hidden entries, and returns what was thrown.
  Thrown List(const std::string& failing, int after, bool recursive, bool ignoreErrors,
              std::vector<stringEx>& out) {
    ReadFault::node = kelu_test::NodeOf(failing);
    ReadFault::after = after;
    ScopedSeam<DIR* (*)(int)> open(GetDirPosixCalls().fdopendir, ReadFault::FdOpen);
    ScopedSeam<struct dirent* (*)(DIR*)> read(GetDirPosixCalls().readdir, ReadFault::Read);
    stringEx pattern("*");
    return CatchDirExp([&] { dir_.GetAllFiles(out, pattern, recursive, false, ignoreErrors); });
  }
  std::string Base(const std::string& d) { return "  base dir = " + d + "\n"; }

  TempDir tmp_;
  CDir dir_;
  const std::string kReadFailure =
      "PosixReadDir - error enum entries in the directory\n  error code = " +
      std::to_string(EBADF) +
      "\n  error desc = the argument does not refer to an open directory stream";
};

TEST_F(DirListReadFault, APlainListingLosesADirectoryFailingBeforeItsFirstFile) {
  std::vector<stringEx> out;
  // The held directory fails on its first read without recursion: nothing is thrown and nothing is
  // listed.
  const Thrown t = List(tmp_.path() + "/", 0, false, false, out);
  EXPECT_EQ(-1, t.code) << t.message;
  EXPECT_TRUE(out.empty());
}

TEST_F(DirListReadFault, APlainListingFailingAfterAFileThrows19) {
  std::vector<stringEx> out;
  // ".", "..", "f" and "sub" are read; the read of the end fails.
  const Thrown t = List(tmp_.path() + "/", 4, false, false, out);
  EXPECT_EQ(19, t.code);
  EXPECT_EQ(
      "CDir::GetAllFiles - failed find files\n" + Base(tmp_.path() + "/") + "@ " + kReadFailure,
      t.message);
}

TEST_F(DirListReadFault, ASubdirectoryFailureIsDroppedOrReportedOnce) {
  std::vector<stringEx> out;
  const std::string sub = tmp_ / "sub/";
  // With errors ignored, sub's failure is dropped and only f remains.
  Thrown t = List(sub, 0, true, true, out);
  EXPECT_EQ(-1, t.code) << t.message;
  EXPECT_EQ(Under(tmp_.path(), {"f"}), Sorted(out));

  out.clear();
  // Without ignoring, the failure is reported once, naming sub at depth 1 with the read error.
  t = List(sub, 0, true, false, out);
  EXPECT_EQ(20, t.code);
  EXPECT_EQ("CDir::GetAllSubDirs - failed find subdirs\n  base dir   = " + tmp_.path() +
                "/\n  failed dir = " + sub + "\n  depth      = 1\n@ " + kReadFailure,
            t.message);

  // A failure of the held directory in a recursive listing is always reported.
  t = List(tmp_.path() + "/", 0, true, true, out);
  EXPECT_EQ(20, t.code);
  EXPECT_EQ(
      "CDir::GetAllSubDirs - failed find subdirs\n" + Base(tmp_.path() + "/") + "@ " + kReadFailure,
      t.message);
}

// The close seam closes the stream and then reports failure; __ReleaseCookie must throw 18 with
// the error number and its description.
TEST(DirListClose, AFailingCloseThrows18) {
  ScopedSeam<int (*)(DIR*)> fail(GetDirPosixCalls().closedir, [](DIR* d) {
    ::closedir(d);
    errno = EBADF;
    return -1;
  });
  // The stream comes straight from opendir, outside any CDir listing.
  DIR* d = opendir("/");
  ASSERT_NE(nullptr, d);
  const Thrown t = CatchDirExp([&] { CDir::__ReleaseCookie(d); });
  EXPECT_EQ(18, t.code);
  EXPECT_EQ("CDir::__ReleaseCookie - error release cookie\n  error code = " +
                std::to_string(EBADF) + "\n  error desc = invalid dir descriptor",
            t.message);
}

}  // namespace
