// Moves between two real file systems: /tmp and /dev/shm (skipped where they
// are one), and what they keep of a file: also its ACL and extended
// attributes.
#include <dirent.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/acl.h"
#include "common/fresh.h"
#include "common/powercut.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "common/seccomp.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "dir_writer_util.h"
#include "file/posix_file.h"
#include "registry/registry.h"

namespace {

using Kelu::CDir;
using kelu_test::AclOf;
using kelu_test::CatchDirExp;
using kelu_test::CutState;
using kelu_test::EntryNames;
using kelu_test::Exists;
using kelu_test::IsLink;
using kelu_test::LinkTarget;
using kelu_test::ModeOf;
using kelu_test::PowerCut;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::SetAcl;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;
using kelu_test::XattrOf;

class DirCrossFs : public kelu_test::CrossFsTest {
 protected:
  DirCrossFs() : CrossFsTest("/dev/shm/kelu_xfs_XXXXXX") {}
  // A tree moved between the two, each way: t on one side to m on the other.
  struct Way {
    const char* what;
    std::string from;
    std::string to;
  };
  std::vector<Way> BothWays() const {
    return {{"disk to tmpfs", tmp_ / "t", shm_ / "m"}, {"tmpfs to disk", shm_ / "t", tmp_ / "m"}};
  }
  // Moves from to to in a child, which a FIFO opened by mistake cannot stop
  // for long: 0 where the move succeeded, else 100 + its error's code (the
  // message on the error output).
  static int MoveTreeInChild(const std::string& from, const std::string& to) {
    return kelu_test::RunInForkedChild(
        [&] {
          const Thrown t = CatchDirExp([&] { CDir::TransferDir(S(from), S(to), true); });
          if (t.code != -1) fprintf(stderr, "%s\n", t.message.c_str());
          return t.code == -1 ? 0 : 100 + t.code;
        },
        20);
  }
};

// A link at the destination name is treated as a rename on one file system
// treats it: with overwrite it is replaced by the moved file, whatever it
// points to (a file, nothing, a directory), which is never written; without,
// it holds the name, and no file is made where it points.
TEST_F(DirCrossFs, AMoveNeverWritesThroughALinkAtTheDestination) {
  ASSERT_TRUE(WriteText(shm_ / "victim", "victim"));
  ASSERT_EQ(0, mkdir((shm_ / "dir").c_str(), 0755));
  const struct {
    const char* what;
    std::string target;
    bool overwrite;
    bool replaced;
  } kCases[] = {
      {"a link to a file", shm_ / "victim", true, true},
      {"a link to a file, no overwrite", shm_ / "victim", false, false},
      {"a dangling link", shm_ / "made", true, true},
      {"a dangling link, no overwrite", shm_ / "made", false, false},
      {"a link to a directory", shm_ / "dir", true, true},
  };
  for (const auto& c : kCases) {
    const std::string src = tmp_ / "src";
    const std::string dst = shm_ / "dst";
    ASSERT_TRUE(WriteText(src, "moved"));
    unlink(dst.c_str());
    ASSERT_EQ(0, symlink(c.target.c_str(), dst.c_str()));
    const Thrown t =
        CatchDirExp([&] { CDir::TransferFile(S(src), S(dst), c.overwrite, false, true); });
    if (c.replaced) {
      EXPECT_EQ(-1, t.code) << c.what << ": " << t.message;
      EXPECT_FALSE(IsLink(dst)) << c.what;
      EXPECT_EQ("moved", ReadText(dst)) << c.what;
      EXPECT_FALSE(Exists(src)) << c.what;
    } else {
      EXPECT_EQ(16, t.code) << c.what;
      EXPECT_TRUE(IsLink(dst)) << c.what;
      EXPECT_EQ("moved", ReadText(src)) << c.what;
    }
    EXPECT_EQ("victim", ReadText(shm_ / "victim")) << c.what;
    EXPECT_FALSE(Exists(shm_ / "made")) << c.what;
    EXPECT_EQ(std::vector<std::string>{}, EntryNames(shm_ / "dir")) << c.what;
    EXPECT_EQ(std::vector<std::string>({"dir", "dst", "victim"}), EntryNames(shm_.path()))
        << c.what;
  }
}

// Devices that differ do not tell that a rename cannot move a tree: an
// overlay's link from its lower layer (a file system other than the upper
// one, whose device the link shows) and a btrfs subvolume (a device of its
// own) are moved within their parent by a rename, without copying, as mv
// moves them; only the rename's EXDEV refuses a move without copying. Each
// in a mount namespace of its own; a case that cannot be set up here is
// skipped with its reason.
TEST(DirMoveByRename, DevicesThatDifferDoNotRefuseARenameThatWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting takes root";
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // Each sets up b + "/m", holding the entry "from" (in the child); 0 when
  // set up, else 2 with the reason on standard error.
  const struct {
    const char* what;
    const char* from;
    std::function<int(const std::string& b)> setUp;
  } kCases[] = {
      {"an overlay's link from its lower layer", "lnk",
       [](const std::string& b) {
         for (const char* d : {"/lower", "/upper", "/m"}) {
           if (mkdir((b + d).c_str(), 0755) != 0) return 2;
         }
         if (mount("tmpfs", (b + "/lower").c_str(), "tmpfs", 0, "size=1m") != 0 ||
             mount("tmpfs", (b + "/upper").c_str(), "tmpfs", 0, "size=1m") != 0 ||
             mkdir((b + "/lower/dir").c_str(), 0755) != 0 ||
             symlink("dir", (b + "/lower/lnk").c_str()) != 0 ||
             mkdir((b + "/upper/u").c_str(), 0755) != 0 ||
             mkdir((b + "/upper/w").c_str(), 0755) != 0) {
           return 2;
         }
         const std::string options = "lowerdir=" + b + "/lower" + ",upperdir=" + b + "/upper/u" +
                                     ",workdir=" + b + "/upper/w";
         if (mount("overlay", (b + "/m").c_str(), "overlay", 0, options.c_str()) != 0) {
           fprintf(stderr, "no overlay can be mounted here\n");
           return 2;
         }
         return 0;
       }},
      {"a btrfs subvolume", "sub",
       [](const std::string& b) {
         const std::string m = b + "/m";
         const std::string image = b + "/btrfs.img";
         const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const bool made = fd >= 0 && ftruncate(fd, 16 << 20) == 0;
         if (fd >= 0) close(fd);
         if (!made || mkdir(m.c_str(), 0755) != 0) return 2;
         if (std::system(("mkfs.btrfs -q --mixed '" + image + "' >/dev/null 2>&1").c_str()) != 0) {
           fprintf(stderr, "mkfs.btrfs is missing or failed\n");
           return 2;
         }
         if (std::system(("mount -o loop '" + image + "' '" + m + "' >/dev/null 2>&1").c_str()) !=
                 0 ||
             std::system(("btrfs -q subvolume create '" + m + "/sub' >/dev/null 2>&1").c_str()) !=
                 0) {
           fprintf(stderr, "no btrfs subvolume can be made here\n");
           return 2;
         }
         return 0;
       }},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string b = tmp / std::to_string(round++);
    ASSERT_EQ(0, mkdir(b.c_str(), 0755));
    const std::string m = b + "/m";
    const std::string from = m + "/" + c.from;
    const int status = kelu_test::RunInForkedChild(
        [&] {
          if (unshare(CLONE_NEWNS) != 0 ||
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return 2;
          }
          if (c.setUp(b) != 0) return 2;
          struct stat entry;
          struct stat parent;
          if (lstat(from.c_str(), &entry) != 0 || stat(m.c_str(), &parent) != 0) return 3;
          if (entry.st_dev == parent.st_dev) {
            fprintf(stderr, "the devices do not differ here\n");
            return 2;
          }
          const Thrown t = CatchDirExp([&] { CDir::TransferDir(S(from), S(m + "/moved"), false); });
          if (t.code != -1) {
            fprintf(stderr, "%s\n", t.message.c_str());
            return 4;
          }
          struct stat moved;
          if (lstat((m + "/moved").c_str(), &moved) != 0 ||
              (moved.st_mode & S_IFMT) != (entry.st_mode & S_IFMT)) {
            return 5;
          }
          return lstat(from.c_str(), &entry) != 0 ? 0 : 6;
        },
        60);
    if (status == 2) {
      printf("[ SKIPPED  ] %s: cannot be set up here\n", c.what);
      continue;
    }
    EXPECT_EQ(0, status);
  }
}

// The destination file system takes no more than 100,000 bytes of a file: the
// move of a 300,000-byte file fails and leaves both sides as they were, with
// nothing else beside the destination.
TEST_F(DirCrossFs, AFailedMoveLeavesBothSidesAsTheyWere) {
  const std::string src = tmp_ / "big";
  const std::string dst = shm_ / "dst";
  const std::string content(300000, 's');
  ASSERT_TRUE(WriteText(src, content));
  ASSERT_TRUE(WriteText(dst, "old destination"));
  for (const bool overwrite : {true, false}) {
    const std::string to = overwrite ? dst : shm_ / "new";
    const int status = kelu_test::RunWithFileSizeLimit(100000, [&] {
      try {
        CDir::TransferFile(S(src), S(to), overwrite, false, true);
      } catch (const Kelu::dirExp& e) {
        return e.code;
      }
      return 1;
    });
    EXPECT_EQ(16, status) << overwrite;
    EXPECT_TRUE(ReadText(src) == content) << overwrite << ": " << ReadText(src).size() << " bytes";
    EXPECT_TRUE(ReadText(dst) == "old destination")
        << overwrite << ": " << ReadText(dst).size() << " bytes";
    EXPECT_EQ(std::vector<std::string>({"dst"}), EntryNames(shm_.path())) << overwrite;
  }
}

// A tree move carries what a rename would, both ways between /tmp and
// /dev/shm: a FIFO, a socket file and a device are made at the destination
// with their owner, mode and times (never opened: the move ends in time), and
// a file another open holds under an exclusive flock moves, as a lock stops
// no rename, also on its own. A FIFO moved on its own is refused, and stays.
TEST_F(DirCrossFs, ATreeMoveCarriesSpecialFilesAndLockedFiles) {
  for (const Way& c : BothWays()) {
    SCOPED_TRACE(c.what);
    for (const char* d : {"", "/sub"}) ASSERT_EQ(0, mkdir((c.from + d).c_str(), 0755));
    ASSERT_TRUE(WriteText(c.from + "/f", "f"));
    ASSERT_TRUE(WriteText(c.from + "/sub/locked", "locked"));
    ASSERT_TRUE(kelu_test::MakeSpecialEntries(c.from + "/sub"));
    const kelu_test::ExclusiveFlock lock(c.from + "/sub/locked");
    ASSERT_TRUE(lock.held());
    const int status = MoveTreeInChild(c.from, c.to);
    EXPECT_EQ(0, status);
    EXPECT_FALSE(Exists(c.from));
    EXPECT_EQ("f", ReadText(c.to + "/f"));
    EXPECT_EQ("locked", ReadText(c.to + "/sub/locked"));
    EXPECT_EQ("", kelu_test::SpecialEntriesDiffer(c.to + "/sub"));
  }
  ASSERT_TRUE(WriteText(tmp_ / "locked", "locked"));
  {
    const kelu_test::ExclusiveFlock lock(tmp_ / "locked");
    ASSERT_TRUE(lock.held());
    const Thrown t = CatchDirExp(
        [&] { CDir::TransferFile(S(tmp_ / "locked"), S(shm_ / "locked"), false, false, true); });
    EXPECT_EQ(-1, t.code) << t.message;
    EXPECT_EQ("locked", ReadText(shm_ / "locked"));
    EXPECT_FALSE(Exists(tmp_ / "locked"));
  }
  ASSERT_EQ(0, mkfifo((tmp_ / "pipe").c_str(), 0600));
  const int status = kelu_test::RunInForkedChild(
      [&] {
        const Thrown t = CatchDirExp(
            [&] { CDir::TransferFile(S(tmp_ / "pipe"), S(shm_ / "pipe"), false, false, true); });
        return t.code;
      },
      20);
  EXPECT_EQ(16, status);
  EXPECT_TRUE(Exists(tmp_ / "pipe"));
  EXPECT_FALSE(Exists(shm_ / "pipe"));
}

// A special file the mover may not make (a device, for a user who is not
// root: mknod refused with EPERM) fails the move before anything of the
// source goes, and nothing is left at the destination.
TEST_F(DirCrossFs, ASpecialFileThatCannotBeMadeFailsTheMoveBeforeAnythingGoes) {
  const std::string t = tmp_ / "t";
  for (const char* d : {"", "/sub"}) ASSERT_EQ(0, mkdir((t + d).c_str(), 0755));
  ASSERT_TRUE(WriteText(t + "/f", "f"));
  ASSERT_TRUE(WriteText(t + "/sub/g", "g"));
  ASSERT_EQ(0, mkfifo((t + "/sub/pipe").c_str(), 0600));
  Thrown e;
  {
    ScopedSeam<int (*)(int, const char*, mode_t, dev_t)> refuse(
        Kelu::GetDirPosixCalls().mknodat, [](int, const char*, mode_t, dev_t) {
          errno = EPERM;
          return -1;
        });
    e = CatchDirExp([&] { CDir::TransferDir(S(t), S(shm_ / "m"), true); });
  }
  EXPECT_EQ(11, e.code);
  EXPECT_NE(std::string::npos, e.message.find("error code = 1")) << e.message;
  EXPECT_EQ(std::vector<std::string>({"f f", "sub d", "sub/g f", "sub/pipe f"}),
            kelu_test::TreeListing(t));
  EXPECT_EQ(std::vector<std::string>{}, EntryNames(shm_.path()));
}

// The FIFO and the device a tree move makes at the destination (never opened)
// take their source's access ACL, both ways between /tmp and /dev/shm, and
// the attributes such a node may hold (trusted.*, set by root); one that has
// no ACL keeps none, also none that its new directory's default ACL gives.
TEST_F(DirCrossFs, ATreeMoveCarriesTheAclAndAttributesOfSpecialFiles) {
  const bool root = geteuid() == 0;
  for (const Way& c : BothWays()) {
    SCOPED_TRACE(c.what);
    const std::string sub = c.from + "/sub";
    for (const std::string& d : {c.from, sub}) ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    if (!SetAcl(sub, "d:u:65534:r")) GTEST_SKIP() << "no ACLs here";
    std::vector<std::string> nodes = {"pipe", "plain"};
    ASSERT_EQ(0, mkfifo((sub + "/pipe").c_str(), 0640));
    ASSERT_TRUE(SetAcl(sub + "/pipe", "u:1001:rw"));
    ASSERT_EQ(0, mkfifo((sub + "/plain").c_str(), 0640));
    ASSERT_TRUE(kelu_test::RunCommand("setfacl -b '" + sub + "/plain'"));
    if (root) {
      nodes.push_back("null");
      ASSERT_EQ(0, mknod((sub + "/null").c_str(), S_IFCHR | 0620, makedev(1, 3)));
      ASSERT_TRUE(SetAcl(sub + "/null", "u:1001:r,g:1002:w"));
      ASSERT_EQ(0, setxattr((sub + "/pipe").c_str(), "trusted.kelu", "kept", 4, 0));
    }
    std::vector<std::string> before;
    for (const std::string& n : nodes) {
      before.push_back(n + " " + std::to_string(ModeOf(sub + "/" + n)) + "\n" +
                       AclOf(sub + "/" + n));
    }
    const int status = MoveTreeInChild(c.from, c.to);
    ASSERT_EQ(0, status);
    std::vector<std::string> after;
    for (const std::string& n : nodes) {
      const std::string path = c.to + "/sub/" + n;
      after.push_back(n + " " + std::to_string(ModeOf(path)) + "\n" + AclOf(path));
    }
    EXPECT_EQ(before, after);
    if (root) {
      EXPECT_EQ("kept", XattrOf(c.to + "/sub/pipe", "trusted.kelu"));
    }
  }
}

// Where a special file's ACL cannot be given to the node made for it, the
// move fails before anything of the source goes, and leaves nothing at the
// destination; a file system that holds no ACLs (EOPNOTSUPP) is no failure:
// the node then has the group bits the ACL gave the file's group, not its
// mask, which also speaks for the user it names.
TEST_F(DirCrossFs, ASpecialFileWhoseAclCannotBeCarriedFailsTheMoveBeforeAnythingGoes) {
  const std::string t = tmp_ / "t";
  const std::string m = shm_ / "m";
  static int refusal;
  using SetXattr = int (*)(const char*, const char*, const void*, size_t, int);
  using FSetXattr = int (*)(int, const char*, const void*, size_t, int);
  for (const int err : {EIO, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    refusal = err;
    ASSERT_TRUE(kelu_test::RunCommand("rm -rf '" + t + "' '" + m + "'"));
    for (const char* d : {"", "/sub"}) ASSERT_EQ(0, mkdir((t + d).c_str(), 0755));
    ASSERT_TRUE(WriteText(t + "/sub/g", "g"));
    ASSERT_EQ(0, mkfifo((t + "/sub/pipe").c_str(), 0640));
    if (!SetAcl(t + "/sub/pipe", "u:1001:rw")) GTEST_SKIP() << "no ACLs here";
    const int status = kelu_test::RunInForkedChild(
        [&] {
          // An ACL refused however it is set, by descriptor or by name.
          ScopedSeam<SetXattr> byName(
              Kelu::GetFilePosixCalls().setxattr,
              [](const char* path, const char* name, const void* value, size_t size, int flags) {
                if (strcmp(name, "system.posix_acl_access") != 0) {
                  return ::setxattr(path, name, value, size, flags);
                }
                errno = refusal;
                return -1;
              });
          ScopedSeam<FSetXattr> byFd(
              Kelu::GetFilePosixCalls().fsetxattr,
              [](int fd, const char* name, const void* value, size_t size, int flags) {
                if (strcmp(name, "system.posix_acl_access") != 0) {
                  return ::fsetxattr(fd, name, value, size, flags);
                }
                errno = refusal;
                return -1;
              });
          const Thrown e = CatchDirExp([&] { CDir::TransferDir(S(t), S(m), true); });
          if (e.code != -1) fprintf(stderr, "%s\n", e.message.c_str());
          return e.code == -1 ? 0 : 100 + e.code;
        },
        20);
    if (err == EIO) {
      EXPECT_EQ(111, status);
      EXPECT_EQ(std::vector<std::string>({"sub d", "sub/g f", "sub/pipe f"}),
                kelu_test::TreeListing(t));
      EXPECT_EQ(std::vector<std::string>{}, EntryNames(shm_.path()));
    } else {
      EXPECT_EQ(0, status);
      EXPECT_FALSE(Exists(t));
      EXPECT_EQ(0640, ModeOf(m + "/sub/pipe"));
      EXPECT_EQ("user::rw-\ngroup::r--\nother::---\n\n", AclOf(m + "/sub/pipe"));
    }
  }
}

// A symbolic link made anew across file systems, by any of the operations
// that make one, takes its source's extended attributes (those a link may
// hold: trusted.*, which root alone sets).
TEST_F(DirCrossFs, ALinkMadeAnewAcrossFileSystemsKeepsItsAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "only root sets trusted attributes";
  const std::string t = tmp_ / "t";
  const std::string m = shm_ / "m";
  const std::string link = t + "/l";
  const struct {
    const char* what;
    std::function<void()> op;
    const char* target;
    std::string made;
  } kCases[] = {
      {"a tree move", [&] { CDir::TransferDir(S(t), S(m), true); }, "nowhere", m + "/l"},
      {"a tree copy", [&] { CDir::DuplicateDir(S(t), S(m), false, true, true, false); }, "nowhere",
       m + "/l"},
      {"a link moved as a file", [&] { CDir::TransferFile(S(link), S(m), false, false, true); },
       "nowhere", m},
      {"a link moved as a tree", [&] { CDir::TransferDir(S(link), S(m), true); }, ".", m},
      {"another user's link copied as a tree",
       [&] { CDir::DuplicateDir(S(link), S(m), false, true, true, false); }, ".", m},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(kelu_test::RunCommand("rm -rf '" + t + "' '" + m + "'"));
    ASSERT_EQ(0, mkdir(t.c_str(), 0755));
    ASSERT_EQ(0, symlink(c.target, link.c_str()));
    ASSERT_EQ(0, lchown(link.c_str(), 65534, 65534));
    ASSERT_EQ(0, lsetxattr(link.c_str(), "trusted.kelu", "kept", 4, 0));
    const Thrown e = CatchDirExp(c.op);
    ASSERT_EQ(-1, e.code) << e.message;
    ASSERT_TRUE(IsLink(c.made));
    char value[16];
    const ssize_t n = lgetxattr(c.made.c_str(), "trusted.kelu", value, sizeof value);
    EXPECT_EQ("kept", std::string(value, n < 0 ? 0 : static_cast<size_t>(n)));
  }
}

// Another process at work in a moved tree at the last moment before its
// source goes: as the copy takes the destination name, Act runs once.
struct WriteBeforeRemoval {
  static std::string name;  // the destination's name in its directory
  static std::function<void()> act;
  static int RenameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    const int rc = ::renameat2(fromDir, from, toDir, to, flags);
    if (rc == 0 && act && name == to) {
      act();
      act = nullptr;
    }
    return rc;
  }
};
std::string WriteBeforeRemoval::name;
std::function<void()> WriteBeforeRemoval::act;

// What move throws (code -1: nothing) with WriteBeforeRemoval in place.
Thrown CatchWithActBeforeRemoval(const std::function<void()>& move) {
  ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> seam(
      Kelu::GetDirPosixCalls().renameat2, WriteBeforeRemoval::RenameAt2);
  return CatchDirExp(move);
}

bool Rewrite(const std::string& path, const std::string& text, int flags) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
  const bool written =
      fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  return written;
}

