// Separator unification, path conversion and the directory object.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;
using kelu_test::CatchDirExp;
using kelu_test::ScopedCwd;
using kelu_test::ScopedEnv;
using kelu_test::Str;
using kelu_test::TempDir;
using kelu_test::Thrown;

// Copies the text into a stringEx and converts it in place with ConvToFullPath, so the tests can
// compare full paths as plain strings.
std::string Full(const std::string& in) {
  stringEx p(in.c_str());
  CDir::ConvToFullPath(p);
  return Str(p);
}

// __UnifyPath turns every backslash into "/" and cuts a trailing run of separators to one, for
// example "x\\\\\\" becomes "x/", while an inner "//" stays. __UnifyDirPath does the same and also
// ends any non-empty result with "/".
TEST(DirPath, UnifyReplacesBackslashesAndCutsTheTrailingRun) {
  struct Case {
    const char* in;
    const char* unified;
    const char* dir_form;
  } const kCases[] = {
      {"a\\b//", "a/b/", "a/b/"}, {"a//b", "a//b", "a//b/"}, {"", "", ""},
      {"/x", "/x", "/x/"},        {"\\", "/", "/"},          {"x\\\\\\", "x/", "x/"},
  };
  // Both forms are checked for each input, and the input is streamed so that a failure names its
  // case.
  for (const Case& c : kCases) {
    EXPECT_EQ(c.unified, Str(CDir::__UnifyPath(c.in))) << c.in;
    EXPECT_EQ(c.dir_form, Str(CDir::__UnifyDirPath(c.in))) << c.in;
  }
}

// Where the text as given names a file or directory, its backslashes are part
// of names; only where it names nothing do they separate.
TEST(DirPath, BackslashesSeparateOnlyWhereThePathAsGivenNamesNothing) {
  TempDir tmp;
  ASSERT_EQ(0, mkdir((tmp / "a").c_str(), 0755));
  // A directory whose one name holds a backslash, next to a plain "d", so that "d\\e" and "d\\x"
  // take different branches below.
  ASSERT_EQ(0, mkdir((tmp / "d\\e").c_str(), 0755));
  ASSERT_EQ(0, mkdir((tmp / "d").c_str(), 0755));
  ASSERT_TRUE(kelu_test::WriteText(tmp / "a\\b.txt", "x"));
  // The working directory and HOME are both the temporary directory, so relative and "~/" inputs
  // resolve to the same entries.
  ScopedCwd cwd(tmp.path());
  ASSERT_TRUE(cwd.ok());
  ScopedEnv home("HOME", tmp.path().c_str());
  const std::string pwd = tmp.path();
  struct Case {
    const char* in;
    std::string unified;
    std::string full;
    std::string dir;
    std::string name;
  } const kCases[] = {
      {"a\\b.txt", "a\\b.txt", pwd + "/a\\b.txt", "./", "a\\b.txt"},
      {"a\\c.txt", "a/c.txt", pwd + "/a/c.txt", "a/", "c.txt"},
      {"d\\e//", "d\\e/", pwd + "/d\\e/", "d\\e/", ""},
      {"d\\e/f\\g", "d\\e/f/g", pwd + "/d\\e/f/g", "d\\e/f/", "g"},
      {"d\\x\\y", "d/x/y", pwd + "/d/x/y", "d/x/", "y"},
  };
  // "a\\c.txt" and "d\\x\\y" name nothing, so their backslashes become separators. "d\\e/f\\g"
  // keeps the existing "d\\e" as one name and splits only the missing tail. GetPathDir gives "./"
  // for a bare name, and GetPathFilename gives "" for a directory form.
  for (const Case& c : kCases) {
    EXPECT_EQ(c.unified, Str(CDir::__UnifyPath(c.in))) << c.in;
    EXPECT_EQ(c.full, Full(c.in)) << c.in;
    stringEx split(c.in);
    CDir::GetPathDir(split);
    EXPECT_EQ(c.dir, Str(split)) << c.in;
    // GetPathDir rewrote split in place, so the input is reset before the filename is taken.
    split = c.in;
    CDir::GetPathFilename(split);
    EXPECT_EQ(c.name, Str(split)) << c.in;
  }
  // "~/" is looked at below HOME; an absolute path as a relative one.
  EXPECT_EQ(pwd + "/a\\b.txt", Full("~/a\\b.txt"));
  EXPECT_EQ(pwd + "/a\\b.txt", Str(CDir::__UnifyPath((pwd + "/a\\b.txt").c_str())));
  // The existence checks follow the same rule: the whole text is tried first as a name.
  EXPECT_TRUE(CDir::IsFileExist((pwd + "/a\\b.txt").c_str()));
  EXPECT_TRUE(CDir::IsDirExist("d\\e"));
  // A link's relative target is looked at from the link's directory.
  CDir::MakeSymbolicLink((pwd + "/d/link").c_str(), "..\\a\\b.txt", "", "", "");
  EXPECT_EQ("../a/b.txt", kelu_test::LinkTarget(pwd + "/d/link"));
  CDir::MakeSymbolicLink((pwd + "/link").c_str(), "a\\b.txt", "", "", "");
  // Seen from pwd, the whole target names the existing file, so it is stored with its backslash.
  EXPECT_EQ("a\\b.txt", kelu_test::LinkTarget(pwd + "/link"));
}

