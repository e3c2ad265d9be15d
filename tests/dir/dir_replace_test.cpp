// Copies over existing files: the file replaced keeps its owner, group and
// permission bits, its ACL and extended attributes, whether the copy is made
// beside it and renamed over it or (where no new file can be given them, or
// made beside it) written into it, as cp writes; and on an overlay, a
// hard-linked file of the lower layer that an open for writing copies up
// under a new inode is still the file to replace. A new copy takes its
// source's ACL and attributes, never its directory's default ACL. Without
// flush nothing is forced; with flush a tree's files are forced together.
// Run as root only (children act as other users, overlays need a mount
// namespace).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/acl.h"
#include "common/fsflags.h"
#include "common/overlay.h"
#include "common/seam.h"
#include "common/seccomp.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_replace_util.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/posix_file.h"

namespace {

using Kelu::CDir;
using kelu_test::Access;
using kelu_test::CatchDirExp;
using kelu_test::CopyTreeOrFile;
using kelu_test::EntryNames;
using kelu_test::kMember;
using kelu_test::kNamed;
using kelu_test::kNobody;
using kelu_test::kUser;
using kelu_test::MakeDir;
using kelu_test::MakeFile;
using kelu_test::OwnerAndMode;
using kelu_test::ReadText;
using kelu_test::RunAs;
using kelu_test::S;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

class DirReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  }
  TempDir tmp_;
};