// A tree moved across file systems while another process writes into it:
// once the copy is made, a file is added to a copied directory, a directory
// with a file is made, a copied file grows, another is rewritten at its size
// and another gets a further name. The source goes only as far as the move
// copied it, as it was then:
// what is new or changed stays under the source name with the directories
// that hold it, the move fails naming each, and the destination holds the
// whole tree as copied. Hard links and unchanged directories go.
TEST_F(DirCrossFs, AMoveRemovesOnlyWhatItCopiedAsItCopiedIt) {
  const std::string t = tmp_ / "t";
  const std::string m = shm_ / "m";
  for (const char* d : {"", "/sub", "/gone"}) ASSERT_EQ(0, mkdir((t + d).c_str(), 0755));
  for (const char* f : {"keep", "grown", "same", "sub/g", "gone/h"}) {
    ASSERT_TRUE(WriteText(t + "/" + f, std::string("old ") + f));
  }
  ASSERT_EQ(0, link((t + "/keep").c_str(), (t + "/sub/keep2").c_str()));
  ASSERT_EQ(0, symlink("keep", (t + "/l").c_str()));
  // Times of the past, so that any write gives another.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (t + "/same").c_str(), old, 0));
  WriteBeforeRemoval::name = "m";
  WriteBeforeRemoval::act = [&] {
    if (!Rewrite(t + "/grown", " and more", O_APPEND) || !Rewrite(t + "/same", "new same", 0) ||
        !WriteText(t + "/sub/new", "new") || mkdir((t + "/newdir").c_str(), 0755) != 0 ||
        !WriteText(t + "/newdir/x", "x") ||
        link((t + "/gone/h").c_str(), (t + "/gone/h2").c_str()) != 0) {
      abort();
    }
  };
  const Thrown e = CatchWithActBeforeRemoval([&] { CDir::TransferDir(S(t), S(m), true); });
  ASSERT_FALSE(WriteBeforeRemoval::act);
  EXPECT_EQ(11, e.code);
  for (const char* left : {"/grown", "/same", "/sub/new", "/newdir", "/gone/h", "/gone/h2"}) {
    EXPECT_NE(std::string::npos, e.message.find(t + left)) << left << " unnamed: " << e.message;
  }
  EXPECT_EQ(std::vector<std::string>({"gone", "grown", "newdir", "same", "sub"}), EntryNames(t));
  EXPECT_EQ(std::vector<std::string>({"new"}), EntryNames(t + "/sub"));
  EXPECT_EQ(std::vector<std::string>({"h", "h2"}), EntryNames(t + "/gone"));
  EXPECT_EQ("old grown and more", ReadText(t + "/grown"));
  EXPECT_EQ("new same", ReadText(t + "/same"));
  EXPECT_EQ("x", ReadText(t + "/newdir/x"));
  EXPECT_EQ(std::vector<std::string>({"gone", "grown", "keep", "l", "same", "sub"}),
            EntryNames(m));
  EXPECT_EQ(std::vector<std::string>({"g", "keep2"}), EntryNames(m + "/sub"));
  for (const char* f : {"keep", "grown", "same", "sub/g", "gone/h", "sub/keep2"}) {
    const std::string name = strchr(f, '2') != nullptr ? "keep" : f;
    EXPECT_EQ("old " + name, ReadText(m + "/" + f)) << f;
  }
}

