// Access ACLs and extended attributes wherever a file or directory is given
// another's attributes (moves across file systems, backups, restores), and
// the group bits of copies that take no ACL. Moves go between /tmp and
// /dev/shm; ACLs are set and read with setfacl and getfacl. Skipped where
// the two are one file system or either lacks ACLs.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "common/acl.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/posix_file.h"

namespace {

using Kelu::CDir;
using kelu_test::AclOf;
using kelu_test::ModeOf;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::SetAcl;
using kelu_test::TempDir;
using kelu_test::WriteText;
using kelu_test::XattrOf;

// A file of mode 0640 whose ACL gives user 65534 read and write: its mask
// is rw, its group entry r.
const char kNamedUser[] = "u:65534:rw";

class DirAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    if (shm_.path().empty()) GTEST_SKIP() << "no /dev/shm to move to";
    struct stat a;
    struct stat b;
    ASSERT_EQ(0, stat(tmp_.path().c_str(), &a));
    ASSERT_EQ(0, stat(shm_.path().c_str(), &b));
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/tmp and /dev/shm are one file system here";
    for (const TempDir* d : {&tmp_, &shm_}) {
      const std::string probe = *d / "probe";
      ASSERT_TRUE(WriteText(probe, ""));
      if (!SetAcl(probe, kNamedUser)) GTEST_SKIP() << "no setfacl, or no ACLs in " << d->path();
      unlink(probe.c_str());
    }
    old_umask_ = umask(022);
  }
  void TearDown() override { umask(old_umask_); }

  // A file with the named user's ACL and a user attribute.
  void MakeFile(const std::string& path) {
    ASSERT_TRUE(WriteText(path, "content"));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    ASSERT_TRUE(SetAcl(path, kNamedUser));
    ASSERT_EQ(0, setxattr(path.c_str(), "user.kelu", "tag", 3, 0));
  }
  // path has the ACL and attribute MakeFile gave a file, with the mask in
  // the group bits.
  void ExpectCarried(const std::string& path, const std::string& acl) {
    EXPECT_EQ(acl, AclOf(path)) << path;
    EXPECT_NE(std::string::npos, AclOf(path).find("user:65534:rw-")) << path;
    EXPECT_EQ(0660, ModeOf(path)) << path;
    EXPECT_EQ("tag", XattrOf(path, "user.kelu")) << path;
  }

  TempDir tmp_;
  TempDir shm_{"/dev/shm/kelu_acl_XXXXXX"};
  mode_t old_umask_ = 022;
};

// An fsetxattr that refuses the ACL names, as a file system without ACLs.
int NoAcls(int fd, const char* name, const void* value, size_t size, int flags) {
  if (strncmp(name, "system.posix_acl", 16) == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return fsetxattr(fd, name, value, size, flags);
}

TEST_F(DirAcl, AFileMovedAcrossFileSystemsKeepsItsAclAndAttributes) {
  const std::string src = shm_ / "f";
  MakeFile(src);
  const std::string acl = AclOf(src);
  CDir::TransferFile(S(src), S(tmp_ / "f"), false, false, true);
  ExpectCarried(tmp_ / "f", acl);

  // Where the ACL cannot go, the group gets its group entry (r), not the
  // mask (rw) that also spoke for user 65534.
  MakeFile(src);
  {
    ScopedSeam<int (*)(int, const char*, const void*, size_t, int)> refuse(
        Kelu::GetFilePosixCalls().fsetxattr, NoAcls);
    CDir::TransferFile(S(src), S(tmp_ / "g"), false, false, true);
  }
  EXPECT_EQ(0640, ModeOf(tmp_ / "g"));
  EXPECT_EQ("tag", XattrOf(tmp_ / "g", "user.kelu"));
}

// A file without an ACL moved into a directory whose default ACL names a
// user keeps its own access, as it had it: nothing inherited there.
TEST_F(DirAcl, AMovedFileTakesNoAclFromItsNewDirectory) {
  const std::string into = tmp_ / "shared";
  ASSERT_EQ(0, mkdir(into.c_str(), 0755));
  ASSERT_TRUE(SetAcl(into, "d:u:65534:rwx"));
  ASSERT_TRUE(WriteText(shm_ / "f", "x"));
  ASSERT_EQ(0, chmod((shm_ / "f").c_str(), 0640));
  const std::string plain = AclOf(shm_ / "f");
  CDir::TransferFile(S(shm_ / "f"), S(into + "/f"), false, false, true);
  EXPECT_EQ(plain, AclOf(into + "/f"));
  EXPECT_EQ(0640, ModeOf(into + "/f"));
}

// A tree moved across file systems: its directories keep their access and
// default ACLs, its files their ACLs and attributes.
TEST_F(DirAcl, ATreeMovedAcrossFileSystemsKeepsItsAcls) {
  const std::string t = shm_ / "t";
  ASSERT_EQ(0, mkdir(t.c_str(), 0750));
  ASSERT_EQ(0, mkdir((t + "/sub").c_str(), 0750));
  MakeFile(t + "/sub/f");
  ASSERT_TRUE(SetAcl(t + "/sub", "u:65534:rx"));
  ASSERT_TRUE(SetAcl(t + "/sub", "d:u:65534:r"));
  const std::string dirAcl = AclOf(t + "/sub");
  const std::string fileAcl = AclOf(t + "/sub/f");
  CDir::TransferDir(S(t), S(tmp_ / "m"), true);
  EXPECT_EQ(dirAcl, AclOf(tmp_ / "m/sub"));
  EXPECT_EQ(0750, ModeOf(tmp_ / "m/sub"));
  ExpectCarried(tmp_ / "m/sub/f", fileAcl);
}

// A backup and its restore keep the file's ACL and attributes: made by copy
// in another file system, and restored by copy from there.
TEST_F(DirAcl, BackupsAndRestoresKeepTheAcl) {
  const std::string file = tmp_ / "app.conf";
  MakeFile(file);
  const std::string acl = AclOf(file);
  CDir backups;
  backups.Open(S(shm_.path()), false, false);
  backups.BackupFile(S(file), 3, false);
  const std::vector<Kelu::stringEx> made = backups.__ListBackups(S(file));
  ASSERT_EQ(1u, made.size());
  ExpectCarried(kelu_test::Str(made[0]), acl);
  ASSERT_EQ(0, unlink(file.c_str()));
  ASSERT_TRUE(backups.RestoreFile(S(file)));
  ExpectCarried(file, acl);
}

// A copy takes the source's permission bits but not its ACL: its group gets
// what the ACL gave the group, never the mask.
TEST_F(DirAcl, ACopyGivesTheGroupItsEntryNotTheMask) {
  MakeFile(tmp_ / "f");
  CDir::DuplicateFile(S(tmp_ / "f"), S(tmp_ / "copy"), false, false);
  EXPECT_EQ(0640, ModeOf(tmp_ / "copy"));
  ASSERT_EQ(0, mkdir((tmp_ / "t").c_str(), 0770));
  ASSERT_TRUE(SetAcl(tmp_ / "t", "u:65534:rwx,g::x"));
  MakeFile(tmp_ / "t/f");
  CDir::DuplicateDir(S(tmp_ / "t"), S(tmp_ / "c"), false, true, true, false);
  EXPECT_EQ(0640, ModeOf(tmp_ / "c/f"));
  EXPECT_EQ(0710, ModeOf(tmp_ / "c"));
}

}  // namespace