// The status calls of the directory component, counted.
int g_statCalls = 0;
// Counts every status call made through the component's call table, then forwards it to the real
// fstatat. g_statCalls is reset just before the measured call.
int CountedFStatAt(int dirFd, const char* name, struct stat* st, int flags) {
  ++g_statCalls;
  return fstatat(dirFd, name, st, flags);
}

// A typed path deep below a directory whose name holds a "\" is unified with
// one status of the whole path and one of the part up to that name, not one
// per directory on the way.
TEST(DirPath, UnifyingADeepPathLooksOnlyAtPartsEndingInABackslashName) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  ASSERT_TRUE(cwd.ok());
  // One name holding a backslash, followed by 40 nested "d" levels.
  std::string deep = "x\\y";
  ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
  for (int i = 0; i < 40; ++i) {
    deep += "/d";
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
  }
  g_statCalls = 0;
  stringEx unified;
  {
    // The seam swaps the fstatat entry only until counted is destroyed at the closing brace, so
    // only the unification itself is counted.
    kelu_test::ScopedSeam<int (*)(int, const char*, struct stat*, int)> counted(
        Kelu::GetDirPosixCalls().fstatat, CountedFStatAt);
    unified = CDir::__UnifyPath((deep + "/f\\g").c_str());
  }
  EXPECT_EQ(deep + "/f/g", Str(unified));
  // EXPECT_GE(2, n) means that at most two status calls were made, however deep the path is.
  EXPECT_GE(2, g_statCalls);
}

// A leading backslash counts as absolute, "~/x" counts as relative, and the empty path is neither.
TEST(DirPath, AbsoluteAndRelativePredicates) {
  EXPECT_TRUE(CDir::IsAbsolutePath("\\x"));
  EXPECT_TRUE(CDir::IsAbsolutePath("/"));
  EXPECT_FALSE(CDir::IsAbsolutePath("x/"));
  EXPECT_TRUE(CDir::IsRelativePath("x/"));
  EXPECT_TRUE(CDir::IsRelativePath("~/x"));
  EXPECT_FALSE(CDir::IsRelativePath("\\x"));
  EXPECT_FALSE(CDir::IsAbsolutePath(""));
  EXPECT_FALSE(CDir::IsRelativePath(""));
  EXPECT_EQ('/', CDir::GetPathSeparator());
}