// A file moved on its own to another file system that grows after its copy
// is made stays at its source with its change; the move fails, the copy in
// place.
TEST_F(DirCrossFs, AFileChangedAfterItsCopyIsNotRemoved) {
  const std::string src = tmp_ / "f";
  ASSERT_TRUE(WriteText(src, "old"));
  WriteBeforeRemoval::name = "moved";
  WriteBeforeRemoval::act = [&] {
    if (!Rewrite(src, " and more", O_APPEND)) abort();
  };
  const Thrown e = CatchWithActBeforeRemoval(
      [&] { CDir::TransferFile(S(src), S(shm_ / "moved"), false, false, true); });
  ASSERT_FALSE(WriteBeforeRemoval::act);
  EXPECT_EQ(16, e.code) << e.message;
  EXPECT_EQ("old and more", ReadText(src));
  EXPECT_EQ("old", ReadText(shm_ / "moved"));
}

// Changes that keep a file's size and modification time, made as the copy
// of the tree takes the destination name: a narrowed mode, an ACL entry
// taken away, an extended attribute set, an owner given (as root), content
// rewritten at its size under its old time, a symbolic link made anew with
// another text (rm and ln -s, which may reuse the inode number), a
// directory's narrowed mode. Each changed entry stays at the source with
// the directories that hold it, the move fails naming it, and what did not
// change goes; the destination holds everything as copied.
TEST_F(DirCrossFs, AMoveLeavesWhatChangedInAnyAttributeAfterItsCopy) {
  const std::string t = tmp_ / "t";
  const std::string m = shm_ / "m";
  for (const char* d : {"", "/closed"}) ASSERT_EQ(0, mkdir((t + d).c_str(), 0755));
  const bool root = geteuid() == 0;
  std::vector<std::string> changed = {"mode", "xattr", "rewritten", "l", "closed"};
  if (root) changed.push_back("owner");
  for (const char* f : {"mode", "acl", "xattr", "owner", "rewritten", "same", "closed/in"}) {
    ASSERT_TRUE(WriteText(t + "/" + f, std::string("old ") + f));
    ASSERT_EQ(0, chmod((t + "/" + f).c_str(), 0644));
  }
  const bool acl = SetAcl(t + "/acl", "u:65534:r");
  if (acl) changed.push_back("acl");
  ASSERT_EQ(0, symlink("one", (t + "/l").c_str()));
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (t + "/rewritten").c_str(), old, 0));
  WriteBeforeRemoval::name = "m";
  WriteBeforeRemoval::act = [&] {
    if (chmod((t + "/mode").c_str(), 0600) != 0 ||
        (acl && !kelu_test::RunCommand("setfacl -x u:65534 '" + t + "/acl'")) ||
        setxattr((t + "/xattr").c_str(), "user.k", "v", 1, 0) != 0 ||
        (root && chown((t + "/owner").c_str(), 65534, static_cast<gid_t>(-1)) != 0) ||
        !Rewrite(t + "/rewritten", "OLD!", 0) ||
        utimensat(AT_FDCWD, (t + "/rewritten").c_str(), old, 0) != 0 ||
        unlink((t + "/l").c_str()) != 0 || symlink("two", (t + "/l").c_str()) != 0 ||
        chmod((t + "/closed").c_str(), 0700) != 0) {
      abort();
    }
  };
  const Thrown e = CatchWithActBeforeRemoval([&] { CDir::TransferDir(S(t), S(m), true); });
  ASSERT_FALSE(WriteBeforeRemoval::act);
  EXPECT_EQ(11, e.code) << e.message;
  for (const std::string& left : changed) {
    EXPECT_NE(std::string::npos, (e.message + "\n").find("= " + t + "/" + left + "\n"))
        << left << ": " << e.message;
  }
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, EntryNames(t));
  EXPECT_EQ(std::vector<std::string>{}, EntryNames(t + "/closed"));
  EXPECT_EQ(0700, ModeOf(t + "/closed"));
  EXPECT_EQ(0600, ModeOf(t + "/mode"));
  EXPECT_EQ("OLD!rewritten", ReadText(t + "/rewritten"));
  EXPECT_EQ("two", LinkTarget(t + "/l"));
  EXPECT_EQ("one", LinkTarget(m + "/l"));
  EXPECT_EQ(0644, ModeOf(m + "/mode"));
  EXPECT_EQ(0755, ModeOf(m + "/closed"));
  for (const char* f : {"mode", "acl", "xattr", "owner", "rewritten", "same", "closed/in"}) {
    EXPECT_EQ(std::string("old ") + f, ReadText(m + "/" + f)) << f;
  }
}

