// Directory listings by regular expression.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "regex/regex.h"
#include "regex/strregex.h"

namespace {

using Kelu::CDir;
using Kelu::CompiledRegex;
using Kelu::CSharedHandle;
using Kelu::stringEx;
using kelu_test::CatchDirExp;
using kelu_test::ScopedSeam;
using kelu_test::Sorted;
using kelu_test::TempDir;
using kelu_test::Under;
using kelu_test::WriteText;
using List = std::vector<std::string>;

// catalog.txt LOGFILE log Log .hidlog, directories logs/ .hdir/ sub/ sub/deep/,
// sub/log.txt sub/deep/blog, and sub/up, a link back to the top.
class DirRegEx : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    for (const char* d : {"logs", ".hdir", "sub", "sub/deep"}) {
      ASSERT_EQ(0, mkdir((tmp_ / d).c_str(), 0755));
    }
    for (const char* f :
         {"catalog.txt", "LOGFILE", "log", "Log", ".hidlog", "sub/log.txt", "sub/deep/blog"}) {
      ASSERT_TRUE(WriteText(tmp_ / f, f));
    }
    ASSERT_EQ(0, symlink("..", (tmp_ / "sub/up").c_str()));
    dir_.Open(tmp_.path().c_str(), false, false);
  }

  // The text form, into a list that holds one entry already: the count is
  // what was added.
  List Files(const char* pattern, int32_t caseSensitive, bool recursive = false,
             bool hidden = false, bool expand = false) {
    std::vector<stringEx> out(1, stringEx("kept"));
    const uint32_t n =
        dir_.GetAllFilesRegEx(out, stringEx(pattern), recursive, hidden, expand, false,
                              caseSensitive);
    EXPECT_EQ(out.size() - 1, n);
    EXPECT_EQ("kept", std::string(out[0].c_str()));
    out.erase(out.begin());
    return Sorted(out);
  }

  TempDir tmp_;
  CDir dir_;
};

TEST_F(DirRegEx, FilesWhoseNamesHoldAMatch) {
  const std::string& t = tmp_.path();
  EXPECT_EQ(Under(t, {"LOGFILE", "Log", "catalog.txt", "log"}), Files("log", 0));
  EXPECT_EQ(Under(t, {"catalog.txt", "log"}), Files("log", 1));
  EXPECT_EQ(Under(t, {"log"}), Files("^log$", 1));
  EXPECT_EQ(Under(t, {"Log", "log"}), Files("^log$", 0));
  EXPECT_EQ(Under(t, {".hidlog", "LOGFILE", "Log", "catalog.txt", "log"}),
            Files("log", 0, false, true));
  // Recursive: every subdirectory is searched, the link back to the top is
  // not followed again.
  EXPECT_EQ(Under(t, {"LOGFILE", "Log", "catalog.txt", "log", "sub/deep/blog", "sub/log.txt"}),
            Files("log", 0, true));
  // Shorthands only with expand.
  EXPECT_EQ(Under(t, {"catalog.txt", "sub/log.txt"}), Files("^\\w+\\.txt$", 1, true, false, true));
  // A pattern that does not compile matches nothing.
  EXPECT_EQ(List{}, Files("log(", 0, true));

  // The compiled form.
  stringEx p("^LOG");
  const CSharedHandle<CompiledRegex> re =
      stringEx::regex_compile(p, true, true, Kelu::RX_EXTENDED, false);
  std::vector<stringEx> out;
  EXPECT_EQ(3u, dir_.GetAllFilesRegEx(out, re, false, false, false));
  EXPECT_EQ(Under(t, {"LOGFILE", "Log", "log"}), Sorted(out));
  EXPECT_EQ(1u, dir_.GetAllFilesRegEx(out, re, true, false, false) - 3u);
}

TEST_F(DirRegEx, AnchorsHoldAtTheEndsOfTheWholeName) {
  // A name may hold a line feed; ^ and $ still mean its start and end, and
  // a negated bracket or a dot takes the line feed like any character.
  const std::string& t = tmp_.path();
  for (const char* f : {"evil\nlog", "log\nx"}) ASSERT_TRUE(WriteText(tmp_ / f, "x"));
  for (const char* d : {"evil\nsub", "sub\nx"}) ASSERT_EQ(0, mkdir((tmp_ / d).c_str(), 0755));
  EXPECT_EQ(Under(t, {"log"}), Files("^log$", 1));
  EXPECT_EQ(Under(t, {"Log", "log"}), Files("^log$", 0));
  EXPECT_EQ(Under(t, {"evil\nlog"}), Files("^evil.log$", 1));
  EXPECT_EQ(Under(t, {"log\nx"}), Files("^log[^a]x$", 1));
  std::vector<stringEx> out;
  dir_.GetAllSubDirsRegEx(out, stringEx("^sub$"), false, false, false, false, false, 1);
  EXPECT_EQ(Under(t, {"sub"}), Sorted(out));
}