TEST(DirPath, ConvToFullPathNormalisesAgainstTheWorkingDirectoryAndHome) {
  TempDir tmp;
  // The working directory is two levels below the temporary one, so "../.." can be checked without
  // reaching above it.
  const std::string pwd = tmp / "home/u";
  ASSERT_EQ(0, system(("mkdir -p " + pwd).c_str()));
  ScopedCwd cwd(pwd);
  ASSERT_TRUE(cwd.ok());
  ScopedEnv home("HOME", "/h");
  struct Case {
    const char* in;
    std::string out;
  } const kCases[] = {
      {"/usr//local/./lib/../bin", "/usr/local/bin"},
      {"/usr/local/", "/usr/local/"},
      {"/usr/local", "/usr/local"},
      {"a\\b", pwd + "/a/b"},
      {"./", pwd + "/"},
      {".", pwd},
      {"..", tmp / "home"},
      {"../..//x/", tmp.path() + "/x/"},
      {"~/x", "/h/x"},
      {"~", pwd + "/~"},
      {"~user/x", pwd + "/~user/x"},
      {".//~/x", pwd + "/~/x"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"//", "/"},
      {"/", "/"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.b/..c/...", "/a/.b/..c/..."},
  };
  // The cases show that "." and ".." components and doubled slashes are removed, and that ".." at
  // the root stays at the root. A final "/" is kept only where the input had one. Only a leading
  // "~/" expands to HOME: "~", "~user" and "~" after "./" are ordinary names. ".b", "..c" and
  // "..." are names, not dot components.
  for (const Case& c : kCases) EXPECT_EQ(c.out, Full(c.in)) << c.in;
}

TEST(DirPath, HomeUnsetOrEmptyPutsTildePathsAtTheRoot) {
  {
    // With HOME unset, the home path is the root, so "~/x" becomes "/x".
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ("/x", Full("~/x"));
    EXPECT_EQ("/", Str(CDir::__GetHomePath()));
  }
  ScopedEnv home("HOME", "");
  EXPECT_EQ("/x", Full("~/x"));
  ScopedEnv home2("HOME", "\\h\\u\\\\");
  EXPECT_EQ("/h/u/x", Full("~/x"));
}

TEST(DirPath, ConvToFullPathOfEmptyPathThrowsCode2) {
  stringEx empty;
  // The empty path throws code 2 with a fixed message before any conversion.
  const Thrown t = CatchDirExp([&] { CDir::ConvToFullPath(empty); });
  EXPECT_EQ(2, t.code);
  EXPECT_EQ("CDir::ConvToFullPath - nothing to convert", t.message);
}

TEST(DirPath, ConvToFullPathKeepsANormalPathsStorage) {
  stringEx p("/usr/local/bin");
  const stringEx copy(p);
  // The pointers can only stay equal if p is left untouched, so the conversion must not rewrite a
  // path that is already full and normal.
  CDir::ConvToFullPath(p);
  EXPECT_EQ(copy.data(), p.data());
}

// Each test gets its own temporary directory. root_ is that directory with a final "/". Make
// creates a nested path through "mkdir -p" and returns it.
class DirObject : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path() + "/";
  }
  std::string Make(const std::string& rel) {
    const std::string p = root_ + rel;
    EXPECT_EQ(0, system(("mkdir -p '" + p + "'").c_str()));
    return p;
  }

  TempDir tmp_;
  std::string root_;
};

TEST_F(DirObject, OpenHoldsTheFullPathOfAnExistingDirectory) {
  Make("data");
  ScopedCwd cwd(tmp_.path());
  CDir dir;
  // A relative name resolves against the working directory, and the held path always ends in "/",
  // with "./" removed.
  dir.Open("data", false, false);
  EXPECT_EQ(root_ + "data/", Str(dir.GetPath()));
  dir.Open(stringEx((root_ + "data/./").c_str()), false, false);
  EXPECT_EQ(root_ + "data/", Str(dir.GetPath()));
}

TEST_F(DirObject, OpenOfAMissingDirectoryThrowsCode3AndEmptiesTheObject) {
  ScopedCwd cwd(tmp_.path());
  CDir dir;
  // The object first holds a valid directory, so the later check shows that the failed Open
  // empties it.
  dir.Open(root_.c_str(), false, false);
  const Thrown t = CatchDirExp([&] { dir.Open("missing", false, false); });
  EXPECT_EQ(3, t.code);
  EXPECT_EQ("CDir::Open - error open dir, not exist\n  dir to open         = " + root_ +
                "missing/\n  current working dir = " + root_ + "\n",
            t.message);
  EXPECT_TRUE(dir.GetPath().empty());
}