// Changes that keep a file's size and modification time, each made to a
// file of the directory from as the copy of its move to the directory to
// takes its name: the file stays at its source with its change, the move
// fails, the copy in place. What differs from that, a line each ("" when
// nothing does); *unseen counts the changes that left a file's change time
// as it was.
std::string MoveEachFileChangedAfterItsCopy(const std::string& from, const std::string& to,
                                            int* unseen = nullptr) {
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  const struct {
    const char* what;
    bool link;
    std::function<bool(const std::string& src)> change;
    std::function<bool(const std::string& src)> changed;
  } kCases[] = {
      {"a narrowed mode", false,
       [](const std::string& src) { return chmod(src.c_str(), 0600) == 0; },
       [](const std::string& src) { return ModeOf(src) == 0600; }},
      {"an extended attribute set", false,
       [](const std::string& src) { return setxattr(src.c_str(), "user.k", "v", 1, 0) == 0; },
       [](const std::string& src) { return XattrOf(src, "user.k") == "v"; }},
      {"content rewritten at its size under its old time", false,
       [&](const std::string& src) {
         return Rewrite(src, "OLD", 0) && utimensat(AT_FDCWD, src.c_str(), old, 0) == 0;
       },
       [](const std::string& src) { return ReadText(src) == "OLD"; }},
      {"a link made anew with another text", true,
       [](const std::string& src) {
         return unlink(src.c_str()) == 0 && symlink("two", src.c_str()) == 0;
       },
       [](const std::string& src) { return LinkTarget(src) == "two"; }},
  };
  std::string failures;
  int n = 0;
  for (const auto& c : kCases) {
    const std::string src = from + "/f" + std::to_string(n);
    const std::string name = "moved" + std::to_string(n++);
    if (c.link ? symlink("one", src.c_str()) != 0
               : !WriteText(src, "old") || chmod(src.c_str(), 0644) != 0 ||
                     utimensat(AT_FDCWD, src.c_str(), old, 0) != 0) {
      return std::string(c.what) + ": not made\n";
    }
    struct stat before;
    if (lstat(src.c_str(), &before) != 0) return std::string(c.what) + ": not made\n";
    WriteBeforeRemoval::name = name;
    WriteBeforeRemoval::act = [&] {
      if (!c.change(src)) abort();
    };
    const Thrown e = CatchWithActBeforeRemoval(
        [&] { CDir::TransferFile(S(src), S(to + "/" + name), false, false, true); });
    if (WriteBeforeRemoval::act) return std::string(c.what) + ": the move never took its name\n";
    // A link made anew under another inode number is another file at the
    // name (ESTALE); under the old one, a change.
    struct stat now;
    const bool other = lstat(src.c_str(), &now) == 0 && now.st_ino != before.st_ino;
    if (unseen != nullptr && !other && now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
        now.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
      ++*unseen;
    }
    if (e.code != 16 ||
        e.message.find(other ? "error code = 116" : "the source changed after its copy was made") ==
            std::string::npos) {
      failures += std::string(c.what) + ": " + std::to_string(e.code) + " " + e.message + "\n";
    }
    if (!c.changed(src)) failures += std::string(c.what) + ": the source is not as changed\n";
    if (c.link ? LinkTarget(to + "/" + name) != "one" : ReadText(to + "/" + name) != "old") {
      failures += std::string(c.what) + ": the copy is not as copied\n";
    }
  }
  return failures;
}

TEST_F(DirCrossFs, AFileChangedInAnyAttributeAfterItsCopyIsNotRemoved) {
  EXPECT_EQ("", MoveEachFileChangedAfterItsCopy(tmp_.path(), shm_.path()));
}

// Where a file system keeps change times to the tick of the kernel's clock
// (ext2 here; every file system under kernels older than 6.13) or to whole
// seconds (ext4 with 128-byte inodes), every change made within one tick or
// second leaves the same change time: a change made at once after the copy
// still keeps its source, on its own and in a tree, whether the file was
// written just before or not. Two such file systems of each kind, so that
// no file system of fine-grained times moves the kernel's clock for file
// times meanwhile; the moves are made again until some change left a
// source's change time as it was, which on whole seconds one must (on ext4
// with nanoseconds, a status asked for makes the next change fine-grained
// here, which shows any change).
TEST(DirCoarseTimes, AChangeWithinTheTimeOfTheCopyKeepsTheSource) {
  for (const kelu_test::TimeGrain grain :
       {kelu_test::TimeGrain::kTick, kelu_test::TimeGrain::kSecond,
        kelu_test::TimeGrain::kNanosecond}) {
    SCOPED_TRACE(kelu_test::TimeGrainName(grain));
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string a = tmp / "a";
    const std::string b = tmp / "b";
    const int status = kelu_test::RunInForkedChild(
        [&] {
          if (!kelu_test::MountTimeGrainFileSystems({a, b}, grain)) return 2;
          std::string failures;
          int unseen = 0;
          for (int round = 0; round < 20 && failures.empty(); ++round) {
            const std::string from = a + "/r" + std::to_string(round);
            const std::string to = b + "/r" + std::to_string(round);
            if (mkdir(from.c_str(), 0755) != 0 || mkdir(to.c_str(), 0755) != 0) return 3;
            failures += MoveEachFileChangedAfterItsCopy(from, to, &unseen);
            // A tree written just before its move (a file larger than the
            // removal keeps the bytes of, compared with its copy).
            const std::string t = from + "/t";
            if (mkdir(t.c_str(), 0755) != 0) return 3;
            for (const char* f : {"xattr", "rewritten", "same"}) {
              if (!WriteText(t + "/" + f, std::string("old ") + f)) return 3;
            }
            const std::string big(96 << 10, 'b');
            if (!WriteText(t + "/big", big)) return 3;
            struct stat before;
            if (stat((t + "/rewritten").c_str(), &before) != 0) return 3;
            WriteBeforeRemoval::name = "m";
            WriteBeforeRemoval::act = [&] {
              if (setxattr((t + "/xattr").c_str(), "user.k", "v", 1, 0) != 0 ||
                  !Rewrite(t + "/rewritten", "OLD", 0) || !Rewrite(t + "/big", "BIG", 0)) {
                abort();
              }
            };
            const Thrown e =
                CatchWithActBeforeRemoval([&] { CDir::TransferDir(S(t), S(to + "/m"), true); });
            struct stat now;
            if (stat((t + "/rewritten").c_str(), &now) == 0 &&
                now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                now.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
              ++unseen;
            }
            if (e.code != 11) {
              failures += "the tree: " + std::to_string(e.code) + " " + e.message + "\n";
            }
            if (EntryNames(t) != std::vector<std::string>({"big", "rewritten", "xattr"})) {
              failures += "the tree: the changed files are not all that stayed\n";
            }
            if (ReadText(t + "/rewritten") != "OLD rewritten" ||
                ReadText(t + "/big") != "BIG" + big.substr(3)) {
              failures += "the tree: a rewrite lost\n";
            }
            if (ReadText(to + "/m/rewritten") != "old rewritten" ||
                ReadText(to + "/m/same") != "old same" || ReadText(to + "/m/big") != big) {
              failures += "the tree: the copy is not as copied\n";
            }
            if (unseen > 0 || grain == kelu_test::TimeGrain::kNanosecond) break;
          }
          fprintf(stderr, "%s", failures.c_str());
          if (!failures.empty()) return 1;
          // A test of whole seconds that never met a change its time hid
          // proves nothing (a tick, a few milliseconds, a loaded machine
          // may outlast in every round).
          return unseen > 0 || grain != kelu_test::TimeGrain::kSecond ? 0 : 4;
        },
        120);
    if (status == 2) GTEST_SKIP() << "two such file systems cannot be mounted here";
    EXPECT_EQ(0, status);
  }
}