// The copy keeps the owner, group and mode of the file it replaces. Where a
// new file can be given them, it is made beside and renamed over the old one
// (another hard link of the old one keeps the old bytes); where it cannot
// (another user's file, a group the caller is not in) or cannot be made
// there (a directory the caller may not write), the bytes go into the file
// itself, as cp writes them.
TEST_F(DirReplace, AReplacedFileKeepsItsOwnerGroupAndModeWhoeverCopiesOverIt) {
  const struct {
    const char* what;
    uid_t caller;
    uid_t dirOwner;
    mode_t dirMode;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool tree;     // DuplicateDir of a directory holding it, else DuplicateFile
    bool inPlace;  // written into: its other hard link shows the new bytes
  } kCases[] = {
      {"nobody's 0666 file in root's sticky 1777 directory", kUser, 0, 01777, kNobody, kNobody,
       0666, false, true},
      {"nobody's 0666 file in root's 0755 directory", kUser, 0, 0755, kNobody, kNobody, 0666, false,
       true},
      {"its own 0640 file in its own directory", kUser, kUser, 0755, kUser, kUser, 0640, false,
       false},
      {"its own file of a group it is not in", kUser, kUser, 0755, kUser, kNobody, 0640, false,
       true},
      {"root over nobody's 0604 file in nobody's 0700 directory", 0, kNobody, 0700, kNobody,
       kNobody, 0604, false, false},
      {"a tree over nobody's 0666 file in root's sticky 1777 directory", kUser, 0, 01777, kNobody,
       kNobody, 0666, true, true},
      {"a tree over its own 0640 file in its own directory", kUser, kUser, 0755, kUser, kUser, 0640,
       true, false},
      {"a tree over its own file of a group it is not in", kUser, kUser, 0755, kUser, kNobody, 0640,
       true, true},
  };
  const std::string src = tmp_ / "src";
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_TRUE(WriteText(src + "/f", "new bytes"));
  ASSERT_EQ(0, mkdir((tmp_ / "links").c_str(), 0755));
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string dst = tmp_ / ("dst" + std::to_string(row));
    const std::string other = tmp_ / ("links/" + std::to_string(row++));
    ASSERT_TRUE(MakeDir(dst, c.dirOwner, c.dirMode));
    ASSERT_TRUE(MakeFile(dst + "/f", "old", c.owner, c.group, c.mode));
    ASSERT_EQ(0, link((dst + "/f").c_str(), other.c_str()));
    const int status = RunAs(c.caller, [&] {
      if (c.tree) {
        CDir::DuplicateDir(S(src), S(dst), true, true, true, false);
      } else {
        CDir::DuplicateFile(S(src + "/f"), S(dst + "/f"), true, false);
      }
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("new bytes", ReadText(dst + "/f"));
    EXPECT_EQ(OwnerAndMode(c.owner, c.group, c.mode), OwnerAndMode(dst + "/f"));
    EXPECT_EQ(c.inPlace ? "new bytes" : "old", ReadText(other));
    EXPECT_EQ(std::vector<std::string>({"f"}), EntryNames(dst)) << "a copy left beside";
  }
}

// A file written into is never emptied first: where the source cannot be
// read, it keeps its bytes.
TEST_F(DirReplace, AFileWrittenIntoKeepsItsBytesWhereTheSourceCannotBeRead) {
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_TRUE(WriteText(src + "/f", "new bytes"));
  ASSERT_TRUE(MakeDir(dst, 0, 01777));
  ASSERT_TRUE(MakeFile(dst + "/f", "old bytes", kNobody, kNobody, 0666));
  const struct {
    const char* what;
    std::function<void()> op;
  } kCases[] = {
      {"a file", [&] { CDir::DuplicateFile(S(src + "/f"), S(dst + "/f"), true, false); }},
      {"a tree", [&] { CDir::DuplicateDir(S(src), S(dst), true, true, true, false); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const int status = RunAs(kUser, [&] {
      kelu_test::ScopedSeam<ssize_t (*)(int, void*, size_t)> failing(
          Kelu::GetFilePosixCalls().read, [](int, void*, size_t) -> ssize_t {
            errno = EIO;
            return -1;
          });
      c.op();
    });
    EXPECT_EQ(1, status);
    EXPECT_EQ("old bytes", ReadText(dst + "/f"));
    EXPECT_EQ("65534:65534 0666", OwnerAndMode(dst + "/f"));
  }
}

// On an overlay, an open for writing of a lower-layer file that has a
// second hard link copies it up under a new inode: the same name and file
// still, so a tree copy replaces it and every file after it, and a copy
// written into it (by a user who may not make a file in its directory)
// goes into it.
TEST_F(DirReplace, ACopyOverAHardLinkedLowerFileOfAnOverlayReplacesIt) {
  const struct {
    const char* what;
    uid_t caller;
    bool tree;
  } kCases[] = {
      {"root copies a tree over it", 0, true},
      {"root copies the file over it", 0, false},
      {"a user copies a tree into it", kUser, true},
      {"a user copies the file into it", kUser, false},
  };
  const char* const kNames[] = {"a", "b", "c"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const int status = kelu_test::RunOnOverlay(
        tmp_.path(),
        [&](const std::string& lower) {
          bool made = MakeDir(lower + "/d", 0, 0755) && MakeDir(lower + "/links", 0, 0755);
          for (const char* name : kNames) {
            made = made && MakeFile(lower + "/d/" + name, std::string("old ") + name, kNobody,
                                    kNobody, 0666);
          }
          return made && link((lower + "/d/a").c_str(), (lower + "/links/a").c_str()) == 0;
        },
        [&](const kelu_test::OverlayDirs& dirs) {
          const std::string src = tmp_ / "src";
          bool made = mkdir(src.c_str(), 0755) == 0;
          for (const char* name : kNames) {
            made = made && WriteText(src + "/" + name, std::string("new ") + name);
          }
          if (!made) return 2;
          const std::string dst = dirs.merged + "/d";
          if (RunAs(c.caller, [&] {
                if (c.tree) {
                  CDir::DuplicateDir(S(src), S(dst), true, true, true, false);
                } else {
                  CDir::DuplicateFile(S(src + "/a"), S(dst + "/a"), true, false);
                }
              }) != 0) {
            return 10;
          }
          int wrong = 0;
          for (const char* name : kNames) {
            const std::string file = dst + "/" + name;
            const bool copied = c.tree || *name == 'a';
            const std::string want = std::string(copied ? "new " : "old ") + name;
            if (ReadText(file) != want || OwnerAndMode(file) != "65534:65534 0666") {
              fprintf(stderr, "%s: %s, %s\n", name, ReadText(file).c_str(),
                      OwnerAndMode(file).c_str());
              ++wrong;
            }
          }
          return wrong == 0 ? 0 : 20 + wrong;
        });
    if (status == kelu_test::kNoOverlay) GTEST_SKIP() << "no overlay can be mounted here";
    EXPECT_EQ(0, status);
  }
}

// A file that replaces another opens to no one the old one was closed to: it
// carries the old file's ACL (none where it had none, whatever the
// directory's default ACL says) and its attributes, or where they cannot be
// carried (an attribute the caller may not read), the bytes go into the old
// file.
TEST_F(DirReplace, AReplacedFileKeepsItsAclAndAttributesNotItsDirectorysDefault) {
  const struct {
    const char* what;
    uid_t caller;
    bool defaultAcl;  // the directory's default ACL names kNamed
    mode_t mode;
    const char* acl;  // set on the old file after its mode; "" none
    bool tag;         // the old file has user.tag
    bool tree;        // DuplicateDir of a directory holding it, else DuplicateFile
  } kCases[] = {
      {"a 0640 file without an ACL, root copies the file", 0, true, 0640, "", false, false},
      {"a 0640 file without an ACL, its owner copies the file", kUser, true, 0640, "", false,
       false},
      {"a 0640 file without an ACL, its owner copies a tree", kUser, true, 0640, "", false, true},
      {"its own write-only file, its owner copies the file", kUser, false, 0200,
       "u::-w-,g::---,m::rw-", false, false},
      {"its own write-only file, its owner copies a tree", kUser, false, 0200,
       "u::-w-,g::---,m::rw-", false, true},
      {"a file whose ACL names a user, with an attribute, root copies it", 0, true, 0640,
       "u:2004:r", true, false},
      {"a file whose ACL names a user, with an attribute, root copies a tree", 0, true, 0640,
       "u:2004:r", true, true},
      {"its own write-only file with an attribute it may not read", kUser, false, 0200,
       "u::-w-,g::---,m::rw-", true, false},
  };
  const std::string src = tmp_ / "src";
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_TRUE(WriteText(src + "/f", "new bytes"));
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string dst = tmp_ / ("dst" + std::to_string(row++));
    const std::string f = dst + "/f";
    ASSERT_TRUE(MakeDir(dst, kUser, 0755));
    ASSERT_TRUE(MakeFile(f, "old", kUser, kUser, c.mode));
    // Set once the old file is made: it inherits nothing of it.
    if (c.defaultAcl && !kelu_test::SetAcl(dst, "d:u:2004:rw")) GTEST_SKIP() << "no ACLs here";
    if (*c.acl != '\0') {
      ASSERT_TRUE(kelu_test::SetAcl(f, c.acl));
    }
    if (c.tag) {
      ASSERT_EQ(0, setxattr(f.c_str(), "user.tag", "kept", 4, 0));
    }
    const std::string before = Access(f);
    const int status = RunAs(c.caller, [&] { CopyTreeOrFile(c.tree, src, dst, true, false); });
    EXPECT_EQ(0, status);
    EXPECT_EQ("new bytes", ReadText(f));
    EXPECT_EQ(before, Access(f));
    EXPECT_EQ(std::vector<std::string>({"f"}), EntryNames(dst)) << "a copy left beside";
  }
}

// A new copy takes its source's ACL and attributes, never the default ACL of
// the directory it lands in: it opens to whom the source opens (the umask
// of 022 takes nothing from these).
TEST_F(DirReplace, ANewCopyTakesItsSourcesAclNotItsDirectorysDefault) {
  const struct {
    const char* what;
    const char* acl;  // of the source, 0640; "" none
    bool tree;
  } kCases[] = {
      {"a file without an ACL", "", false},
      {"a tree of a file without an ACL", "", true},
      {"a file whose ACL names a user, with an attribute", "u:2005:r", false},
      {"a tree of a file whose ACL names a user, with an attribute", "u:2005:r", true},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string src = tmp_ / ("src" + std::to_string(row));
    const std::string into = tmp_ / ("into" + std::to_string(row++));
    ASSERT_TRUE(MakeDir(src, kUser, 0755));
    ASSERT_TRUE(MakeFile(src + "/f", "bytes", kUser, kUser, 0640));
    if (*c.acl != '\0') {
      ASSERT_TRUE(kelu_test::SetAcl(src + "/f", c.acl));
      ASSERT_EQ(0, setxattr((src + "/f").c_str(), "user.tag", "kept", 4, 0));
    }
    ASSERT_TRUE(MakeDir(into, kUser, 0755));
    if (!kelu_test::SetAcl(into, "d:u:2004:rw")) GTEST_SKIP() << "no ACLs here";
    const std::string copy = c.tree ? into + "/t/f" : into + "/f";
    const int status = RunAs(
        kUser, [&] { CopyTreeOrFile(c.tree, src, c.tree ? into + "/t" : into, false, false); });
    EXPECT_EQ(0, status);
    EXPECT_EQ("bytes", ReadText(copy));
    EXPECT_EQ(Access(src + "/f"), Access(copy));
  }
}

// The real openat, the directories given a default ACL by
// OpenAfterADefaultAcl (device and inode), and how many files it saw made
// open to the user that ACL names.
int (*g_openat)(int, const char*, int, mode_t) = nullptr;
std::vector<std::pair<dev_t, ino_t>> g_givenDefault;
int g_madeOpenToNamed = 0;
// openat as it meets a copy whose directory is given a default ACL naming
// kNamed (rw) by its owner just before the first file is made in it: after
// the copy looked at the directory, before the file exists. A file made
// with an ACL whose mask lets the named user in is counted.
int OpenAfterADefaultAcl(int dirFd, const char* name, int flags, mode_t mode) {
  struct stat dir;
  if ((flags & O_CREAT) != 0 && fstat(dirFd, &dir) == 0 && S_ISDIR(dir.st_mode)) {
    const auto id = std::make_pair(dir.st_dev, dir.st_ino);
    if (std::find(g_givenDefault.begin(), g_givenDefault.end(), id) == g_givenDefault.end()) {
      char path[PATH_MAX];
      const ssize_t n =
          readlink(("/proc/self/fd/" + std::to_string(dirFd)).c_str(), path, sizeof path - 1);
      if (n > 0) {
        path[n] = '\0';
        if (kelu_test::SetAcl(path, "d:u:2004:rw")) g_givenDefault.push_back(id);
      }
    }
  }
  const int fd = g_openat(dirFd, name, flags, mode);
  struct stat made;
  if (fd >= 0 && (flags & O_CREAT) != 0 && fstat(fd, &made) == 0 && S_ISREG(made.st_mode) &&
      fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0 && (made.st_mode & 060) != 0) {
    ++g_madeOpenToNamed;
  }
  return fd;
}

// A default ACL given to a directory while a copy makes new files in it
// (the destination, or a directory the copy made) never stays on a new copy:
// each takes its source's ACL (none where it had none) and attributes, as a
// copy made before the change does. Nor does it open a copy, at its making,
// to the user it names, whom the source's mode keeps out.
TEST_F(DirReplace, ADefaultAclSetOnTheDirectoryDuringACopyDoesNotReachNewFiles) {
  const struct {
    const char* what;
    bool tree;
  } kWays[] = {{"a tree into an existing directory", true}, {"a file", false}};
  const std::string src = tmp_ / "src";
  ASSERT_TRUE(MakeDir(src, kUser, 0755));
  ASSERT_TRUE(MakeDir(src + "/sub", kUser, 0755));
  const char* const kFiles[] = {"plain", "acl", "sub/plain", "sub/acl"};
  for (const std::string name : kFiles) {
    const std::string f = src + "/" + name;
    ASSERT_TRUE(MakeFile(f, "bytes", kUser, kUser, 0640));
    if (name.find("acl") == std::string::npos) continue;
    if (!kelu_test::SetAcl(f, "u:2005:r")) GTEST_SKIP() << "no ACLs here";
    ASSERT_EQ(0, setxattr(f.c_str(), "user.tag", "kept", 4, 0));
  }
  int row = 0;
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.what);
    const std::string into = tmp_ / ("into" + std::to_string(row++));
    ASSERT_TRUE(MakeDir(into, kUser, 0755));
    const int status = RunAs(kUser, [&] {
      g_openat = Kelu::GetDirPosixCalls().openat;
      g_givenDefault.clear();
      g_madeOpenToNamed = 0;
      kelu_test::ScopedSeam<int (*)(int, const char*, int, mode_t)> seam(
          Kelu::GetDirPosixCalls().openat, OpenAfterADefaultAcl);
      if (way.tree) {
        CDir::DuplicateDir(S(src), S(into), true, true, true, false);
      } else {
        CopyTreeOrFile(false, src, into, false, false, "plain");
        CopyTreeOrFile(false, src, into, false, false, "acl");
      }
      if (g_madeOpenToNamed != 0) {
        fprintf(stderr, "%d files made open to the named user\n", g_madeOpenToNamed);
        _exit(3);
      }
    });
    EXPECT_EQ(0, status);
    for (const std::string& dir : {into, into + "/sub"}) {
      if (way.tree || dir == into) {
        EXPECT_NE(std::string::npos, kelu_test::AclOf(dir).find("default:user:2004:rw")) << dir;
      }
    }
    for (const std::string name : kFiles) {
      if (!way.tree && name.find('/') != std::string::npos) continue;
      SCOPED_TRACE(name);
      EXPECT_EQ("bytes", ReadText(into + "/" + name));
      EXPECT_EQ(Access(src + "/" + name), Access(into + "/" + name));
    }
  }
}

