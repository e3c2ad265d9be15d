/*
 * Tests CDir::FindInPath and IsFileInPath against a fixture of three directories. In that fixture,
 * "tool" is a file only in b and a directory in a, "both" is a file in both, and "cwd" serves as
 * the working directory. Each case sets PATH and the working directory through scoped helpers,
 * then checks which candidate wins. The file in the working directory comes before any PATH piece.
 * Failures are checked by the code and full message of the thrown dirExp.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dir/dir.h"
#include "dir/dir_test_util.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;
using kelu_test::ScopedCwd;
using kelu_test::ScopedEnv;
using kelu_test::TempDir;

// Creates an empty file and ignores failure; a missing file then shows up as a failed lookup.
void Touch(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0755);
  if (fd >= 0) close(fd);
}

std::string Find(const char* name) {
  const stringEx found = CDir::FindInPath(stringEx(name));
  // The size is passed so that the copy holds exactly the stringEx's characters.
  return std::string(found.c_str(), found.size());
}

// The code and text of the dirExp that FindInPath throws for name.
std::pair<int, std::string> Failure(const char* name) {
  try {
    CDir::FindInPath(stringEx(name));
  } catch (const Kelu::dirExp& e) {
    return {e.code, e.message.c_str()};
  }
  // The pair {-1, ""} marks a search that threw nothing.
  return {-1, ""};
}

class FindInPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir((dirs / "a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dirs / "b").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dirs / "cwd").c_str(), 0755));
    Touch(dirs / "a/only_a");
    Touch(dirs / "b/tool");
    Touch(dirs / "a/both");
    Touch(dirs / "b/both");
    // A directory named like the file does not count.
    ASSERT_EQ(0, mkdir((dirs / "a/tool").c_str(), 0755));
  }
  TempDir dirs;
};

TEST_F(FindInPath, SearchesTheWorkingDirectoryThenEachPathPiece) {
  ScopedCwd cwd(dirs / "cwd");
  const std::string a = dirs / "a";
  const std::string b = dirs / "b";
  const struct {
    std::string path;
    const char* name;
    std::string found;
  } kCases[] = {
      {a + ":" + b, "tool", b + "/tool"},  // a/tool is a directory
      {a + ":" + b, "both", a + "/both"},  // the first piece wins
      {b + ":" + a, "both", b + "/both"},
      {a + ":" + b, "/opt/x/tool", b + "/tool"},       // the directory part plays no role
      {"(" + a + " " + b + ")", "tool", b + "/tool"},  // the parenthesised form
      {a + "/:" + b + "/", "tool", b + "/tool"},       // no second "/"
      {"::.:" + b, "tool", b + "/tool"},               // empty pieces and "." skipped
  };
  // Only the file part of the name is searched; pieces ending in "/" get no second slash; empty
  // pieces and "." are skipped. The parenthesised form separates its pieces by spaces.
  for (const auto& c : kCases) {
    ScopedEnv path("PATH", c.path.c_str());
    EXPECT_EQ(c.found, Find(c.name)) << c.path << " " << c.name;
  }
  // A file in the working directory comes first, and relative.
  Touch(dirs / "cwd/tool");
  ScopedEnv path("PATH", (a + ":" + b).c_str());
  // A match in the working directory is returned relative, as "./tool", ahead of the PATH pieces.
  EXPECT_EQ("./tool", Find("tool"));
  EXPECT_TRUE(CDir::IsFileInPath(stringEx("tool")));
}

TEST_F(FindInPath, FailuresNameTheSearch) {
  ScopedCwd cwd(dirs / "cwd");
  ScopedEnv path("PATH", "");
  // The message shows the name as given with its file part in parentheses, followed by PATH.
  EXPECT_EQ(std::make_pair(7, std::string("CDir::FindInPath - can't find file in path\n"
                                          "  file name         = /x/none (none)\n"
                                          "  environment path  = ")),
            Failure("/x/none"));
  ScopedEnv parenthesised("PATH", "(/nonexistent1 /nonexistent2)");
  // The parenthesised PATH is shown without its parentheses.
  EXPECT_EQ(std::make_pair(7, std::string("CDir::FindInPath - can't find file in path\n"
                                          "  file name         = none (none)\n"
                                          "  environment path  = /nonexistent1 /nonexistent2")),
            Failure("none"));
  // A name ending in "/" has no file part and throws code 2.
  EXPECT_EQ(std::make_pair(2, std::string("CDir::FindInPath - nothing to search")),
            Failure("/tmp/x/"));
  // The empty name fails earlier, inside GetPathFilename, with that function's message.
  EXPECT_EQ(std::make_pair(2, std::string("CDir::GetPathFilename - nothing to match")),
            Failure(""));
  // IsFileInPath returns false in both failure cases instead of throwing.
  EXPECT_FALSE(CDir::IsFileInPath(stringEx("")));
  EXPECT_FALSE(CDir::IsFileInPath(stringEx("none")));
}

}  // namespace