// A directory that cannot be looked at is no missing one: the failure says
// why (also with create, which then makes nothing), and the object is empty.
TEST_F(DirObject, OpenOfADirectoryThatCannotBeLookedAtSaysWhy) {
  // A link to itself makes its lookup fail with ELOOP.
  ASSERT_EQ(0, symlink("loop", (root_ + "loop").c_str()));
  // Static because the lambda must have no captures to convert to the seam's function pointer.
  static std::string denied;
  denied = root_ + "denied/";
  kelu_test::ScopedSeam<int (*)(const char*, struct stat*)> deny(
      Kelu::GetDirPosixCalls().stat, [](const char* path, struct stat* st) {
        // The match is on the directory form with its final "/", which is the form Open passes to
        // stat.
        if (denied == path) {
          errno = EACCES;
          return -1;
        }
        return ::stat(path, st);
      });
  const struct {
    std::string path;
    int err;
    const char* phrase;
  } kCases[] = {
      {root_ + "denied", EACCES, "permission denied"},
      {root_ + "loop", ELOOP, "a loop exists in symbolic links"},
      {root_ + std::string(300, 'n'), ENAMETOOLONG, "the length of the dir path is too long"},
  };
  for (const auto& c : kCases) {
    // Each failure is checked both with and without create, so that create cannot hide the error
    // by making something.
    for (const bool create : {false, true}) {
      CDir dir;
      dir.Open(root_.c_str(), false, false);
      const Thrown t = CatchDirExp([&] { dir.Open(stringEx(c.path.c_str()), create, false); });
      EXPECT_EQ(3, t.code) << c.path;
      EXPECT_EQ(0u, t.message.find(
                        "CDir::Open - failed open dir\n  dir to open         = " + c.path + "/\n"))
          << t.message;
      const std::string tail = "  error code          = " + std::to_string(c.err) +
                               "\n  error desc          = " + c.phrase;
      // The error code and description must end the message.
      EXPECT_EQ(t.message.size() - tail.size(), t.message.find(tail)) << t.message;
      EXPECT_TRUE(dir.GetPath().empty());
    }
  }
  // Only the link remains: neither "denied" nor the long name was created.
  EXPECT_EQ((std::vector<std::string>{"loop"}), kelu_test::EntryNames(tmp_.path()));
}

TEST_F(DirObject, OpenWithCreateMakesTheDirectoryAndItsParents) {
  CDir dir;
  // With create, every missing level of a/b/c is made.
  dir.Open(stringEx((root_ + "a/b/c").c_str()), true, false);
  EXPECT_EQ(root_ + "a/b/c/", Str(dir.GetPath()));
  EXPECT_TRUE(CDir::IsDirExist(stringEx((root_ + "a/b/c").c_str())));
}

TEST_F(DirObject, OpenWithCreateNeverHoldsAFile) {
  ASSERT_EQ(0, system(("touch '" + root_ + "f'").c_str()));
  CDir dir;
  // A file at the path is reported as code 8 and is not replaced by a directory.
  const Thrown t = CatchDirExp([&] { dir.Open(stringEx((root_ + "f").c_str()), true, false); });
  EXPECT_EQ(8, t.code);
  EXPECT_TRUE(dir.GetPath().empty());
}

TEST_F(DirObject, OpenWithNoCheckNeitherTestsNorMakes) {
  CDir dir;
  // With the last argument true, the path is stored in directory form without any check, even
  // though create is set.
  dir.Open(stringEx((root_ + "nowhere").c_str()), true, true);
  EXPECT_EQ(root_ + "nowhere/", Str(dir.GetPath()));
  EXPECT_FALSE(CDir::IsDirExist(stringEx((root_ + "nowhere").c_str())));
}

TEST_F(DirObject, OpenOfAnEmptyPathThrowsCode2) {
  CDir dir;
  // The object is filled first so that the empty Open is seen to clear it.
  dir.Open("/", false, true);
  const Thrown t = CatchDirExp([&] { dir.Open("", false, false); });
  EXPECT_EQ(2, t.code);
  EXPECT_EQ("CDir::Open - nothing to open", t.message);
  EXPECT_TRUE(dir.GetPath().empty());
}

