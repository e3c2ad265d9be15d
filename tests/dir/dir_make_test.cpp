// Directory creation.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "dir/dir.h"
#include "dir_test_util.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;
using kelu_test::CatchDirExp;
using kelu_test::ScopedCwd;
using kelu_test::TempDir;
using kelu_test::Thrown;

// Tests CDir::MakeDir inside a fresh TempDir: recursive creation of every missing level, relative
// paths, and the failures it throws. CatchDirExp turns each throw into a Thrown whose code and
// message are checked; code 8 marks a failed creation and reports the errno value, and code 2
// marks an empty path.
bool IsDir(const std::string& p) { return CDir::IsDirExist(p.c_str()); }

TEST(DirMake, RecursiveMakesEveryMissingParentFromTheTop) {
  TempDir tmp;
  CDir::MakeDir(stringEx((tmp / "a/b/c/").c_str()), true);
  EXPECT_TRUE(IsDir(tmp / "a"));
  EXPECT_TRUE(IsDir(tmp / "a/b"));
  EXPECT_TRUE(IsDir(tmp / "a/b/c"));
  // Again: an existing directory is no error.
  CDir::MakeDir(stringEx((tmp / "a/b/c").c_str()), true);
  // Backslashes also count as separators here: a/b already exists, so this non-recursive call only
  // has to make d.
  CDir::MakeDir(stringEx((tmp / "a\\b\\d").c_str()), false);
  EXPECT_TRUE(IsDir(tmp / "a/b/d"));
}

TEST(DirMake, RelativePathsAreTakenBelowTheWorkingDirectory) {
  TempDir tmp;
  // ScopedCwd moves the working directory to tmp for this test, so "x/y" is made there.
  ScopedCwd cwd(tmp.path());
  CDir::MakeDir("x/y", true);
  EXPECT_TRUE(IsDir(tmp / "x/y"));
}

TEST(DirMake, MissingParentWithoutRecursionThrowsCode8) {
  TempDir tmp;
  const std::string target = tmp / "a/b";
  // The trailing "/" does not appear in the reported path, so the expected message names target
  // without it.
  const Thrown t = CatchDirExp([&] { CDir::MakeDir(stringEx((target + "/").c_str()), false); });
  EXPECT_EQ(8, t.code);
  EXPECT_EQ("CDir::MakeDir - failed making directory\n  dir to create = " + target +
                "\n  is recursive  = false\n  error code    = " + std::to_string(ENOENT) +
                "\n  error desc    = a component of the dir prefix specified by path does not "
                "name an existing directory",
            t.message);
}

TEST(DirMake, AFileHoldingTheNameIsAnError) {
  TempDir tmp;
  const std::string file = tmp / "f";
  ASSERT_EQ(0, system(("touch '" + file + "'").c_str()));
  Thrown t = CatchDirExp([&] { CDir::MakeDir(file.c_str(), false); });
  EXPECT_EQ(8, t.code);
  EXPECT_NE(std::string::npos, t.message.find("error code    = " + std::to_string(ENOTDIR)))
      << t.message;
  EXPECT_TRUE(CDir::IsFileExist(file.c_str()));
  // A file among the parents stops the recursion with that parent's message.
  t = CatchDirExp([&] { CDir::MakeDir(stringEx((file + "/x/y").c_str()), true); });
  EXPECT_EQ(8, t.code);
  // The message names file itself, the first level that failed, not the full file/x/y path.
  EXPECT_NE(std::string::npos, t.message.find("dir to create = " + file + "\n")) << t.message;
}

TEST(DirMake, EmptyPathThrowsCode2) {
  const Thrown t = CatchDirExp([] { CDir::MakeDir("", true); });
  EXPECT_EQ(2, t.code);
  EXPECT_EQ("CDir::MakeDir - nothing to make", t.message);
}

}  // namespace