// In an append-only directory no copy made beside can be renamed, nor
// removed again: a file there is written into, a new one made at its name,
// as cp makes them, and nothing is left beside them.
TEST_F(DirReplace, ACopyIntoAnAppendOnlyDirectoryLeavesNothingBesideTheFile) {
  const std::string src = tmp_ / "src";
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_TRUE(WriteText(src + "/f", "new bytes"));
  const struct {
    const char* what;
    bool tree;
    bool existing;
    bool statxRefused;  // the flags are then read another way
  } kCases[] = {
      {"a file over a file", false, true, false},
      {"a tree over a file", true, true, false},
      {"a new file", false, false, false},
      {"a file over a file, statx refused", false, true, true},
      {"a tree over a file, statx refused", true, true, true},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string dst = tmp_ / ("dst" + std::to_string(row++));
    ASSERT_EQ(0, mkdir(dst.c_str(), 0755));
    if (c.existing) {
      ASSERT_TRUE(WriteText(dst + "/f", "old bytes, longer"));
    }
    if (!kelu_test::SetAppendOnly(dst, true)) GTEST_SKIP() << "no append-only flag here";
    int status = 0;
    if (c.statxRefused) {
      status = kelu_test::RunRefusing({{SYS_statx, EPERM}}, [&] {
        const Thrown e = CatchDirExp([&] { CopyTreeOrFile(c.tree, src, dst, true, false); });
        if (e.code != -1) fprintf(stderr, "%s\n", e.message.c_str());
        return e.code == -1 ? 0 : 1;
      });
    } else {
      const Thrown e = CatchDirExp([&] { CopyTreeOrFile(c.tree, src, dst, true, false); });
      EXPECT_EQ(-1, e.code) << e.message;
    }
    const std::vector<std::string> names = EntryNames(dst);
    ASSERT_TRUE(kelu_test::SetAppendOnly(dst, false));
    EXPECT_EQ(0, status);
    EXPECT_EQ("new bytes", ReadText(dst + "/f"));
    EXPECT_EQ(std::vector<std::string>({"f"}), names);
  }
}

