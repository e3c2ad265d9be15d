// Directory enumeration and wildcard listings.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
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

  List Files(const char* pattern, bool recursive, bool hidden, bool descendLinks = true) {
    std::vector<stringEx> out;
    stringEx p(pattern);
    const uint32_t n = dir_.GetAllFiles(out, p, recursive, hidden, false, descendLinks);
    EXPECT_EQ(out.size(), n);
    return Sorted(out);
  }
  List SubDirs(const char* pattern, bool recursive, bool hidden, bool dots) {
    std::vector<stringEx> out;
    stringEx p(pattern);
    dir_.GetAllSubDirs(out, p, recursive, hidden, dots, false);
    return Sorted(out);
  }

  TempDir tmp_;
  CDir dir_;
};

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
    EXPECT_EQ(c.expected, Files(c.pattern, false, c.hidden)) << c.pattern;
  }
}

TEST_F(DirList, EmptyPatternListsEverythingAndBecomesAStar) {
  std::vector<stringEx> out;
  stringEx pattern;
  dir_.GetAllFiles(out, pattern, false, false, false);
  EXPECT_EQ("*", Str(pattern));
  EXPECT_EQ(8u, out.size());
  stringEx again;
  dir_.GetAllSubDirs(out, again, false, false, false, false);
  EXPECT_EQ("*", Str(again));
}

TEST_F(DirList, PatternsWithADirectoryPartListThere) {
  const std::string sub = tmp_ / "sub";
  EXPECT_EQ(Under(sub, {"c.txt"}), Files("sub/*.txt", false, false));
  EXPECT_EQ(Under(sub, {"c.txt"}), Files("sub\\*.txt", false, false));
  EXPECT_EQ(Under(sub, {"c.txt"}), Files((sub + "/c.*").c_str(), false, false));
  // A pattern naming a directory has an empty name part: every entry there.
  EXPECT_EQ(Under(sub, {"c.txt", ".h2"}), Files((sub + "/").c_str(), false, true));
  // A relative directory part is taken below the held directory, not the
  // working directory.
  ScopedCwd cwd("/");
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
  EXPECT_EQ(Under(tmp_.path(), {"abc"}), Files("abc", false, false));
  EXPECT_EQ(Under(tmp_ / "sub", {"c.txt"}), Files("sub", false, false));
  EXPECT_EQ(List{}, Files(".", false, true));
}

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
  EXPECT_EQ(withHidden, Files("*", true, true));

  // Order: the held directory's files first, each directory's before those of
  // its subdirectories.
  std::vector<stringEx> out;
  stringEx pattern("*.txt");
  dir_.GetAllFiles(out, pattern, true, false, false, false);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(t + "/a.txt", Str(out[0]));
  EXPECT_EQ(t + "/sub/c.txt", Str(out[1]));
  EXPECT_EQ(t + "/sub/deep/d.txt", Str(out[2]));
}

TEST_F(DirList, SymbolicallyLinkedDirectoriesAreEnteredUnlessAsked) {
  const std::string& t = tmp_.path();
  const List files = Files("*.txt", true, false, false);
  EXPECT_EQ(Under(t, {"a.txt", "sub/c.txt", "sub/deep/d.txt"}), files);
  // Still listed as a subdirectory, never walked.
  std::vector<stringEx> out;
  stringEx pattern("*");
  dir_.GetAllSubDirs(out, pattern, true, false, false, false, false);
  EXPECT_EQ(Under(t, {"ld", "sub", "sub/deep"}), Sorted(out));
}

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
  EXPECT_EQ(Under(t, {"ld", "sub"}), SubDirs("*", false, false, false));
  EXPECT_EQ(Under(t, {".", "..", ".hdir", "ld", "sub"}), SubDirs("*", false, true, true));
  EXPECT_EQ(Under(t, {".", "..", "ld", "ld/.", "ld/..", "ld/deep", "ld/deep/.", "ld/deep/..", "sub",
                      "sub/.", "sub/..", "sub/deep", "sub/deep/.", "sub/deep/.."}),
            SubDirs("*", true, false, true));
  // The pattern applies at every level; non-matching directories are walked.
  EXPECT_EQ(Under(t, {"ld/deep", "sub/deep"}), SubDirs("d*", true, false, false));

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
  if (first == tmp_ / "sub/deep") {
    EXPECT_EQ(tmp_ / "sub/deep/deeper", Str(out[1]));
  } else {
    EXPECT_EQ(tmp_ / "sub/deep/deeper", Str(out[2]));
  }
}