// A file that another process opens for writing just before the move
// removes its source stays there, and the move fails naming it: what the
// writer writes afterwards lands in the file at the source, never in a
// removed one. A file of a tree and a file moved on its own.
TEST_F(DirCrossFs, AFileOpenForWritingAtTheRemovalStays) {
  const std::string t = tmp_ / "t";
  ASSERT_EQ(0, mkdir(t.c_str(), 0755));
  for (const char* f : {"open", "closed"}) ASSERT_TRUE(WriteText(t + "/" + f, "old"));
  ASSERT_TRUE(WriteText(tmp_ / "alone", "old"));
  for (const bool tree : {true, false}) {
    SCOPED_TRACE(tree ? "a tree" : "a file");
    const std::string writing = tree ? t + "/open" : tmp_ / "alone";
    std::unique_ptr<kelu_test::OtherWriter> writer;
    WriteBeforeRemoval::name = tree ? "m" : "alone";
    WriteBeforeRemoval::act = [&] { writer.reset(new kelu_test::OtherWriter(writing)); };
    const Thrown e = CatchWithActBeforeRemoval([&] {
      if (tree) {
        CDir::TransferDir(S(t), S(shm_ / "m"), true);
      } else {
        CDir::TransferFile(S(writing), S(shm_ / "alone"), false, false, true);
      }
    });
    ASSERT_FALSE(WriteBeforeRemoval::act);
    ASSERT_TRUE(writer && writer->opened());
    EXPECT_TRUE(writer->Write());
    EXPECT_EQ(tree ? 11 : 16, e.code) << e.message;
    EXPECT_NE(std::string::npos, e.message.find("open for writing by another process"))
        << e.message;
    EXPECT_EQ("old+", ReadText(writing));
    if (tree) {
      EXPECT_NE(std::string::npos, e.message.find("= " + writing + "\n")) << e.message;
      EXPECT_EQ(std::vector<std::string>({"open"}), EntryNames(t));
      EXPECT_EQ(std::vector<std::string>({"closed", "open"}), EntryNames(shm_ / "m"));
    } else {
      EXPECT_EQ("old", ReadText(shm_ / "alone"));
    }
  }
}

// Where no lease can be had outside an overlay (a profile refuses it, or
// the calls that name the owner of its break; a single thread that catches
// every signal a break could be dropped as, which the removal on a
// process's first thread wants; a file system without leases), nothing
// tells whether a file is open for writing: the move goes on as mv's does,
// and removes its sources.
void OnAnySignal(int) {}
TEST_F(DirCrossFs, ALeaseRefusedOutsideAnOverlayDoesNotStopTheMove) {
  const struct {
    const char* what;
    std::vector<kelu_test::Refusal> calls;
    uint32_t command;  // of fcntl, refused with err
    int err;
    bool catchAll;  // every signal a break could be dropped as caught
  } kRefusals[] = {
      {"the lease refused (EPERM)", {}, F_SETLEASE, EPERM, false},
      {"the lease refused (ENOSYS)", {}, F_SETLEASE, ENOSYS, false},
      {"the lease refused (EINVAL)", {}, F_SETLEASE, EINVAL, false},
      {"its signal's owner refused (EPERM)", {}, F_SETOWN_EX, EPERM, false},
      {"its signal's owner refused (EINVAL)", {}, F_SETOWN_EX, EINVAL, false},
      {"its signal refused (EINVAL)", {}, F_SETSIG, EINVAL, false},
      {"every droppable signal caught", {}, F_SETLEASE, 0, true},
  };
  for (const auto& refusal : kRefusals) {
    SCOPED_TRACE(refusal.what);
    const int err = refusal.err;
    const std::string t = tmp_ / "t";
    ASSERT_EQ(0, mkdir(t.c_str(), 0755));
    ASSERT_TRUE(WriteText(t + "/f", "f"));
    ASSERT_TRUE(WriteText(tmp_ / "alone", "alone"));
    std::vector<kelu_test::ArgRefusal> byArg;
    if (err != 0) byArg.push_back({SYS_fcntl, 1, 0xffffffffu, refusal.command, err});
    const int status = kelu_test::RunRefusing(refusal.calls, byArg, [&] {
      if (refusal.catchAll) {
        for (const int sig : {SIGURG, SIGWINCH, SIGPIPE, SIGCHLD, SIGXFSZ, SIGXCPU}) {
          signal(sig, OnAnySignal);
        }
      }
      const Thrown a = CatchDirExp([&] { CDir::TransferDir(S(t), S(shm_ / "m"), true); });
      const Thrown b = CatchDirExp([&] {
        CDir::TransferFile(S(tmp_ / "alone"), S(shm_ / "alone"), false, false, true);
      });
      if (a.code != -1 || b.code != -1) {
        fprintf(stderr, "%s\n%s\n", a.message.c_str(), b.message.c_str());
        return 1;
      }
      return 0;
    });
    if (status == kelu_test::kNoFilter) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(0, status);
    EXPECT_FALSE(Exists(t));
    EXPECT_FALSE(Exists(tmp_ / "alone"));
    EXPECT_EQ("f", ReadText(shm_ / "m/f"));
    EXPECT_EQ("alone", ReadText(shm_ / "alone"));
    CDir::RemoveDir(S(shm_ / "m"), true, true);
    unlink((shm_ / "alone").c_str());
  }
}

// An entry renamed away between the listing and its open (the test's double
// of the open renames it first) is left out, as one gone before the look
// is: a move or a copy of the tree goes on without it. Where another file
// takes its name after that, the move's removal leaves that file there and
// names it.
struct RenameBeforeOpen {
  static std::string dir;
  static std::string away;
  static bool takeName;
  static bool armed;
  static int OpenAt(int dirFd, const char* name, int flags, mode_t mode) {
    if (!armed || strcmp(name, "f2") != 0 || (flags & (O_PATH | O_DIRECTORY | O_CREAT)) != 0) {
      return ::openat(dirFd, name, flags, mode);
    }
    armed = false;
    if (rename((dir + "/f2").c_str(), away.c_str()) != 0) abort();
    const int rc = ::openat(dirFd, name, flags, mode);
    const int err = errno;
    if (takeName && !WriteText(dir + "/f2", "newcomer")) abort();
    errno = err;
    return rc;
  }
};
std::string RenameBeforeOpen::dir;
std::string RenameBeforeOpen::away;
bool RenameBeforeOpen::takeName;
bool RenameBeforeOpen::armed;