// A move across file systems, a backup or a restore into an append-only
// directory, which could never give its copy the name or take it away
// again, fails and leaves nothing there.
TEST_F(DirReplace, AMoveOrBackupIntoAnAppendOnlyDirectoryFailsLeavingNothing) {
  TempDir shm("/dev/shm/kelu_dir_XXXXXX");
  ASSERT_FALSE(shm.path().empty());
  const std::string into = tmp_ / "into";
  ASSERT_EQ(0, mkdir(into.c_str(), 0755));
  ASSERT_TRUE(WriteText(into + "/f", "old"));
  ASSERT_TRUE(WriteText(shm / "f", "moved"));
  if (!kelu_test::SetAppendOnly(into, true)) GTEST_SKIP() << "no append-only flag here";
  CDir backups;
  backups.Open(S(into), false, false);
  const struct {
    const char* what;
    std::function<void()> op;
  } kCases[] = {
      {"a move across file systems",
       [&] { CDir::TransferFile(S(shm / "f"), S(into + "/g"), false, false, true); }},
      {"a move across file systems over a file",
       [&] { CDir::TransferFile(S(shm / "f"), S(into + "/f"), true, false, true); }},
      {"a backup", [&] { backups.BackupFile(S(shm / "f"), 3, false); }},
  };
  std::vector<Thrown> thrown;
  for (const auto& c : kCases) thrown.push_back(CatchDirExp(c.op));
  const std::vector<std::string> names = EntryNames(into);
  ASSERT_TRUE(kelu_test::SetAppendOnly(into, false));
  for (size_t i = 0; i < thrown.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    EXPECT_NE(-1, thrown[i].code);
  }
  EXPECT_EQ(std::vector<std::string>({"f"}), names);
  EXPECT_EQ("old", ReadText(into + "/f"));
  EXPECT_EQ("moved", ReadText(shm / "f"));
}

