// The comparison a move's removal makes where a source's change time may
// not show a change made after its copy (internal::CopyCheck): the source
// goes only while its bytes are its copy's and its extended attributes
// those noted before the copy, whatever its status says; the copy's access
// time stays as the move gave it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "dir/internal/moved.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/extattr.h"

namespace {

using Kelu::internal::CCopiedFile;
using Kelu::internal::CLeaseOwner;
using Kelu::internal::CopiedAs;
using Kelu::internal::CopyCheck;
using kelu_test::TempDir;
using kelu_test::WriteText;

// Whether the file system of dir takes user attributes.
bool TakesUserAttrs(const std::string& dir) {
  const std::string probe = dir + "/probe";
  const bool takes = WriteText(probe, "") && setxattr(probe.c_str(), "user.p", "1", 1, 0) == 0;
  unlink(probe.c_str());
  return takes;
}

TEST(CopyCheck, TheRemovalTakesOnlyASourceThatIsItsCopyAsCopied) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const bool attrs = TakesUserAttrs(tmp.path());
  const struct {
    const char* what;
    std::string copied;  // the copy's bytes (the source's: "old source")
    std::function<bool(const std::string& src)> change;  // after the check is noted
    bool removed;
    bool needsAttrs;
  } kCases[] = {
      {"unchanged", "old source", nullptr, true, false},
      {"empty, and its copy", "", nullptr, true, false},
      {"rewritten at its size", "old source",
       [](const std::string& src) {
         const int fd = open(src.c_str(), O_WRONLY | O_CLOEXEC);
         const bool ok = fd >= 0 && pwrite(fd, "OLD", 3, 0) == 3;
         if (fd >= 0) close(fd);
         return ok;
       },
       false, false},
      {"a copy one byte longer", "old source!", nullptr, false, false},
      {"a copy one byte shorter", "old sourc", nullptr, false, false},
      {"an attribute set", "old source",
       [](const std::string& src) { return setxattr(src.c_str(), "user.k", "v", 1, 0) == 0; },
       false, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.needsAttrs && !attrs) continue;
    const std::string src = tmp / ("src" + std::to_string(n));
    const std::string copy = tmp / ("copy" + std::to_string(n++));
    const std::string content = c.copied.empty() ? "" : "old source";
    ASSERT_TRUE(WriteText(src, content));
    ASSERT_TRUE(WriteText(copy, c.copied));
    // The copy's access time, as a move gives it, long past.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, copy.c_str(), past, 0));
    CopyCheck check;
    check.needed = true;
    {
      const int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(0, Kelu::ReadAllAttrs(fd, &check.attrs));
      close(fd);
    }
    if (c.change) {
      ASSERT_TRUE(c.change(src));
    }
    // The status as the removal finds it, which tells nothing here.
    struct stat now;
    ASSERT_EQ(0, lstat(src.c_str(), &now));
    const int dir = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int copyFd = open(copy.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_GE(copyFd, 0);
    CCopiedFile::Verdict verdict;
    {
      CLeaseOwner owner;
      const std::string name = src.substr(src.rfind('/') + 1);
      CCopiedFile file(dir, name.c_str(), CopiedAs::Of(now), false);
      file.Compare(check, copyFd);
      verdict = file.Remove(owner);
    }
    close(copyFd);
    close(dir);
    EXPECT_EQ(c.removed ? CCopiedFile::kRemoved : CCopiedFile::kChanged, verdict);
    EXPECT_EQ(!c.removed, kelu_test::Exists(src));
    struct stat copied;
    ASSERT_EQ(0, stat(copy.c_str(), &copied));
    EXPECT_EQ(past[0].tv_sec, copied.st_atim.tv_sec);
  }
}

// Without a copy to compare with (it could not be opened), a source that
// needs comparing stays; one that needs none goes by its status alone.
TEST(CopyCheck, ASourceThatCannotBeComparedStays) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  for (const bool needed : {true, false}) {
    SCOPED_TRACE(needed ? "comparing needed" : "no comparing needed");
    const std::string src = tmp / "src";
    ASSERT_TRUE(WriteText(src, "old"));
    CopyCheck check;
    check.needed = needed;
    struct stat now;
    ASSERT_EQ(0, lstat(src.c_str(), &now));
    const int dir = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    CCopiedFile::Verdict verdict;
    {
      CLeaseOwner owner;
      CCopiedFile file(dir, "src", CopiedAs::Of(now), false);
      file.Compare(check, -1);
      verdict = file.Remove(owner);
    }
    close(dir);
    EXPECT_EQ(needed ? CCopiedFile::kChanged : CCopiedFile::kRemoved, verdict);
    EXPECT_EQ(needed, kelu_test::Exists(src));
    unlink(src.c_str());
  }
}

}  // namespace