TEST_F(DirCrossFs, AnEntryRenamedAwayBeforeItsOpenIsLeftOut) {
  const struct {
    const char* what;
    bool move;
    bool takeName;
  } kCases[] = {
      {"a move", true, false},
      {"a move, another file taking the name", true, true},
      {"a copy", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string t = tmp_ / "t";
    const std::string m = shm_ / "m";
    ASSERT_EQ(0, mkdir(t.c_str(), 0755));
    for (const char* f : {"f1", "f2", "f3"}) ASSERT_TRUE(WriteText(t + "/" + f, f));
    RenameBeforeOpen::dir = t;
    RenameBeforeOpen::away = tmp_ / "away";
    RenameBeforeOpen::takeName = c.takeName;
    RenameBeforeOpen::armed = true;
    Thrown e;
    {
      ScopedSeam<int (*)(int, const char*, int, mode_t)> seam(Kelu::GetDirPosixCalls().openat,
                                                              RenameBeforeOpen::OpenAt);
      e = CatchDirExp([&] {
        if (c.move) {
          CDir::TransferDir(S(t), S(m), true);
        } else {
          CDir::DuplicateDir(S(t), S(m), false, true, true, false);
        }
      });
    }
    ASSERT_FALSE(RenameBeforeOpen::armed);
    EXPECT_EQ("f2", ReadText(tmp_ / "away"));
    EXPECT_EQ(std::vector<std::string>({"f1", "f3"}), EntryNames(m));
    if (c.takeName) {
      EXPECT_EQ(11, e.code) << e.message;
      EXPECT_NE(std::string::npos, (e.message + "\n").find("= " + t + "/f2\n")) << e.message;
      EXPECT_EQ(std::vector<std::string>({"f2"}), EntryNames(t));
      EXPECT_EQ("newcomer", ReadText(t + "/f2"));
    } else {
      EXPECT_EQ(-1, e.code) << e.message;
      EXPECT_EQ(!c.move, Exists(t));
    }
    CDir::RemoveDir(S(t), true, true);
    CDir::RemoveDir(S(m), true, true);
    unlink((tmp_ / "away").c_str());
  }
}

// A tree moved from /dev/shm to /tmp keeps what a rename would: the names
// of one file stay names of one file, directories, files and symbolic links
// keep their times, directories and files their modes (setuid included),
// and, where the mover is root, owners. A link moved on its own keeps its
// times too.
TEST_F(DirCrossFs, AMovedTreeKeepsLinksTimesModesAndOwners) {
  const std::string t = shm_ / "t";
  for (const char* d : {"t", "t/sub"}) ASSERT_EQ(0, mkdir((shm_ / d).c_str(), 0755));
  ASSERT_TRUE(WriteText(t + "/a", "one file"));
  ASSERT_EQ(0, symlink("a", (t + "/sub/l").c_str()));
  ASSERT_EQ(0, symlink(t.c_str(), (shm_ / "tl").c_str()));
  ASSERT_EQ(0, link((t + "/a").c_str(), (t + "/b").c_str()));
  ASSERT_EQ(0, link((t + "/a").c_str(), (t + "/sub/c").c_str()));
  ASSERT_TRUE(WriteText(t + "/x", "program"));
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown((t + "/x").c_str(), 65534, 65534));
  }
  ASSERT_EQ(0, chmod((t + "/x").c_str(), 04750));
  ASSERT_EQ(0, chmod((t + "/sub").c_str(), 0710));
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* p : {"t/x", "t/a", "t/sub/l", "t/sub", "t", "tl"}) {
    ASSERT_EQ(0, utimensat(AT_FDCWD, (shm_ / p).c_str(), old, AT_SYMLINK_NOFOLLOW));
  }

  CDir::TransferDir(S(shm_ / "tl"), S(tmp_ / "ml"), true);
  CDir::TransferDir(S(t), S(tmp_ / "m"), true);
  EXPECT_FALSE(Exists(t));
  const std::string m = tmp_ / "m";
  EXPECT_EQ("one file", ReadText(m + "/sub/c"));
  EXPECT_EQ("a", kelu_test::LinkTarget(m + "/sub/l"));
  const auto node = kelu_test::NodeOf(m + "/a");
  EXPECT_TRUE(node == kelu_test::NodeOf(m + "/b") && node == kelu_test::NodeOf(m + "/sub/c"));
  for (const char* p : {"m/x", "m/a", "m/sub/l", "m/sub", "m", "ml"}) {
    struct stat st;
    ASSERT_EQ(0, lstat((tmp_ / p).c_str(), &st)) << p;
    EXPECT_EQ(1000000000, st.st_mtim.tv_sec) << p;
  }
  EXPECT_EQ(04750, kelu_test::ModeOf(m + "/x"));
  EXPECT_EQ(0710, kelu_test::ModeOf(m + "/sub"));
  if (root) {
    struct stat st;
    ASSERT_EQ(0, lstat((m + "/x").c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
  }
}

// A move of a mount point, or of a tree with one inside, as root in a mount
// namespace of a child's own: refused as a rename refuses it ("busy"), with
// nothing copied out of it, emptied or made: a tmpfs, and a bind mount of a
// directory of the same file system (whose device tells nothing), at the
// top and below it, moved on one file system and onto another, and a bind
// mount of a single file of the same file system.
TEST_F(DirCrossFs, AMountPointIsNeverCopiedOutAndEmptied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const std::string t = tmp_ / "t";
  const std::string outside = tmp_ / "outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  ASSERT_TRUE(WriteText(outside + "/kept", "outside"));
  const struct {
    const char* what;
    const char* at;  // below tmp_
    bool bind;
    std::string to;
  } kCases[] = {
      {"tmpfs at the top, one file system", "t", false, tmp_ / "m"},
      {"tmpfs at the top, another", "t", false, shm_ / "m"},
      {"tmpfs below, another", "t/sub", false, shm_ / "m"},
      {"bind at the top, one file system", "t", true, tmp_ / "m"},
      {"bind at the top, another", "t", true, shm_ / "m"},
      {"bind below, another", "t/sub", true, shm_ / "m"},
      {"a file bound below, another", "t/sub/g", true, shm_ / "m"},
  };
  for (const auto& c : kCases) {
    for (const char* d : {"t", "t/sub"}) mkdir((tmp_ / d).c_str(), 0755);
    ASSERT_TRUE(WriteText(t + "/f", "f"));
    ASSERT_TRUE(WriteText(t + "/sub/g", "g"));
    const std::string at = tmp_ / c.at;
    // A file is bound over a file, and read as the mount's content.
    struct stat atSt;
    ASSERT_EQ(0, stat(at.c_str(), &atSt));
    const bool file = !S_ISDIR(atSt.st_mode);
    const std::string from = file ? outside + "/kept" : outside;
    const std::string kept = file ? at : at + "/kept";
    const int status = kelu_test::RunInForkedChild([&] {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return 2;
      }
      if (c.bind ? mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0
                 : mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0 ||
                       !WriteText(at + "/kept", "mounted")) {
        return 3;
      }
      const Thrown e = CatchDirExp([&] { CDir::TransferDir(S(t), S(c.to), true); });
      if (e.message.find("error code          = 16") == std::string::npos) {
        fprintf(stderr, "%s: %s\n", c.what, e.message.c_str());
        return 4;
      }
      if (ReadText(kept) != (c.bind ? "outside" : "mounted")) return 5;
      if (Exists(c.to)) return 6;
      return e.code == 11 ? 0 : 7;
    });
    EXPECT_EQ(0, status) << c.what;
    EXPECT_EQ("outside", ReadText(outside + "/kept")) << c.what;
    EXPECT_EQ("f", ReadText(t + "/f")) << c.what;
    EXPECT_FALSE(Exists(c.to)) << c.what;
  }
}

// Another user who owns the moved tree's directories swaps one of them (the
// one that holds the copy, whatever the tree is called while it is built)
// for a link to a directory of the mover's just before a further name of a
// file is linked to its copy there, and takes the new name away at once:
// the link is made relative to the directories the move holds, never
// through the swapped name, so no file outside the tree gets a name in it.
struct StealLink {
  static bool armed;
  static std::string victim;  // what the link put in place of the directory leads to
  static std::string grab;    // the name taken away, and where it goes
  static int LinkAt(int fromDir, const char* from, int toDir, const char* to, int flags) {
    if (strcmp(to, "a") == 0 && armed) {
      char dir[PATH_MAX];
      const ssize_t n =
          readlink(("/proc/self/fd/" + std::to_string(fromDir)).c_str(), dir, sizeof dir);
      if (n <= 0) abort();
      kelu_test::SwapForLink(std::string(dir, static_cast<size_t>(n)), victim);
      armed = false;
      const int rc = ::linkat(fromDir, from, toDir, to, flags);
      ::renameat(toDir, to, AT_FDCWD, grab.c_str());
      return rc;
    }
    return ::linkat(fromDir, from, toDir, to, flags);
  }
};
bool StealLink::armed;
std::string StealLink::victim;
std::string StealLink::grab;

TEST_F(DirCrossFs, AFurtherNameIsLinkedOnlyWithinTheMovedTree) {
  const std::string t = shm_ / "t";
  for (const char* d : {"t", "t/sub"}) ASSERT_EQ(0, mkdir((shm_ / d).c_str(), 0755));
  ASSERT_TRUE(WriteText(t + "/sub/c", "tree"));
  ASSERT_EQ(0, link((t + "/sub/c").c_str(), (t + "/a").c_str()));
  ASSERT_EQ(0, mkdir((tmp_ / "victim").c_str(), 0755));
  ASSERT_TRUE(WriteText(tmp_ / "victim/c", "victim"));
  StealLink::armed = true;
  StealLink::victim = tmp_ / "victim";
  StealLink::grab = tmp_ / "stolen";
  {
    ScopedSeam<int (*)(int, const char*, int, const char*, int)> steal(
        Kelu::GetDirPosixCalls().linkat, StealLink::LinkAt);
    CatchDirExp([&] { CDir::TransferDir(S(t), S(tmp_ / "m"), true); });
  }
  ASSERT_FALSE(StealLink::armed);
  struct stat st;
  ASSERT_EQ(0, stat((tmp_ / "victim/c").c_str(), &st));
  EXPECT_EQ(1u, st.st_nlink);
  EXPECT_EQ("victim", ReadText(tmp_ / "victim/c"));
  EXPECT_NE(kelu_test::NodeOf(tmp_ / "victim/c"), kelu_test::NodeOf(tmp_ / "stolen"));
}

// Owner, group, mode and times of a file (lstat).
struct Kept {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  time_t mtime;
};
Kept KeptOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Kept{0, 0, 0, 0};
  return Kept{st.st_uid, st.st_gid, st.st_mode & 07777, st.st_mtim.tv_sec};
}