// Forcing calls (fsync of a file, syncfs of a file system) counted.
int g_fsyncs = 0;
int g_syncfs = 0;
int CountedFsync(int fd) {
  ++g_fsyncs;
  return fsync(fd);
}
int CountedSyncFs(int fd) {
  ++g_syncfs;
  return syncfs(fd);
}

// Without flush a copy over existing files forces nothing; with flush the
// files of a tree are forced together, a few calls for the whole tree
// rather than one wait for each file.
TEST_F(DirReplace, CopiesOverFilesForceNothingWithoutFlushAndATreesFilesTogether) {
  constexpr int kFiles = 20;
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  for (const std::string& top : {src, dst}) {
    ASSERT_EQ(0, mkdir(top.c_str(), 0755));
    ASSERT_EQ(0, mkdir((top + "/sub").c_str(), 0755));
  }
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = (i % 2 == 0 ? "/" : "/sub/") + std::to_string(i);
    ASSERT_TRUE(WriteText(src + name, "new " + std::to_string(i)));
    ASSERT_TRUE(WriteText(dst + name, "old"));
  }
  const struct {
    const char* what;
    bool tree;
    bool flush;
    int most;  // forcing calls at most
  } kCases[] = {
      {"a file without flush", false, false, 0},
      {"a tree without flush", true, false, 0},
      {"a tree with flush", true, true, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    g_fsyncs = 0;
    g_syncfs = 0;
    {
      kelu_test::ScopedSeam<int (*)(int)> fsyncs(Kelu::GetFilePosixCalls().fsync, CountedFsync);
      kelu_test::ScopedSeam<int (*)(int)> syncs(Kelu::GetDirPosixCalls().syncfs, CountedSyncFs);
      CopyTreeOrFile(c.tree, src, dst, true, c.flush, "0");
    }
    EXPECT_LE(g_fsyncs + g_syncfs, c.most) << g_fsyncs << " fsync, " << g_syncfs << " syncfs";
    EXPECT_EQ("new 0", ReadText(dst + "/0"));
    EXPECT_EQ(c.tree ? "new 19" : "old", ReadText(dst + "/sub/19"));
  }
}