TEST_F(DirList, ListingsAppendAndReturnTheWholeCount) {
  std::vector<stringEx> out;
  out.push_back(stringEx("kept"));
  stringEx pattern("a.txt");
  EXPECT_EQ(2u, dir_.GetAllFiles(out, pattern, false, false, false));
  EXPECT_EQ(3u, dir_.GetAllFiles(out, pattern, false, false, false));
  EXPECT_EQ("kept", Str(out[0]));
}

TEST_F(DirList, TheRootDirectoryIsListedItself) {
  CDir root;
  root.Open("/", false, false);
  std::vector<stringEx> out;
  stringEx pattern("*");
  root.GetAllSubDirs(out, pattern, false, false, false, false);
  const List dirs = Sorted(out);
  EXPECT_NE(dirs.end(), std::find(dirs.begin(), dirs.end(), "/tmp"));
}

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
    DIR_COOKIE early;
    ASSERT_TRUE(dir_.FindNextFile(early, path, true));
    DIR_COOKIE copy = early;
    early.Release();
    EXPECT_EQ(0, closes);
  }
  EXPECT_EQ(1, closes);
}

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
  TempDir tmp;
  ASSERT_EQ(0, mkdir((tmp / "locked").c_str(), 0755));
  ASSERT_TRUE(WriteText(tmp / "locked/f", "x"));
  ASSERT_EQ(0, mkdir((tmp / "locked/in").c_str(), 0755));
  ASSERT_TRUE(WriteText(tmp / "g", "x"));
  const std::string refused = tmp / "locked/";
  kelu_test::RefuseOpenDir::Path() = refused;
  ScopedSeam<DIR* (*)(const char*)> fail(Kelu::GetDirPosixCalls().opendir,
                                          kelu_test::RefuseOpenDir::Open);
  CDir dir;
  dir.Open(tmp.path().c_str(), false, false);
  for (const int err : {EACCES, EMFILE}) {
    kelu_test::RefuseOpenDir::Error() = err;
    const std::string cause = "@ CDir::GetAllSubDirs - failed find subdirs\n  base dir = " +
                              refused + "\n@ CDir::Open - failed open dir\n  dir to open = " +
                              refused + "\n  error code  = " + std::to_string(err);
    std::vector<stringEx> out;
    stringEx pattern("*");
    Thrown t = CatchDirExp([&] { dir.GetAllFiles(out, pattern, true, false, false); });
    EXPECT_EQ(20, t.code) << err;
    EXPECT_EQ(0u, t.message.find("CDir::GetAllSubDirs - failed find subdirs\n  base dir = " +
                                 tmp.path() + "/\n" + cause))
        << t.message;
    out.clear();
    dir.GetAllFiles(out, pattern, true, false, true);
    EXPECT_EQ(Under(tmp.path(), {"g"}), Sorted(out)) << err;

    out.clear();
    t = CatchDirExp([&] { dir.GetAllSubDirs(out, pattern, true, false, false, false); });
    EXPECT_EQ(20, t.code) << err;
    EXPECT_NE(std::string::npos, t.message.find(cause)) << t.message;
    out.clear();
    dir.GetAllSubDirs(out, pattern, true, false, false, true);
    EXPECT_EQ(Under(tmp.path(), {"locked"}), Sorted(out)) << err;
  }
}

// A process that may hold 8 descriptors lists a chain of 12 directories
// whole or fails; it never reports a part of it as all there is.
TEST(DirListUnreadable, RunningOutOfDescriptorsIsNoEndOfTheTree) {
  TempDir tmp;
  std::string path = tmp.path();
  for (int i = 0; i < 12; ++i) {
    path += "/d";
    ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  }
  const int status = kelu_test::RunInForkedChild([&] {
    struct rlimit limit = {8, 8};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    CDir dir;
    try {
      dir.Open(tmp.path().c_str(), false, false);
    } catch (const Kelu::dirExp&) {
      return 3;
    }
    std::vector<stringEx> out;
    stringEx pattern("*");
    try {
      dir.GetAllSubDirs(out, pattern, true, false, false, false);
      if (out.size() != 12) return 4;
    } catch (const Kelu::dirExp& e) {
      if (e.code != 20) return 5;
    }
    out.clear();
    try {
      dir.GetAllSubDirsRegEx(out, stringEx("d"), true, false, false, false, false, 1);
      if (out.size() != 12) return 6;
    } catch (const Kelu::dirExp& e) {
      if (e.code != 3) return 7;
    }
    return 0;
  });
  EXPECT_EQ(0, status);
}

