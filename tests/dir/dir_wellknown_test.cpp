// The working, home, configuration and temporary directories.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"

namespace {

using Kelu::CDir;
using Kelu::GetDirPosixCalls;
using Kelu::stringEx;
using kelu_test::CatchDirExp;
using kelu_test::ScopedCwd;
using kelu_test::ScopedEnv;
using kelu_test::ScopedSeam;
using kelu_test::Str;
using kelu_test::TempDir;
using kelu_test::Thrown;

using StatFn = int (*)(const char*, struct stat*);

// Paths that the fake stat reports missing, or as a directory; everything else
// is asked for real.
std::set<std::string> g_missing;
std::set<std::string> g_present;
// A path in both sets is reported missing, because g_missing is checked first.
int StatWithMissing(const char* path, struct stat* st) {
  if (g_missing.count(path) != 0) {
    errno = ENOENT;
    return -1;
  }
  // Paths in g_present are redirected to "/", so the caller gets a directory's stat data whether
  // or not the path exists on this host.
  return ::stat(g_present.count(path) != 0 ? "/" : path, st);
}

// A trailing slash is added except when the path already ends in one, so the root stays "/" rather
// than "//".
TEST(DirWellKnown, GetPwdEndsWithASlash) {
  {
    ScopedCwd cwd("/");
    EXPECT_EQ("/", Str(CDir::GetPwd()));
  }
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  EXPECT_EQ(tmp.path() + "/", Str(CDir::GetPwd()));
}

char* GetcwdTooShort(char*, size_t) {
  errno = ERANGE;
  return nullptr;
}
long PathconfFails(const char*, int) {
  errno = EINVAL;
  return -1;
}

// Both getcwd and pathconf failures give code 12, with different messages: getcwd's carries its
// own phrase for ERANGE, while pathconf's carries strerror's text.
TEST(DirWellKnown, GetPwdFailuresThrowCode12) {
  {
    ScopedSeam<char* (*)(char*, size_t)> seam(GetDirPosixCalls().getcwd, GetcwdTooShort);
    const Thrown t = CatchDirExp([] { CDir::GetPwd(); });
    EXPECT_EQ(12, t.code);
    EXPECT_EQ("CDir::GetPwd - failed getting current working dir\n  error code = " +
                  std::to_string(ERANGE) + "\n  error desc = size of buffer is too short",
              t.message);
  }
  ScopedSeam<long (*)(const char*, int)> seam(GetDirPosixCalls().pathconf, PathconfFails);
  const Thrown t = CatchDirExp([] { CDir::GetPwd(); });
  EXPECT_EQ(12, t.code);
  EXPECT_EQ(
      "CDir::GetPwd - error get the path length of current working dir\n"
      "  system error no   = " +
          std::to_string(EINVAL) + "\n  system error desc = " + strerror(EINVAL),
      t.message);
  // The fallbacks swallow the failure.
  ScopedEnv home("HOME", nullptr);
  // pathconf still fails here, so GetHomeDir falls back to the working directory, loses that
  // failure too and ends at "./".
  EXPECT_EQ("./", Str(CDir::GetHomeDir()));
}

TEST(DirWellKnown, SetPwdChangesTheWorkingDirectoryOrThrowsCode13) {
  TempDir tmp;
  // Restores the starting directory when the test ends, so the SetPwd calls below cannot leave the
  // process elsewhere.
  ScopedCwd restore("/");
  CDir::SetPwd(tmp.path().c_str());
  EXPECT_EQ(tmp.path() + "/", Str(CDir::GetPwd()));

  ASSERT_EQ(0, system(("touch '" + (tmp / "f") + "'").c_str()));
  struct Case {
    std::string dir;
    int err;
    const char* phrase;
  } const kCases[] = {
      {tmp / "missing", ENOENT, "path does not exists"},
      {tmp / "f/x", ENOTDIR, "a component of the pathname is not a directory"},
      {"", ENOENT, "path does not exists"},
  };
  // The empty path is refused with ENOENT like a missing one.
  for (const Case& c : kCases) {
    const Thrown t = CatchDirExp([&] { CDir::SetPwd(c.dir.c_str()); });
    EXPECT_EQ(13, t.code);
    EXPECT_EQ("CDir::SetPwd - failed set current working dir\n  dir to set = " + c.dir +
                  "\n  error code = " + std::to_string(c.err) + "\n  error desc = " + c.phrase,
              t.message);
  }
  // A failed SetPwd leaves the working directory where it was.
  EXPECT_EQ(tmp.path() + "/", Str(CDir::GetPwd()));
}

TEST(DirWellKnown, HomeDirFromHomeElseTheWorkingDirectory) {
  {
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ("/home/u/", Str(CDir::GetHomeDir()));
  }
  {
    ScopedEnv home("HOME", "\\home\\u\\\\");
    EXPECT_EQ("/home/u/", Str(CDir::GetHomeDir()));
  }
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(tmp.path() + "/", Str(CDir::GetHomeDir()));
  // An empty HOME counts as unset.
  ScopedEnv empty("HOME", "");
  EXPECT_EQ(tmp.path() + "/", Str(CDir::GetHomeDir()));
}

TEST(DirWellKnown, SysConfigDirIsEtcElseTheWorkingDirectory) {
  EXPECT_EQ("/etc/", Str(CDir::GetSysConfigDir()));
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  // The fake stat matches exact strings, so the entry must carry the trailing slash that
  // GetSysConfigDir asks for.
  g_missing = {"/etc/"};
  ScopedSeam<StatFn> seam(GetDirPosixCalls().stat, StatWithMissing);
  EXPECT_EQ(tmp.path() + "/", Str(CDir::GetSysConfigDir()));
}

TEST(DirWellKnown, SysTempDirFromTmpdirElseTheFirstExistingCandidate) {
  {
    ScopedEnv tmpdir("TMPDIR", "/scratch");
    // TMPDIR comes back as given, without the trailing slash that the candidate paths carry.
    EXPECT_EQ("/scratch", Str(CDir::GetSysTempDir()));
  }
  // An empty TMPDIR counts as unset, so the candidate list is used.
  ScopedEnv tmpdir("TMPDIR", "");
  EXPECT_EQ("/tmp/", Str(CDir::GetSysTempDir()));

  ScopedSeam<StatFn> seam(GetDirPosixCalls().stat, StatWithMissing);
  g_missing = {"/tmp/"};
  EXPECT_EQ("/var/tmp/", Str(CDir::GetSysTempDir()));
  g_missing = {"/tmp/", "/var/tmp/"};
  // /usr/tmp/ may not exist on the host, so g_present makes stat report it as a directory.
  g_present = {"/usr/tmp/"};
  EXPECT_EQ("/usr/tmp/", Str(CDir::GetSysTempDir()));
  g_present.clear();
  g_missing = {"/tmp/", "/var/tmp/", "/usr/tmp/"};
  // When every candidate is missing, "./tmp/" is returned.
  EXPECT_EQ("./tmp/", Str(CDir::GetSysTempDir()));
}

}  // namespace