TEST_F(DirObject, SubDirectoriesResolveBelowTheHeldDirectory) {
  Make("d/x/y");
  CDir dir;
  dir.Open(stringEx((root_ + "d").c_str()), false, false);
  struct Case {
    const char* sub;
    std::string held;
  } const kCases[] = {
      {"x\\y", root_ + "d/x/y/"},
      {"/x", root_ + "d/x/"},
      {"..", root_},
  };
  // A leading "/" in a sub name stays below the held directory, ".." climbs out of it, and "x\\y"
  // splits because no entry has that name. The copy keeps dir unchanged, and GetSubDir leaves dir
  // as it is.
  for (const Case& c : kCases) {
    CDir sub = dir;
    sub.OpenSubDir(c.sub, false);
    EXPECT_EQ(c.held, Str(sub.GetPath())) << c.sub;
    EXPECT_EQ(c.held, Str(dir.GetSubDir(c.sub, false).GetPath())) << c.sub;
  }
  EXPECT_EQ(root_ + "d/", Str(dir.GetPath()));
}

TEST_F(DirObject, GetSubDirFailsOnEmptyAndRemovedObjects) {
  CDir empty;
  // An object holding nothing fails with code 2.
  EXPECT_EQ(2, CatchDirExp([&] { empty.GetSubDir("x", false); }).code);
  const std::string gone = Make("gone");
  CDir dir;
  dir.Open(stringEx(gone.c_str()), false, false);
  ASSERT_EQ(0, rmdir(gone.c_str()));
  // A held directory that was removed fails with code 3, like an Open of a missing one.
  EXPECT_EQ(3, CatchDirExp([&] { dir.GetSubDir("x", false); }).code);
}

TEST(DirRelative, MakeFullPathResolvesRelativeNamesOnly) {
  CDir dir;
  // The held "/d/" need not exist, because of the unchecked Open.
  dir.Open("/d/", false, true);
  struct Case {
    const char* in;
    const char* out;
  } const kCases[] = {
      {"f.txt", "/d/f.txt"}, {"~/f", "/d/~/f"},      {"../e/f", "/e/f"},
      {"/x\\y", "/x\\y"},    {"/a/../b", "/a/../b"}, {"", ""},
  };
  // Only relative names are joined to the held directory, and ".." is resolved there. "~/" is not
  // expanded, absolute names come back unchanged even with "\\" or "..", and the empty name stays
  // empty.
  for (const Case& c : kCases) {
    stringEx name(c.in);
    dir.MakeFullPath(name);
    EXPECT_EQ(c.out, Str(name)) << c.in;
  }
}

TEST(DirRelative, CommonAndRelativePaths) {
  CDir dir;
  dir.Open("/a/x/y/", false, true);
  struct Common {
    const char* in;
    const char* out;
  } const kCommon[] = {
      {"/a/b/c", "/a/"}, {"/q", "/"},          {"/a/x/y/z", "/a/x/y/"},
      {"/a/x", "/a/x"},  {"/a/x/y", "/a/x/y"},
  };
  // The common part is made of whole leading directories ending in "/". An input that is itself a
  // prefix of the held path without a final "/" comes back as it is.
  for (const Common& c : kCommon) EXPECT_EQ(c.out, Str(dir.GetCommonPath(c.in))) << c.in;

  struct Relative {
    const char* in;
    const char* out;
  } const kRelative[] = {
      {"/a/x/y/z/f", "z/f"}, {"/a/x/y/", ""},      {"/a/b/c", "../../b/c"},
      {"rel/p", "rel/p"},    {"/q", "../../../q"}, {"", ""},
      {"/", "../../../"},    {"/a/x/yz", "../yz"},
  };
  // Comparison goes by component: "/a/x/yz" shares "/a/x/" with "/a/x/y/", so it gives "../yz".
  // The held directory itself gives "", and relative input is left unchanged.
  for (const Relative& c : kRelative) {
    stringEx p(c.in);
    dir.MakeRelativePath(p);
    EXPECT_EQ(c.out, Str(p)) << c.in;
  }
}