// The real rename, for a double that acts before it.
int (*g_rename)(int, const char*, int, const char*, unsigned) = nullptr;
std::function<void()> g_beforeRename;
int RenameAfterAChange(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (g_beforeRename && strcmp(to, "f") == 0) {
    g_beforeRename();
    g_beforeRename = nullptr;
  }
  return g_rename(fromDir, from, toDir, to, flags);
}

// A change the owner makes to the old file while a copy replaces it (after
// the copy was given the old file's attributes, before the rename) is the
// owner's latest word: the new file ends with it, never with the wider
// access the old file had before.
TEST_F(DirReplace, AReplacementKeepsTheChangeTheOwnerMadeToTheOldFileWhileItWasCopied) {
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;  // the change, made to the old file
  } kChanges[] = {
      {"its mode narrowed", [](const std::string& f) { return chmod(f.c_str(), 0600) == 0; }},
      {"an ACL entry removed",
       [](const std::string& f) { return kelu_test::RunCommand("setfacl -x u:2004 '" + f + "'"); }},
      {"an attribute changed",
       [](const std::string& f) { return setxattr(f.c_str(), "user.tag", "changed", 7, 0) == 0; }},
      {"an attribute removed",
       [](const std::string& f) { return removexattr(f.c_str(), "user.tag") == 0; }},
      {"its group changed",
       [](const std::string& f) { return chown(f.c_str(), static_cast<uid_t>(-1), kMember) == 0; }},
  };
  const struct {
    const char* what;
    bool tree;
    bool flush;
  } kWays[] = {
      {"a file", false, false},
      {"a file with flush", false, true},
      {"a tree", true, false},
      {"a tree with flush", true, true},
  };
  const std::string src = tmp_ / "src";
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_TRUE(WriteText(src + "/f", "new bytes"));
  int row = 0;
  for (const auto& change : kChanges) {
    for (const auto& way : kWays) {
      SCOPED_TRACE(std::string(change.what) + ", " + way.what);
      const std::string dst = tmp_ / ("dst" + std::to_string(row++));
      const std::string f = dst + "/f";
      ASSERT_TRUE(MakeDir(dst, kUser, 0755));
      ASSERT_TRUE(MakeFile(f, "old", kUser, kUser, 0664));
      if (!kelu_test::SetAcl(f, "u:2004:rw")) GTEST_SKIP() << "no ACLs here";
      ASSERT_EQ(0, setxattr(f.c_str(), "user.tag", "kept", 4, 0));
      std::string changed;
      g_rename = Kelu::GetDirPosixCalls().renameat2;
      g_beforeRename = [&] {
        if (change.make(f)) changed = Access(f);
      };
      const Thrown e = CatchDirExp([&] {
        kelu_test::ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> seam(
            Kelu::GetDirPosixCalls().renameat2, RenameAfterAChange);
        CopyTreeOrFile(way.tree, src, dst, true, way.flush);
      });
      g_beforeRename = nullptr;
      EXPECT_EQ(-1, e.code) << e.message;
      ASSERT_FALSE(changed.empty()) << "the change was not made";
      EXPECT_EQ("new bytes", ReadText(f));
      EXPECT_EQ(changed, Access(f));
    }
  }
}

