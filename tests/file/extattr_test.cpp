// The ACL and extended attributes carried from one open file to another.
#include "file/extattr.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "common/acl.h"
#include "common/seam.h"
#include "file/file_test_util.h"
#include "file/posix_file.h"

namespace {

using kelu_test::AclOf;
using kelu_test::ScratchDir;
using kelu_test::SetAcl;

// The ACL never gives more than the mode the caller chose for the new file:
// its mask, owner and other entries follow that mode, and its group entry is
// cleared where the new file is not in the old one's group. It goes on while
// the new file is still its owner's alone; the mode that goes with it is set
// after.
TEST(ExtAttr, TheCarriedAclGivesNoMoreThanTheChosenMode) {
  ScratchDir dir;
  const std::string from = dir.File("from");
  kelu_test::WriteFile(from, "x");
  ASSERT_EQ(0, chmod(from.c_str(), 0640));
  // Its group entry r, its mask rw: its mode reads 0660.
  if (!SetAcl(from, "u:65534:rw")) GTEST_SKIP() << "no setfacl, or no ACLs here";
  const int in = open(from.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  struct Case {
    const char* what;
    mode_t mode;      // the mode the new file was given
    bool otherGroup;  // its group is not the old one's (root only)
    const char* acl;
  };
  const Case kCases[] = {
      {"as the old file", 0660, false,
       "user::rw-\nuser:65534:rw-\ngroup::r--\nmask::rw-\nother::---\n\n"},
      {"group bits withheld", 0604, false,
       "user::rw-\nuser:65534:rw-\t#effective:---\ngroup::r--\t#effective:---\nmask::---\n"
       "other::r--\n\n"},
      {"another group", 0660, true,
       "user::rw-\nuser:65534:rw-\ngroup::---\nmask::rw-\nother::---\n\n"},
  };
  for (const Case& c : kCases) {
    if (c.otherGroup && geteuid() != 0) continue;
    const std::string to = dir.File(std::string("to ") + c.what);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(out, 0);
    if (c.otherGroup) {
      ASSERT_EQ(0, fchown(out, static_cast<uid_t>(-1), 65534));
    }
    mode_t mode = c.mode;
    EXPECT_EQ(0, Kelu::CarryAclAndXattrs(in, out, &mode)) << c.what;
    EXPECT_EQ(c.mode, mode) << c.what;
    ASSERT_EQ(0, fchmod(out, mode));
    struct stat st;
    ASSERT_EQ(0, fstat(out, &st));
    EXPECT_EQ(c.mode, st.st_mode & 07777) << c.what;
    EXPECT_EQ(c.acl, AclOf(to)) << c.what;
    close(out);
  }
  struct stat st;
  ASSERT_EQ(0, fstat(in, &st));
  EXPECT_EQ(0640u, Kelu::PlainPermissions(in, st));
  {
    // An ACL that cannot be read leaves the group out, never gives it the
    // mask.
    kelu_test::ScopedSeam<ssize_t (*)(int, const char*, void*, size_t)> fail(
        Kelu::GetFilePosixCalls().fgetxattr, [](int, const char*, void*, size_t) -> ssize_t {
          errno = EIO;
          return -1;
        });
    EXPECT_EQ(0600u, Kelu::PlainPermissions(in, st));
  }
  close(in);
}

}  // namespace