TEST(DirRelative, AnAncestorWithoutFinalSlashIsClimbedToNotPast) {
  CDir dir;
  dir.Open("/a/x/y/", false, true);
  struct Case {
    const char* in;
    const char* out;
  } const kCases[] = {{"/a/x/y", ""}, {"/a/x", "../"}, {"/a", "../../"}, {"/a/x/", "../"}};
  // "/a" is reached from "/a/x/y/" by two climbs, giving "../../" and nothing past it.
  for (const Case& c : kCases) {
    stringEx p(c.in);
    dir.MakeRelativePath(p);
    EXPECT_EQ(c.out, Str(p)) << c.in;
  }
}

// The place a full path names: without the final "/" that only a directory
// form adds (the root stays "/").
std::string Place(std::string full) {
  // Only a final slash after some other character is dropped, so "/" stays "/".
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

TEST(DirRelative, RelativePathLeadsBackToThePathFromTheHeldDirectory) {
  // Absolute paths drawn from a few short names, so that held directory and
  // path share leading components often, one a prefix of the other included.
  const char* const kNames[] = {"a", "b", "ab", "..", ".", "~", "a\\b"};
  // A fixed seed with rand_r makes the 3000 draws the same on every run.
  unsigned seed = 7;
  // Each draw makes 0 to 4 components and adds a final "/" when the path is empty (so the root) or
  // on one draw in three.
  auto draw = [&seed, &kNames] {
    std::string p;
    const int n = rand_r(&seed) % 5;
    for (int i = 0; i < n; ++i) p += std::string("/") + kNames[rand_r(&seed) % 7];
    if (p.empty() || rand_r(&seed) % 3 == 0) p += "/";
    return p;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string held = draw();
    const std::string path = draw();
    CDir dir;
    dir.Open(held.c_str(), false, true);
    stringEx rel(path.c_str());
    dir.MakeRelativePath(rel);
    stringEx back = rel;
    dir.MakeFullPath(back);
    // The empty result stands for the held directory itself.
    const std::string reached = back.empty() ? Str(dir.GetPath()) : Str(back);
    // Both sides go through Place, because the round trip may differ from the full path only in
    // its final slash.
    EXPECT_EQ(Place(Full(path)), Place(reached)) << "held " << held << ", path " << path
                                                 << ", relative " << Str(rel);
  }
}

TEST_F(DirObject, IsSubPathNeedsTheHeldDirectoryAndAFinalSlashForItself) {
  const std::string ab = Make("a/b");
  CDir dir;
  dir.Open(stringEx(ab.c_str()), false, false);
  struct Case {
    std::string in;
    bool sub;
  } const kCases[] = {
      {ab + "/c", true}, {ab + "/", true}, {ab, false}, {ab + "c", false}, {"", false},
  };
  // True below the held directory and for the held directory written with "/". False for it
  // without "/", for the sibling "bc" sharing its text prefix, and for "".
  for (const Case& c : kCases) EXPECT_EQ(c.sub, dir.IsSubPath(c.in.c_str())) << c.in;
  EXPECT_FALSE(CDir().IsSubPath(stringEx((ab + "/c").c_str())));
  ASSERT_EQ(0, rmdir(ab.c_str()));
  // Once the held directory is gone, even a path below it is not a subpath.
  EXPECT_FALSE(dir.IsSubPath(stringEx((ab + "/c").c_str())));
}

TEST_F(DirObject, InstanceMakeDirResolvesAgainstTheHeldDirectory) {
  CDir dir;
  dir.Open(root_.c_str(), false, false);
  // "p/q" is made below the held directory, including the parent "p" that did not exist.
  dir.MakeDirHere("p/q", true);
  EXPECT_TRUE(CDir::IsDirExist(stringEx((root_ + "p/q").c_str())));
  // OpenFileDir moves the object to the directory holding the given file.
  dir.OpenFileDir(stringEx((root_ + "p/q/file.txt").c_str()));
  EXPECT_EQ(root_ + "p/q/", Str(dir.GetPath()));
}

}  // namespace