// A default ACL given to the destination directory while a tree is copied
// into it (after the copy looked at it) does not reach the files the copy
// replaces: what a replacement inherits is looked at on the replacement.
TEST_F(DirReplace, ADefaultAclSetOnTheDirectoryDuringACopyDoesNotReachReplacedFiles) {
  const std::string src = tmp_ / "src";
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  const char* const kNames[] = {"a", "b", "c"};
  for (const char* name : kNames) ASSERT_TRUE(WriteText(src + "/" + name, "new"));
  int row = 0;
  for (const bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "with flush" : "without flush");
    const std::string dst = tmp_ / ("dst" + std::to_string(row++));
    ASSERT_TRUE(MakeDir(dst, kUser, 0755));
    std::vector<std::string> before;
    for (const char* name : kNames) {
      ASSERT_TRUE(MakeFile(dst + "/" + name, "old", kUser, kUser, 0640));
      before.push_back(Access(dst + "/" + name));
    }
    static std::string s_dir;
    static bool s_set;
    static ssize_t (*s_read)(int, void*, size_t);
    s_dir = dst;
    s_set = false;
    s_read = Kelu::GetFilePosixCalls().read;
    {
      // Set as the first file's bytes are read, once the copy has looked at
      // the directory.
      kelu_test::ScopedSeam<ssize_t (*)(int, void*, size_t)> seam(
          Kelu::GetFilePosixCalls().read, [](int fd, void* buf, size_t n) -> ssize_t {
            if (!s_set) s_set = kelu_test::SetAcl(s_dir, "d:u:2004:rw");
            return s_read(fd, buf, n);
          });
      CDir::DuplicateDir(S(src), S(dst), true, true, true, flush);
    }
    if (!s_set) GTEST_SKIP() << "no ACLs here";
    for (size_t i = 0; i < before.size(); ++i) {
      SCOPED_TRACE(kNames[i]);
      EXPECT_EQ("new", ReadText(dst + "/" + kNames[i]));
      EXPECT_EQ(before[i], Access(dst + "/" + kNames[i]));
    }
  }
}