// A file moved to another file system keeps what mv keeps: moved by root,
// owner, group, mode (setuid and setgid too) and times; moved by a user
// (uid 65534 in group 4242), the group where the user belongs to it (also
// into a setgid directory of another group), and where it does not, the
// caller's group with the group and other bits cleared instead of granted.
TEST_F(DirCrossFs, AMovedFileKeepsOwnerGroupModeAndTimes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users and groups";
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0777));
  ASSERT_EQ(0, chmod(shm_.path().c_str(), 0777));
  ASSERT_EQ(0, mkdir((shm_ / "pub").c_str(), 0777));
  ASSERT_EQ(0, chown((shm_ / "pub").c_str(), 0, 4343));
  ASSERT_EQ(0, chmod((shm_ / "pub").c_str(), 02777));
  const struct {
    const char* name;
    bool byUser;
    const char* to;  // below shm_
    gid_t gid;
    mode_t mode;
    Kept arrives;
  } kCases[] = {
      {"private", false, "private", 65534, 0600, {65534, 65534, 0600, 1500000000}},
      {"setuid", false, "setuid", 4242, 04755, {65534, 4242, 04755, 1500000000}},
      {"group kept", true, "pub/kept", 4242, 02640, {65534, 4242, 02640, 1500000000}},
      {"group not kept", true, "other", 4444, 02754, {65534, 65534, 0700, 1500000000}},
      {"setgid dir, not kept", true, "pub/other", 4444, 0640, {65534, 4343, 0600, 1500000000}},
  };
  for (const auto& c : kCases) {
    const std::string src = tmp_ / "src";
    ASSERT_TRUE(WriteText(src, c.name));
    ASSERT_EQ(0, chown(src.c_str(), 65534, c.gid));
    ASSERT_EQ(0, chmod(src.c_str(), c.mode));
    const struct timespec times[2] = {{1400000000, 0}, {1500000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, src.c_str(), times, 0));
    const std::string dst = shm_ / c.to;
    const int status = kelu_test::RunInForkedChild(
        [&] {
          if (c.byUser) {
            const gid_t groups[] = {4242};
            if (setgroups(1, groups) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 2;
          }
          const Thrown t =
              CatchDirExp([&] { CDir::TransferFile(S(src), S(dst), false, false, true); });
          return t.code == -1 ? 0 : 100 + t.code;
        },
        20);
    EXPECT_EQ(0, status) << c.name;
    const Kept k = KeptOf(dst);
    EXPECT_EQ(c.arrives.uid, k.uid) << c.name;
    EXPECT_EQ(c.arrives.gid, k.gid) << c.name;
    EXPECT_EQ(c.arrives.mode, k.mode) << c.name << std::oct << ": " << k.mode;
    EXPECT_EQ(c.arrives.mtime, k.mtime) << c.name;
    EXPECT_EQ(c.name, ReadText(dst));
    EXPECT_FALSE(Exists(src)) << c.name;
  }
}