TEST(DirRegExShorthands, AShorthandInsideABracketPicksTheNamesItSays) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  for (const char* f : {"app.log", "db-1.log", "a.-].log", "a{b}.log", "notes.txt"}) {
    ASSERT_TRUE(WriteText(tmp / f, f));
  }
  CDir dir;
  dir.Open(tmp.path().c_str(), false, false);
  std::vector<stringEx> out;
  EXPECT_EQ(2u,
            dir.GetAllFilesRegEx(out, stringEx("^[\\w.-]+\\.log$"), false, false, true, false, 1));
  EXPECT_EQ(Under(tmp.path(), {"app.log", "db-1.log"}), Sorted(out));
  // A class before a '-' makes no range: the '-' is a member, '{' is not.
  out.clear();
  EXPECT_EQ(2u,
            dir.GetAllFilesRegEx(out, stringEx("^[\\w-~]+\\.log$"), false, false, true, false, 1));
  EXPECT_EQ(Under(tmp.path(), {"app.log", "db-1.log"}), Sorted(out));
  // A negated shorthand inside a bracket: the pattern is refused, nothing
  // is listed.
  out.clear();
  EXPECT_EQ(0u,
            dir.GetAllFilesRegEx(out, stringEx("^[\\W.]+\\.log$"), false, false, true, false, 1));
}

TEST_F(DirRegEx, SubdirectoriesAndDotEntries) {
  const std::string& t = tmp_.path();
  std::vector<stringEx> out;
  EXPECT_EQ(4u, dir_.GetAllSubDirsRegEx(out, stringEx("."), true, false, false, false, false, 0));
  EXPECT_EQ(Under(t, {"logs", "sub", "sub/deep", "sub/up"}), Sorted(out));
  // A directory comes before its own subtree; the link to the top is listed
  // but not entered.
  List order;
  for (const stringEx& s : out) order.emplace_back(s.c_str(), s.size());
  const auto at = [&](const std::string& name) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == t + "/" + name) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_LT(at("sub"), at("sub/deep"));
  EXPECT_NE(-1, at("sub/up"));
  EXPECT_NE(-1, at("logs"));

  out.clear();
  dir_.GetAllSubDirsRegEx(out, stringEx("^\\."), false, true, true, false, false, 0);
  EXPECT_EQ(Under(t, {".", "..", ".hdir"}), Sorted(out));
  // Dot entries are never entered, also in a recursive listing.
  out.clear();
  dir_.GetAllSubDirsRegEx(out, stringEx("^\\.\\.?$"), true, false, true, false, false, 0);
  EXPECT_EQ(Under(t, {".", "..", "logs/.", "logs/..", "sub/.", "sub/..", "sub/deep/.",
                      "sub/deep/.."}),
            Sorted(out));

  // Compiled form, case as compiled.
  stringEx p("^SUB$");
  const CSharedHandle<CompiledRegex> re =
      stringEx::regex_compile(p, true, false, Kelu::RX_EXTENDED, false);
  out.clear();
  EXPECT_EQ(1u, dir_.GetAllSubDirsRegEx(out, re, true, false, false, false));
  EXPECT_EQ(Under(t, {"sub"}), Sorted(out));
}

TEST_F(DirRegEx, EmptyPatternsAndHandlesAreRefused) {
  std::vector<stringEx> out(1, stringEx("kept"));
  const CSharedHandle<CompiledRegex> none;
  struct Case {
    const char* message;
    std::function<void()> call;
  } const kCases[] = {
      {"CDir::GetAllFilesRegEx - nothing to find",
       [&] { dir_.GetAllFilesRegEx(out, stringEx(), true, true, true, true, 0); }},
      {"CDir::GetAllFilesRegEx - invalid regex handle",
       [&] { dir_.GetAllFilesRegEx(out, none, true, true, true); }},
      {"CDir::_GetAllSubDirsRegEx - nothing to find",
       [&] { dir_.GetAllSubDirsRegEx(out, stringEx(), true, true, true, true, true, 0); }},
      {"CDir::_GetAllSubDirsRegEx - invalid regex handle",
       [&] { dir_.GetAllSubDirsRegEx(out, none, true, true, true, true); }},
  };
  for (const Case& c : kCases) {
    const kelu_test::Thrown thrown = CatchDirExp(c.call);
    EXPECT_EQ(2, thrown.code) << c.message;
    EXPECT_EQ(c.message, thrown.message);
  }
  EXPECT_EQ(1u, out.size());
}

// Reading the directory at one path fails right after its entry x.txt was
// read.
struct FailAfterFile {
  static std::pair<dev_t, ino_t> node;
  static DIR* stream;
  static bool armed;
  static DIR* FdOpen(int fd) {
    DIR* d = ::fdopendir(fd);
    if (d != nullptr && kelu_test::FdIs(fd, node)) {
      stream = d;
      armed = false;
    } else if (d == stream) {
      stream = nullptr;  // the failing stream was closed and its address reused
    }
    return d;
  }
  static struct dirent* Read(DIR* d) {
    if (d == stream && armed) {
      errno = EBADF;
      return nullptr;
    }
    struct dirent* e = ::readdir(d);
    if (d == stream && e != nullptr && strcmp(e->d_name, "x.txt") == 0) armed = true;
    return e;
  }
};
std::pair<dev_t, ino_t> FailAfterFile::node;
DIR* FailAfterFile::stream;
bool FailAfterFile::armed;

