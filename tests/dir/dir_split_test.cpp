// Path splitting and the small path predicates.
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
using kelu_test::Str;
using kelu_test::TempDir;

// Copies the input into a stringEx, lets f rewrite it in place and hands back the result, so each
// CDir path function, which edits its argument rather than returning a value, can be compared as a
// plain string.
template <class F>
std::string Apply(F f, const std::string& in) {
  stringEx p(in.c_str());
  f(p);
  return Str(p);
}

TEST(DirSplit, DirectoryAndFileName) {
  // Each input with the directory part and the file name it should split into. Inputs named
  // missing or nonexistent are not on disk, so only their text decides: "a\\b\\c.txt" gives "a/b/"
  // and "c.txt" because backslashes become slashes, and "a//b" gives "a/" because doubled slashes
  // collapse. "/tmp" exists as a directory, so the whole path becomes the directory part, "/tmp/",
  // and the name is empty.
  struct Case {
    const char* in;
    const char* dir;
    const char* name;
  } const kCases[] = {
      {"/nonexistent_kelu/a/*.log", "/nonexistent_kelu/a/", "*.log"},
      {"*.txt", "./", "*.txt"},
      {"name_kelu_missing", "./", "name_kelu_missing"},
      {"/x_kelu_missing", "/", "x_kelu_missing"},
      {"a\\b\\c.txt", "a/b/", "c.txt"},
      {"a//b", "a/", "b"},
      {"/nonexistent_kelu/a/", "/nonexistent_kelu/a/", ""},
      {"x\\", "x/", ""},
      {"/tmp", "/tmp/", ""},
      {".", "./", ""},
      {"..", "../", ""},
      {"/", "/", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.dir, Apply(CDir::GetPathDir, c.in)) << c.in;
    EXPECT_EQ(c.name, Apply(CDir::GetPathFilename, c.in)) << c.in;
  }
}

// An empty path throws code 2. GetPathExt and GetPathStem report GetPathFilename's message, so
// they fail inside that call.
TEST(DirSplit, EmptyPathsThrowCode2) {
  struct Case {
    void (*f)(stringEx&);
    const char* message;
  } const kCases[] = {
      {CDir::GetPathDir, "CDir::GetPathDir - nothing to match"},
      {CDir::GetPathFilename, "CDir::GetPathFilename - nothing to match"},
      {CDir::GetPathExt, "CDir::GetPathFilename - nothing to match"},
      {CDir::GetPathStem, "CDir::GetPathFilename - nothing to match"},
  };
  for (const Case& c : kCases) {
    stringEx empty;
    const kelu_test::Thrown t = CatchDirExp([&] { c.f(empty); });
    EXPECT_EQ(2, t.code);
    EXPECT_EQ(c.message, t.message);
    // A failed call leaves its argument empty.
    EXPECT_TRUE(empty.empty());
  }
  // HasPathExt throws on an empty path, while RemovePathExt returns the empty path without
  // throwing.
  EXPECT_EQ(2, CatchDirExp([] { CDir::HasPathExt(""); }).code);
  EXPECT_EQ("", Apply(CDir::RemovePathExt, ""));
}

// A leading dot starts an extension: ".bashrc" has extension "bashrc" and an empty stem, and
// removal leaves "/d_kelu/". A trailing dot is no extension, but removal still drops it. A dot in
// a directory part ("b.c") is ignored. The existing directory "/tmp" has no extension, and removal
// gives it a final slash.
TEST(DirSplit, ExtensionStemAndRemoval) {
  struct Case {
    const char* in;
    const char* ext;
    const char* stem;
    const char* removed;
    bool has_ext;
  } const kCases[] = {
      {"/d_kelu/archive.tar.gz", "gz", "archive.tar", "/d_kelu/archive.tar", true},
      {"/d_kelu/.bashrc", "bashrc", "", "/d_kelu/", true},
      {"/d_kelu/name.", "", "name", "/d_kelu/name", false},
      {"/d_kelu/name", "", "name", "/d_kelu/name", false},
      {"/a_kelu/b.c/name", "", "name", "/a_kelu/b.c/name", false},
      {"/d_kelu/", "", "", "/d_kelu/", false},
      {"b.txt", "txt", "b", "b", true},
      {"/tmp", "", "", "/tmp/", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.ext, Apply(CDir::GetPathExt, c.in)) << c.in;
    EXPECT_EQ(c.stem, Apply(CDir::GetPathStem, c.in)) << c.in;
    EXPECT_EQ(c.removed, Apply(CDir::RemovePathExt, c.in)) << c.in;
    EXPECT_EQ(c.has_ext, CDir::HasPathExt(c.in)) << c.in;
  }
}