// A sparse file (64 MiB holding two blocks of data) costs what its data
// costs when moved to another file system, copied, and backed up: each copy
// allocates about its data, and reads the same bytes, holes as zeros.
TEST_F(DirCrossFs, SparseFilesStaySparse) {
  const off_t kSize = 64 << 20;
  const std::string block(4096, 'd');
  const std::string src = tmp_ / "sparse";
  {
    const int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_LE(0, fd);
    ASSERT_EQ(4096, pwrite(fd, block.data(), block.size(), 0));
    ASSERT_EQ(4096, pwrite(fd, block.data(), block.size(), 32 << 20));
    ASSERT_EQ(0, ftruncate(fd, kSize));
    close(fd);
  }
  struct stat st;
  ASSERT_EQ(0, stat(src.c_str(), &st));
  if (st.st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "no holes on this file system";
  auto expectSparse = [&](const std::string& path, const char* what) {
    struct stat copy;
    ASSERT_EQ(0, stat(path.c_str(), &copy)) << what;
    EXPECT_EQ(kSize, copy.st_size) << what;
    EXPECT_GE(1 << 20, copy.st_blocks * 512) << what << ": " << copy.st_blocks << " blocks";
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_LE(0, fd) << what;
    const struct {
      off_t at;
      std::string bytes;
    } kReads[] = {{0, block},
                  {16 << 20, std::string(4096, '\0')},
                  {32 << 20, block},
                  {kSize - 4096, std::string(4096, '\0')}};
    for (const auto& r : kReads) {
      std::string got(4096, 'x');
      EXPECT_EQ(4096, pread(fd, &got[0], got.size(), r.at)) << what;
      EXPECT_TRUE(got == r.bytes) << what << " at " << r.at;
    }
    close(fd);
  };
  CDir::DuplicateFile(S(src), S(tmp_ / "copy"), false, false);
  expectSparse(tmp_ / "copy", "copy");
  CDir held;
  ASSERT_EQ(0, mkdir((shm_ / "bak").c_str(), 0700));
  held.Open(S(shm_ / "bak"), false, false);
  held.BackupFile(S(src), 1, false);
  const std::vector<Kelu::stringEx> backups = held.__ListBackups(S(src));
  ASSERT_EQ(1u, backups.size());
  expectSparse(std::string(backups[0].c_str()), "backup");
  CDir::TransferFile(S(src), S(shm_ / "moved"), false, false, true);
  expectSparse(shm_ / "moved", "move");
}

// A file of mode 0640 whose ACL gives user 65534 read and write: its mask
// is rw, its group entry r.
const char kNamedUser[] = "u:65534:rw";

// Access ACLs and extended attributes wherever a file or directory is given
// another's attributes (moves, backups, restores), and the group bits of
// copies that take no ACL; set and read with setfacl and getfacl, skipped
// where either file system lacks ACLs.
class DirAcl : public DirCrossFs {
 protected:
  void SetUp() override {
    DirCrossFs::SetUp();
    if (IsSkipped()) return;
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

// A member of a group, uid 65534 with group 4242 alone, in a child of its
// own: in a loop it opens for reading and writing every file and directory
// of some directories (and those one level down) and counts the opens that
// succeed. Sweep() has it go round once more and waits for that, so that a
// test can make it try at any moment it chooses.
class GroupMember {
 public:
  static constexpr gid_t kGroup = 4242;

  explicit GroupMember(const std::vector<std::string>& dirs) {
    if (pipe(ask_) != 0 || pipe(answer_) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    const gid_t groups[] = {kGroup};
    if (setgroups(1, groups) != 0 || setgid(kGroup) != 0 || setuid(65534) != 0) _exit(2);
    alarm(static_cast<unsigned>(kelu_test::HangBound(120)));
    fcntl(ask_[0], F_SETFL, O_NONBLOCK);
    uint32_t opened = 0;
    for (;;) {
      for (const std::string& d : dirs) opened += Round(d, 2);
      char c;
      const ssize_t n = read(ask_[0], &c, 1);
      if (n == 0) _exit(0);
      if (n != 1) continue;
      for (const std::string& d : dirs) opened += Round(d, 2);
      if (write(answer_[1], &opened, sizeof(opened)) != sizeof(opened)) _exit(3);
    }
  }
  ~GroupMember() {
    for (const int fd : {ask_[0], ask_[1], answer_[0], answer_[1]}) {
      if (fd >= 0) close(fd);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }

  // The opens that succeeded so far, after one more round; -1 when the
  // member does not answer.
  long Sweep() {
    const char c = 1;
    if (write(ask_[1], &c, 1) != 1) return -1;
    struct pollfd p = {answer_[0], POLLIN, 0};
    uint32_t opened;
    if (poll(&p, 1, static_cast<int>(1000 * kelu_test::HangBound(20))) != 1 ||
        read(answer_[0], &opened, sizeof(opened)) != sizeof(opened)) {
      return -1;
    }
    return opened;
  }

 private:
  static uint32_t Round(const std::string& dir, int depth) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    uint32_t opened = 0;
    while (const struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      const std::string path = dir + "/" + e->d_name;
      int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
      if (fd < 0 && errno == EISDIR) {
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (depth > 1) opened += Round(path, depth - 1);
      }
      if (fd >= 0) {
        ++opened;
        close(fd);
      }
    }
    closedir(d);
    return opened;
  }

  int ask_[2] = {-1, -1};
  int answer_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The member's count at the last call the seams below saw (-1: it failed to
// answer).
GroupMember* g_member = nullptr;
long g_opened = 0;

void SweepFirst() {
  const long opened = g_member->Sweep();
  if (opened < 0 || g_opened < 0) {
    g_opened = -1;
  } else if (opened > g_opened) {
    g_opened = opened;
  }
}

// The permission bits an access ACL in the system's attribute form stands
// for: its owner's entry, its mask (else its group entry), its others'.
mode_t ModeOfAcl(const void* value, size_t size) {
  mode_t user = 0, group = 0, mask = 0, other = 0;
  bool masked = false;
  const size_t head = sizeof(posix_acl_xattr_header);
  for (size_t at = head; at + sizeof(posix_acl_xattr_entry) <= size;
       at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry e;
    memcpy(&e, static_cast<const char*>(value) + at, sizeof(e));
    const mode_t perm = le16toh(e.e_perm) & 07;
    switch (le16toh(e.e_tag)) {
      case ACL_USER_OBJ:
        user = perm;
        break;
      case ACL_GROUP_OBJ:
        group = perm;
        break;
      case ACL_MASK:
        mask = perm;
        masked = true;
        break;
      case ACL_OTHER:
        other = perm;
        break;
    }
  }
  return user << 6 | (masked ? mask : group) << 3 | other;
}

// Sets an access ACL as tmpfs does, the member trying in between: the file
// takes the mode the ACL stands for first, its ACL a moment later. Where it
// holds no ACL yet, that moment lets in whoever its mode alone does.
int SweptFsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  struct stat st;
  if (strcmp(name, "system.posix_acl_access") == 0 && fgetxattr(fd, name, nullptr, 0) < 0 &&
      errno == ENODATA && fstat(fd, &st) == 0) {
    fchmod(fd, (st.st_mode & 07000) | ModeOfAcl(value, size));
  }
  SweepFirst();
  return fsetxattr(fd, name, value, size, flags);
}
int SweptFchmod(int fd, mode_t mode) {
  SweepFirst();
  return fchmod(fd, mode);
}

// A file or directory whose ACL keeps its group out (g::-) while its mask,
// which it shares with user 1, gives rw (its mode reads 0660 or 0770)
// reaches its new place by a move, a backup, a restore, a store's save, a
// copy, or is replaced by a copy:
// a member of its group, trying to open everything there in a loop, and
// once more before every extended attribute and mode is set (an ACL set as
// tmpfs sets it, its mode first), never opens anything at any moment.
TEST_F(DirAcl, NoOneTheAclKeepsOutOpensTheNewFileAtAnyMoment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to race a member of the file's group";
  for (const TempDir* d : {&tmp_, &shm_}) ASSERT_EQ(0, chmod(d->path().c_str(), 0755));
  const char kEntries[] = "u:1:rw,g::-,m::rw";
  auto make = [&](const std::string& path, bool dir) {
    ASSERT_TRUE(dir ? mkdir(path.c_str(), 0700) == 0 : WriteText(path, "root's"));
    ASSERT_EQ(0, chown(path.c_str(), 0, GroupMember::kGroup));
    ASSERT_EQ(0, chmod(path.c_str(), dir ? 0700 : 0600));
    ASSERT_TRUE(SetAcl(path, dir ? "u:1:rwx,g::-,m::rwx" : kEntries));
  };
  const std::vector<std::string> watched = {shm_ / "move",    shm_ / "tree",  shm_ / "backups",
                                            tmp_ / "restore", tmp_ / "store", shm_ / "copy",
                                            tmp_ / "replaced"};
  for (const std::string& d : watched) ASSERT_EQ(0, mkdir(d.c_str(), 0755));
  make(tmp_ / "f", false);
  make(tmp_ / "t", true);
  make(tmp_ / "t/f", false);
  make(tmp_ / "restore/f", false);
  make(tmp_ / "c", false);
  make(tmp_ / "replaced/f", false);
  ASSERT_TRUE(WriteText(tmp_ / "plain", "plain"));
  const std::string store = tmp_ / "store/store.bin";
  {
    Kelu::CFakeRegistry reg;
    reg.WriteValue("x", true);
    reg.Save(S(store), 0);
  }
  make(store, false);
  CDir backups;
  backups.Open(S(shm_ / "backups"), false, false);

  GroupMember member(watched);
  ASSERT_TRUE(member.Started());
  g_member = &member;
  g_opened = 0;
  {
    ScopedSeam<int (*)(int, const char*, const void*, size_t, int)> xattrs(
        Kelu::GetFilePosixCalls().fsetxattr, SweptFsetxattr);
    ScopedSeam<int (*)(int, mode_t)> modes(Kelu::GetFilePosixCalls().fchmod, SweptFchmod);
    CDir::TransferFile(S(tmp_ / "f"), S(shm_ / "move/f"), false, false, true);
    CDir::TransferDir(S(tmp_ / "t"), S(shm_ / "tree/t"), true);
    backups.BackupFile(S(tmp_ / "restore/f"), 3, false);
    EXPECT_TRUE(backups.RestoreFile(S(tmp_ / "restore/f")));
    Kelu::CFakeRegistry reg;
    reg.WriteValue("y", true);
    reg.Save(S(store), 0);
    CDir::DuplicateFile(S(tmp_ / "c"), S(shm_ / "copy/c"), false, false);
    CDir::DuplicateFile(S(tmp_ / "plain"), S(tmp_ / "replaced/f"), true, false);
  }
  SweepFirst();
  g_member = nullptr;
  EXPECT_EQ(0, g_opened);
  // Each is in place with the ACL it had.
  for (const std::string& path :
       {shm_ / "move/f", shm_ / "tree/t", shm_ / "tree/t/f", tmp_ / "restore/f", store,
        shm_ / "copy/c", tmp_ / "replaced/f"}) {
    EXPECT_NE(std::string::npos, AclOf(path).find("group::---")) << path << AclOf(path);
  }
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

// A copy takes its source's ACL and attributes, and its permission bits
// under the umask: with an ACL the group bits are the mask, so the umask
// (022) narrows the mask, never an entry beyond it.
TEST_F(DirAcl, ACopyTakesItsSourcesAclWithTheMaskUnderTheUmask) {
  auto expectFile = [](const std::string& path) {
    const std::string acl = AclOf(path);
    EXPECT_NE(std::string::npos, acl.find("user:65534:rw-\t#effective:r--")) << path << acl;
    EXPECT_NE(std::string::npos, acl.find("mask::r--")) << path << acl;
    EXPECT_EQ(0640, ModeOf(path)) << path;
    EXPECT_EQ("tag", XattrOf(path, "user.kelu")) << path;
  };
  MakeFile(tmp_ / "f");
  CDir::DuplicateFile(S(tmp_ / "f"), S(shm_ / "copy"), false, false);
  expectFile(shm_ / "copy");
  ASSERT_EQ(0, mkdir((tmp_ / "t").c_str(), 0770));
  ASSERT_TRUE(SetAcl(tmp_ / "t", "u:65534:rwx,g::x"));
  MakeFile(tmp_ / "t/f");
  CDir::DuplicateDir(S(tmp_ / "t"), S(tmp_ / "c"), false, true, true, false);
  expectFile(tmp_ / "c/f");
  EXPECT_EQ(0750, ModeOf(tmp_ / "c"));
  const std::string dirAcl = AclOf(tmp_ / "c");
  EXPECT_NE(std::string::npos, dirAcl.find("user:65534:rwx\t#effective:r-x")) << dirAcl;
  EXPECT_NE(std::string::npos, dirAcl.find("group::--x")) << dirAcl;
}

// A move removes the source only once the destination's names (and a file's
// data) are forced: at every cut of the power (tests/common/powercut.h) each
// entry is on one side at least, a file whole. A link moved alone, and in a
// tree.
TEST_F(DirCrossFs, AMoveKeepsEachEntryOnOneSideAtEveryPowerCut) {
  const struct {
    const char* what;
    bool tree;
  } kCases[] = {{"a link", false}, {"a tree with a file and a link", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string from = tmp_ / "m";
    const std::string to = shm_ / "m";
    if (c.tree) {
      ASSERT_EQ(0, mkdir(from.c_str(), 0755));
      ASSERT_TRUE(WriteText(from + "/f", "data"));
      ASSERT_EQ(0, symlink("elsewhere", (from + "/l").c_str()));
    } else {
      ASSERT_EQ(0, symlink(shm_.path().c_str(), from.c_str()));
    }
    {
      PowerCut cut({tmp_.path(), shm_.path()});
      CDir::TransferDir(S(from), S(to), true);
      for (const CutState& state : cut.States()) {
        cut.Apply(state);
        if (!c.tree) {
          EXPECT_TRUE(IsLink(from) || IsLink(to)) << cut.Describe(state);
          continue;
        }
        EXPECT_TRUE(ReadText(from + "/f") == "data" || ReadText(to + "/f") == "data")
            << cut.Describe(state);
        EXPECT_TRUE(LinkTarget(from + "/l") == "elsewhere" || LinkTarget(to + "/l") == "elsewhere")
            << cut.Describe(state);
      }
    }
    for (const std::string& top : {from, to}) {
      unlink((top + "/f").c_str());
      unlink((top + "/l").c_str());
      if (rmdir(top.c_str()) != 0) unlink(top.c_str());
    }
  }
}

// A tree moved across file systems shows under its destination name only
// once all of it is forced: at every cut of the power the name holds nothing
// or the whole tree, never a file emptied or cut short, and where it holds
// nothing a retry of the move is not refused for what the cut left behind.
TEST_F(DirCrossFs, ACutMoveLeavesNoPartOfTheTreeUnderItsNameAndCanBeRetried) {
  const std::string from = tmp_ / "m";
  const std::string to = shm_ / "m";
  ASSERT_EQ(0, mkdir(from.c_str(), 0755));
  ASSERT_EQ(0, mkdir((from + "/s").c_str(), 0755));
  ASSERT_TRUE(WriteText(from + "/f", "data"));
  ASSERT_TRUE(WriteText(from + "/s/g", "more"));
  ASSERT_EQ(0, symlink("elsewhere", (from + "/s/l").c_str()));
  PowerCut cut({tmp_.path(), shm_.path()});
  CDir::TransferDir(S(from), S(to), true);
  size_t retried = 0;
  for (const CutState& state : cut.States()) {
    cut.Apply(state);
    if (Exists(to)) {
      EXPECT_EQ("data", ReadText(to + "/f")) << cut.Describe(state);
      EXPECT_EQ("more", ReadText(to + "/s/g")) << cut.Describe(state);
      EXPECT_EQ("elsewhere", LinkTarget(to + "/s/l")) << cut.Describe(state);
      continue;
    }
    // The source is whole; a retry runs where the cut left something.
    ASSERT_EQ("data", ReadText(from + "/f")) << cut.Describe(state);
    if (EntryNames(shm_.path()).empty()) continue;
    ++retried;
    const kelu_test::Thrown t = CatchDirExp([&] { CDir::TransferDir(S(from), S(to), true); });
    EXPECT_EQ(-1, t.code) << t.message << "\n" << cut.Describe(state);
    EXPECT_EQ("data", ReadText(to + "/f")) << cut.Describe(state);
    EXPECT_EQ("more", ReadText(to + "/s/g")) << cut.Describe(state);
    EXPECT_FALSE(Exists(from)) << cut.Describe(state);
  }
  EXPECT_LT(0u, retried);
}

}  // namespace