// Entries deeper than a path the system takes are listed, or the listing
// fails; it never reports the part it reached as the whole tree.
TEST(DirListUnreadable, ATreeDeeperThanAPathIsListedWholeOrFails) {
  // In memory where it can be: a disk makes each level cost milliseconds.
  TempDir shm("/dev/shm/kelu_deep_XXXXXX");
  TempDir disk;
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
  if (t.code == -1) {
    EXPECT_EQ(size_t(depth), out.size());
  } else {
    EXPECT_EQ(20, t.code);
  }
  out.clear();
  const Thrown r = CatchDirExp(
      [&] { dir.GetAllFilesRegEx(out, stringEx("^f$"), true, false, false, false, 1); });
  if (r.code == -1) {
    EXPECT_EQ(size_t(depth), out.size());
  } else {
    EXPECT_EQ(3, r.code);
  }
  kelu_test::RemoveChain(tmp.path(), name);
}

// Fails the reads of the directory stream opened on one path once `after`
// entries have been read from it.
struct ReadFault {
  static std::string path;
  static DIR* stream;
  static int after;
  static int reads;
  static DIR* Open(const char* p) {
    DIR* d = ::opendir(p);
    if (d != nullptr && path == p) {
      stream = d;
      reads = 0;
    }
    return d;
  }
  static struct dirent* Read(DIR* d) {
    if (d == stream && reads++ >= after) {
      errno = EBADF;
      return nullptr;
    }
    return ::readdir(d);
  }
};
std::string ReadFault::path;
DIR* ReadFault::stream;
int ReadFault::after;
int ReadFault::reads;

class DirListReadFault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir((tmp_ / "sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir((tmp_ / "sub/deep").c_str(), 0755));
    ASSERT_TRUE(WriteText(tmp_ / "f", "x"));
    ASSERT_TRUE(WriteText(tmp_ / "sub/g", "x"));
    ASSERT_TRUE(WriteText(tmp_ / "sub/deep/h", "x"));
    dir_.Open(tmp_.path().c_str(), false, false);
    ReadFault::stream = nullptr;
  }
  Thrown List(const std::string& failing, int after, bool recursive, bool ignoreErrors,
              std::vector<stringEx>& out) {
    ReadFault::path = failing;
    ReadFault::after = after;
    ScopedSeam<DIR* (*)(const char*)> open(GetDirPosixCalls().opendir, ReadFault::Open);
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

TEST_F(DirListReadFault, ASubdirectoryFailureIsDroppedOrReportedPerLevel) {
  std::vector<stringEx> out;
  const std::string sub = tmp_ / "sub/";
  Thrown t = List(sub, 0, true, true, out);
  EXPECT_EQ(-1, t.code) << t.message;
  EXPECT_EQ(Under(tmp_.path(), {"f"}), Sorted(out));

  out.clear();
  t = List(sub, 0, true, false, out);
  EXPECT_EQ(20, t.code);
  EXPECT_EQ("CDir::GetAllSubDirs - failed find subdirs\n" + Base(tmp_.path() + "/") +
                "@ CDir::GetAllSubDirs - failed find subdirs\n" + Base(sub) + "@ " + kReadFailure,
            t.message);

  // A failure of the held directory in a recursive listing is always reported.
  t = List(tmp_.path() + "/", 0, true, true, out);
  EXPECT_EQ(20, t.code);
  EXPECT_EQ(
      "CDir::GetAllSubDirs - failed find subdirs\n" + Base(tmp_.path() + "/") + "@ " + kReadFailure,
      t.message);
}

TEST(DirListClose, AFailingCloseThrows18) {
  ScopedSeam<int (*)(DIR*)> fail(GetDirPosixCalls().closedir, [](DIR* d) {
    ::closedir(d);
    errno = EBADF;
    return -1;
  });
  DIR* d = opendir("/");
  ASSERT_NE(nullptr, d);
  const Thrown t = CatchDirExp([&] { CDir::__ReleaseCookie(d); });
  EXPECT_EQ(18, t.code);
  EXPECT_EQ("CDir::__ReleaseCookie - error release cookie\n  error code = " +
                std::to_string(EBADF) + "\n  error desc = invalid dir descriptor",
            t.message);
}

}  // namespace