// Doubled slashes collapse first, so "/d//" still loses all of its trailing separators, and "/"
// becomes empty.
TEST(DirSplit, TrimPathSeparatorRemovesOneFinalSlash) {
  EXPECT_EQ("/d", Apply(CDir::TrimPathSeparator, "/d/"));
  EXPECT_EQ("/d", Apply(CDir::TrimPathSeparator, "/d//"));
  EXPECT_EQ("", Apply(CDir::TrimPathSeparator, "/"));
  EXPECT_EQ("a/b", Apply(CDir::TrimPathSeparator, "a\\b\\"));
  EXPECT_EQ("", Apply(CDir::TrimPathSeparator, ""));
}

// Any of the three execute bits is enough: 0701 counts through the bit for others alone, and a
// 0755 directory counts as well. A missing path or an empty path is not executable.
TEST(DirSplit, IsExecutableLooksAtTheExecuteBitsOnly) {
  TempDir tmp;
  struct Case {
    const char* name;
    mode_t mode;
    bool dir;
    bool executable;
  } const kCases[] = {
      {"f744", 0744, false, true},
      {"f701", 0701, false, true},
      {"d755", 0755, true, true},
      {"f644", 0644, false, false},
  };
  for (const Case& c : kCases) {
    const std::string p = tmp / c.name;
    if (c.dir) {
      ASSERT_EQ(0, mkdir(p.c_str(), c.mode));
    } else {
      ASSERT_EQ(0, system(("touch '" + p + "'").c_str()));
    }
    // The mode is set after creation so the creation mask cannot cut bits from it.
    ASSERT_EQ(0, chmod(p.c_str(), c.mode));
    EXPECT_EQ(c.executable, CDir::IsExecutable(p.c_str())) << c.name;
  }
  EXPECT_FALSE(CDir::IsExecutable(stringEx((tmp / "missing").c_str())));
  EXPECT_FALSE(CDir::IsExecutable(""));
}

TEST(DirSplit, SubDirAndSubFileExistence) {
  TempDir tmp;
  ASSERT_EQ(0, mkdir((tmp / "sub").c_str(), 0755));
  ASSERT_EQ(0, system(("touch '" + (tmp / "file") + "'").c_str()));
  CDir dir;
  dir.Open(tmp.path().c_str(), false, false);
  CDir empty;
  // The dot names count as subdirectories even for a CDir that was never opened.
  for (const char* name : {".", "./", "..", "../"}) {
    EXPECT_TRUE(dir.IsSubDirExist(name)) << name;
    EXPECT_TRUE(empty.IsSubDirExist(name)) << name;
  }
  EXPECT_TRUE(dir.IsSubDirExist("sub"));
  EXPECT_FALSE(dir.IsSubDirExist("file"));
  EXPECT_FALSE(dir.IsSubDirExist(""));
  EXPECT_TRUE(dir.IsSubFileExist("file"));
  EXPECT_FALSE(dir.IsSubFileExist("sub"));
  EXPECT_FALSE(dir.IsSubFileExist(""));
}

// Because "a.d" exists as a directory, the whole path is its directory part: the name is empty,
// the dot is no extension, and removal only adds the final slash.
TEST(DirSplit, AnExistingDirectoryWithoutSlashHasNoFileName) {
  TempDir tmp;
  ASSERT_EQ(0, mkdir((tmp / "a.d").c_str(), 0755));
  const std::string p = tmp / "a.d";
  EXPECT_EQ(p + "/", Apply(CDir::GetPathDir, p));
  EXPECT_EQ("", Apply(CDir::GetPathFilename, p));
  EXPECT_FALSE(CDir::HasPathExt(p.c_str()));
  EXPECT_EQ(p + "/", Apply(CDir::RemovePathExt, p));
}

}  // namespace