// With ignoreErrors a failure below stops the file listing's search of the
// failing directory's later siblings, while the subdirectory listing goes on
// with them; without it the failure passes as it is.
TEST(DirRegExFailures, IgnoredFailuresStopOrSkip) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  for (const char* d : {"a", "b", "a/deep", "b/deep"}) ASSERT_EQ(0, mkdir((tmp / d).c_str(), 0755));
  for (const char* f : {"top.txt", "a/x.txt", "b/x.txt"}) ASSERT_TRUE(WriteText(tmp / f, f));
  // The subdirectory the listings meet first fails.
  std::string first;
  DIR* top = ::opendir(tmp.path().c_str());
  ASSERT_NE(nullptr, top);
  while (struct dirent* e = ::readdir(top)) {
    if (strcmp(e->d_name, "a") == 0 || strcmp(e->d_name, "b") == 0) {
      first = e->d_name;
      break;
    }
  }
  ::closedir(top);
  const std::string second = first == "a" ? "b" : "a";
  FailAfterFile::node = kelu_test::NodeOf(tmp / first);
  FailAfterFile::stream = nullptr;
  ScopedSeam<DIR* (*)(int)> open(Kelu::GetDirPosixCalls().fdopendir, FailAfterFile::FdOpen);
  ScopedSeam<struct dirent* (*)(DIR*)> read(Kelu::GetDirPosixCalls().readdir, FailAfterFile::Read);
  CDir dir;
  dir.Open(tmp.path().c_str(), false, false);

  std::vector<stringEx> out;
  EXPECT_EQ(2u, dir.GetAllFilesRegEx(out, stringEx("txt"), true, false, false, true, 0));
  EXPECT_EQ(Under(tmp.path(), {"top.txt", first + "/x.txt"}), Sorted(out));
  out.clear();
  const kelu_test::Thrown thrown =
      CatchDirExp([&] { dir.GetAllFilesRegEx(out, stringEx("txt"), true, false, false, false, 0); });
  EXPECT_EQ(18, thrown.code);
  EXPECT_EQ(0u, thrown.message.find("PosixReadDir - ")) << thrown.message;

  out.clear();
  dir.GetAllSubDirsRegEx(out, stringEx("."), true, false, false, false, true, 0);
  const List found = Sorted(out);
  for (const std::string& name : {first, second, second + "/deep"}) {
    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), tmp / name))
        << name << " in " << ::testing::PrintToString(found);
  }
  EXPECT_EQ(18, CatchDirExp([&] {
                  dir.GetAllSubDirsRegEx(out, stringEx("."), true, false, false, false, false, 0);
                }).code);
}

// A subdirectory that cannot be opened (no read permission, no descriptor
// left) fails both listings with the opening's failure, unless they ignore
// errors below; then it is skipped.
TEST(DirRegExFailures, ASubdirectoryThatCannotBeOpenedIsNoEmptyOne) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  ASSERT_EQ(0, mkdir((tmp / "locked").c_str(), 0755));
  ASSERT_TRUE(WriteText(tmp / "locked/in.txt", "x"));
  ASSERT_TRUE(WriteText(tmp / "top.txt", "x"));
  const std::string refused = tmp / "locked/";
  kelu_test::RefuseOpenDir::Path() = refused;
  ScopedSeam<int (*)(int, const char*, int, mode_t)> fail(Kelu::GetDirPosixCalls().openat,
                                                          kelu_test::RefuseOpenDir::OpenAt);
  CDir dir;
  dir.Open(tmp.path().c_str(), false, false);
  for (const int err : {EACCES, EMFILE}) {
    kelu_test::RefuseOpenDir::Error() = err;
    const std::string head = "CDir::Open - failed open dir\n  dir to open = " + refused +
                             "\n  error code  = " + std::to_string(err) + "\n";
    std::vector<stringEx> out;
    kelu_test::Thrown t = CatchDirExp(
        [&] { dir.GetAllFilesRegEx(out, stringEx("txt"), true, false, false, false, 0); });
    EXPECT_EQ(3, t.code) << err;
    EXPECT_EQ(0u, t.message.find(head)) << t.message;
    out.clear();
    EXPECT_EQ(1u, dir.GetAllFilesRegEx(out, stringEx("txt"), true, false, false, true, 0));

    out.clear();
    t = CatchDirExp(
        [&] { dir.GetAllSubDirsRegEx(out, stringEx("."), true, false, false, false, false, 0); });
    EXPECT_EQ(3, t.code) << err;
    EXPECT_EQ(0u, t.message.find(head)) << t.message;
    out.clear();
    EXPECT_EQ(1u, dir.GetAllSubDirsRegEx(out, stringEx("."), true, false, false, false, true, 0));
  }
}

}  // namespace
