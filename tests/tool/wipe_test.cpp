// The wipe routine called in process, for what a run of the program cannot
// reach: paths that are gone or are directories by the time they are wiped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tool/tool_test_util.h"
#include "wipe.h"

namespace {

using kelu_test::ReadFile;
using kelu_test::ScratchTree;

TEST(WipeFile, MissingPathsAndDirectoriesAreRefusedUntouched) {
  ScratchTree dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  kelu_test::WriteFile(dir / "sub/inside", "kept");
  for (const std::string& path : {dir / "absent", dir / "sub", dir / "sub/", std::string()}) {
    EXPECT_FALSE(Kelu::WipeFile(path.c_str())) << path;
  }
  EXPECT_EQ(ReadFile(dir / "sub/inside"), "kept");
}

}  // namespace