int g_syncs = 0;
void CountedSync() {
  ++g_syncs;
  sync();
}
// syncfs as a file system answers that cannot force itself whole: the call
// is there (EBADF on no descriptor), every real one refused.
int SyncFsOfAFileSystemThatRefusesIt(int fd) {
  errno = fd < 0 ? EBADF : EOPNOTSUPP;
  return -1;
}

// Where syncfs is refused (a container profile that does not know it: EPERM;
// an older kernel: ENOSYS), a tree copy with flush and a move across file
// systems force each file and directory on their own: they succeed, and what
// they made is forced. Where the call is there but the file system refuses
// it (EOPNOTSUPP), every file system is forced (sync).
TEST_F(DirReplace, ACopyWithFlushOrAMoveForcesEachFileWhereSyncfsIsRefused) {
  constexpr int kFiles = 6;
  TempDir shm("/dev/shm/kelu_dir_XXXXXX");
  ASSERT_FALSE(shm.path().empty());
  int row = 0;
  for (const int refusal : {ENOSYS, EPERM, EOPNOTSUPP}) {
    for (const bool move : {false, true}) {
      SCOPED_TRACE(std::string(move ? "a move" : "a copy with flush") + ", syncfs refused with " +
                   (refusal == EPERM ? "EPERM" : refusal == ENOSYS ? "ENOSYS" : "EOPNOTSUPP"));
      const std::string src = (move ? shm : tmp_) / ("src" + std::to_string(row));
      const std::string dst = tmp_ / ("dst" + std::to_string(row++));
      for (const std::string& dir : {src, src + "/sub"}) ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
      if (!move) {
        for (const std::string& dir : {dst, dst + "/sub"}) ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
      }
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = (i % 2 == 0 ? "/" : "/sub/") + std::to_string(i);
        ASSERT_TRUE(WriteText(src + name, "new " + std::to_string(i)));
        // Half of them replace files, half are new.
        if (!move && i < kFiles / 2) {
          ASSERT_TRUE(WriteText(dst + name, "old"));
        }
      }
      const bool bySystem = refusal != EOPNOTSUPP;
      std::vector<kelu_test::Refusal> refusals;
      if (bySystem) refusals.push_back({SYS_syncfs, refusal});
      const int status = kelu_test::RunRefusing(refusals, [&] {
        g_fsyncs = 0;
        g_syncs = 0;
        kelu_test::ScopedSeam<int (*)(int)> fsyncs(Kelu::GetFilePosixCalls().fsync, CountedFsync);
        kelu_test::ScopedSeam<void (*)()> syncs(Kelu::GetDirPosixCalls().sync, CountedSync);
        kelu_test::ScopedSeam<int (*)(int)> refused(
            Kelu::GetDirPosixCalls().syncfs,
            bySystem ? Kelu::GetDirPosixCalls().syncfs : SyncFsOfAFileSystemThatRefusesIt);
        const Thrown e = CatchDirExp([&] {
          if (move) {
            CDir::TransferDir(S(src), S(dst), true);
          } else {
            CDir::DuplicateDir(S(src), S(dst), true, true, true, true);
          }
        });
        if (e.code != -1) {
          fprintf(stderr, "%s\n", e.message.c_str());
          return 1;
        }
        // Every file, and the two directories that hold them; or all at once.
        if (bySystem ? g_fsyncs < kFiles + 2 : g_syncs == 0) {
          fprintf(stderr, "%d fsync, %d sync\n", g_fsyncs, g_syncs);
          return 2;
        }
        return 0;
      });
      ASSERT_NE(kelu_test::kNoFilter, status);
      EXPECT_EQ(0, status);
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = (i % 2 == 0 ? "/" : "/sub/") + std::to_string(i);
        EXPECT_EQ("new " + std::to_string(i), ReadText(dst + name));
      }
      EXPECT_EQ(!move, access(src.c_str(), F_OK) == 0);
    }
  }
}

}  // namespace
