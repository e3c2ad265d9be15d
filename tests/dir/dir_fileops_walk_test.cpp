// Another user changing the way to a root caller's single-file operation: a
// directory nobody owns on the way to a name is a link of nobody's to a
// directory of root's before the call, or is swapped for one during it (a
// double of the call named pauses the operation there while the test swaps,
// then lets the call go on). Nothing of root's is ever moved, removed or
// replaced. Run as root only (the others need another user).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/fresh.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/posix_file.h"
#include "file/sysfile.h"

namespace {

using Kelu::CDir;
using Kelu::GetDirPosixCalls;
using Kelu::stringEx;
using kelu_test::CatchDirExp;
using kelu_test::EntryNames;
using kelu_test::Exists;
using kelu_test::IsLink;
using kelu_test::LinkTarget;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::Str;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

constexpr uid_t kNobody = 65534;

// The failure of a call of any class of the library's: code -1 and an empty
// message when nothing was thrown.
template <class F>
Thrown CatchKlExp(F&& f) {
  Thrown t;
  try {
    f();
  } catch (const Kelu::klExp& e) {
    t.code = e.code;
    t.message = Str(e.message);
  }
  return t;
}

// Nobody's move: the directory at path goes to path + ".away" and nobody's
// link to target takes its name.
void SwapForNobodysLink(const std::string& path, const std::string& target) {
  kelu_test::SwapForLink(path, target);
  if (lchown(path.c_str(), kNobody, kNobody) != 0) abort();
}

// When the swap is made: before the call, or as the operation reaches a
// call: the first rename or link of a name (the move on one file system, or
// its attempt), the rename that puts a copy made beside its destination in
// place, the removal of a name, the open of a file to read it, or an open
// that may create a file.
enum When { kBefore, kFirstMove, kPlacing, kRemoval, kOpen, kCreate };

struct Pause {
  static When when;
  static std::function<void()> swap;
  static int failWith;  // an errno the paused call then fails with, once
  // Whether the swap was made here (and the call is to fail).
  static bool At(When now, const char* from) {
    if (!swap || now != when) return false;
    const char* slash = strrchr(from, '/');
    const std::string name = slash == nullptr ? from : slash + 1;
    const bool temp = name.compare(0, 2, "kl") == 0 && name.size() > 6 &&
                      name.compare(name.size() - 4, 4, ".tmp") == 0;
    if (now != kRemoval && now != kCreate && temp != (now == kPlacing)) return false;
    const std::function<void()> now_swap = swap;
    swap = nullptr;
    now_swap();
    errno = failWith;
    return failWith != 0;
  }
  static int Rename(const char* a, const char* b) {
    if (At(kFirstMove, a)) return -1;
    return ::rename(a, b);
  }
  static int Rename2(int fa, const char* a, int fb, const char* b, unsigned flags) {
    if (At(kFirstMove, a) || At(kPlacing, a)) return -1;
    return ::renameat2(fa, a, fb, b, flags);
  }
  static int Link(const char* a, const char* b) {
    if (At(kFirstMove, a)) return -1;
    return ::linkat(AT_FDCWD, a, AT_FDCWD, b, 0);
  }
  static int LinkAt(int fa, const char* a, int fb, const char* b, int flags) {
    if (At(kFirstMove, a)) return -1;
    return ::linkat(fa, a, fb, b, flags);
  }
  static int Unlink(const char* p) {
    if (At(kRemoval, p)) return -1;
    return ::unlink(p);
  }
  static int UnlinkAt(int fd, const char* name, int flags) {
    if (At(kRemoval, name)) return -1;
    return ::unlinkat(fd, name, flags);
  }
  // The opens of a file to read or to create, by path or relative to a
  // directory.
  static int Open(const char* p, int flags, mode_t mode) {
    if ((flags & O_ACCMODE) == O_RDONLY && At(kOpen, p)) return -1;
    if ((flags & O_CREAT) != 0 && At(kCreate, p)) return -1;
    return ::open(p, flags, mode);
  }
  static int OpenAt(int fd, const char* name, int flags, mode_t mode) {
    if ((flags & (O_PATH | O_DIRECTORY)) == 0 && (flags & O_ACCMODE) == O_RDONLY &&
        At(kOpen, name)) {
      return -1;
    }
    if ((flags & O_CREAT) != 0 && At(kCreate, name)) return -1;
    return ::openat(fd, name, flags, mode);
  }
};
When Pause::when;
std::function<void()> Pause::swap;
int Pause::failWith;

class PauseSeams {
 public:
  PauseSeams()
      : rename_(GetDirPosixCalls().rename, Pause::Rename),
        rename2_(GetDirPosixCalls().renameat2, Pause::Rename2),
        link_(GetDirPosixCalls().link, Pause::Link),
        linkat_(GetDirPosixCalls().linkat, Pause::LinkAt),
        unlink_(GetDirPosixCalls().unlink, Pause::Unlink),
        unlinkat_(GetDirPosixCalls().unlinkat, Pause::UnlinkAt),
        openat_(GetDirPosixCalls().openat, Pause::OpenAt),
        open_(Kelu::GetFilePosixCalls().open, Pause::Open),
        fileOpenat_(Kelu::GetFilePosixCalls().openat, Pause::OpenAt) {}

 private:
  ScopedSeam<int (*)(const char*, const char*)> rename_;
  ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> rename2_;
  ScopedSeam<int (*)(const char*, const char*)> link_;
  ScopedSeam<int (*)(int, const char*, int, const char*, int)> linkat_;
  ScopedSeam<int (*)(const char*)> unlink_;
  ScopedSeam<int (*)(int, const char*, int)> unlinkat_;
  ScopedSeam<int (*)(int, const char*, int, mode_t)> openat_;
  ScopedSeam<int (*)(const char*, int, mode_t)> open_;
  ScopedSeam<int (*)(int, const char*, int, mode_t)> fileOpenat_;
};

// One side of the file operations (on /tmp, or on /dev/shm): root's
// directory victim (0700, holding root's file f) and root's dst, and nobody's
// u/d holding nobody's f.
struct Side {
  Side(const std::string& base, const std::string& text) : root(base), victimText(text) {
    Made(root, 0, 0755);
    Made(root + "/victim", 0, 0700);
    EXPECT_TRUE(WriteText(root + "/victim/f", victimText));
    Made(root + "/dst", 0, 0755);
    Made(root + "/u", kNobody, 0755);
    Made(root + "/u/d", kNobody, 0755);
    EXPECT_TRUE(WriteText(root + "/u/d/f", "nobody's"));
    EXPECT_EQ(0, chown((root + "/u/d/f").c_str(), kNobody, kNobody));
  }
  static void Made(const std::string& dir, uid_t owner, mode_t mode) {
    EXPECT_EQ(0, mkdir(dir.c_str(), mode)) << dir;
    EXPECT_EQ(0, chown(dir.c_str(), owner, owner)) << dir;
  }
  std::string operator/(const std::string& name) const { return root + "/" + name; }
  void SwapDir() const { SwapForNobodysLink(root + "/u/d", root + "/victim"); }
  void ExpectVictimUntouched(const std::string& what) const {
    EXPECT_EQ(std::vector<std::string>{"f"}, EntryNames(root + "/victim")) << what;
    EXPECT_EQ(victimText, ReadText(root + "/victim/f")) << what;
    struct stat st;
    ASSERT_EQ(0, lstat((root + "/victim/f").c_str(), &st)) << what;
    EXPECT_EQ(0u, st.st_uid) << what;
  }
  std::string root;
  std::string victimText;
};

class DirFileWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, and nobody to lay the links";
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
    struct stat a;
    struct stat b;
    cross_ = !shm_.path().empty() && stat(tmp_.path().c_str(), &a) == 0 &&
             stat(shm_.path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
    if (cross_) {
      ASSERT_EQ(0, chmod(shm_.path().c_str(), 0755));
    }
  }
  TempDir tmp_;
  TempDir shm_{"/dev/shm/kelu_walk_XXXXXX"};
  bool cross_ = false;
};

// A file moved, copied, removed, read or written whole, or a temporary file
// made, by root through a directory nobody swaps for a link to a directory
// of root's, before or during the call, on one file system and across two:
// the operation acts on nobody's file or directory or refuses, and root's
// directory keeps its file, which no copy or read takes. The forced forms
// fail their first try as the swap is made, so that their retry (the
// directory opened up, the move or removal again) is what meets the link.
TEST_F(DirFileWalk, NobodysLinkOnTheWayNeverLeadsAMoveOrRemovalToRootsFiles) {
  enum Op {
    kMove,
    kMoveOver,
    kRemove,
    kCopy,
    kCopyOver,
    kForceMove,
    kForceRemove,
    kRead,
    kWrite,
    kTempFile,
    kTempName
  };
  const struct {
    const char* what;
    Op op;
    bool srcSwapped;  // else the destination's directory
    bool crossFs;
    When when;
    int failWith;
  } kCases[] = {
      {"move from, link before", kMove, true, false, kBefore, 0},
      {"move from, link before, two", kMove, true, true, kBefore, 0},
      {"move to, link before", kMoveOver, false, false, kBefore, 0},
      {"move to, link before, two", kMoveOver, false, true, kBefore, 0},
      {"remove, link before", kRemove, true, false, kBefore, 0},
      {"move from, swapped at the rename", kMove, true, false, kFirstMove, 0},
      {"move from, swapped before the copy, two", kMove, true, true, kFirstMove, 0},
      {"move from, swapped after the copy, two", kMove, true, true, kPlacing, 0},
      {"move to, swapped before the copy, two", kMoveOver, false, true, kFirstMove, 0},
      {"remove, swapped at the unlink", kRemove, true, false, kRemoval, 0},
      {"copy from, link before", kCopy, true, false, kBefore, 0},
      {"copy to, link before", kCopyOver, false, false, kBefore, 0},
      {"copy from, swapped at the open", kCopy, true, false, kOpen, 0},
      {"copy to, swapped at the rename into place", kCopyOver, false, false, kPlacing, 0},
      {"forced move, swapped as the first try fails", kForceMove, true, false, kFirstMove, EACCES},
      {"forced removal, swapped as the first try fails", kForceRemove, true, false, kRemoval,
       EACCES},
      {"read, link before", kRead, true, false, kBefore, 0},
      {"read, swapped at the open", kRead, true, false, kOpen, 0},
      {"write, link before", kWrite, true, false, kBefore, 0},
      {"write, swapped at the open", kWrite, true, false, kCreate, 0},
      {"temporary file, link before", kTempFile, true, false, kBefore, 0},
      {"temporary file, swapped at the creation", kTempFile, true, false, kCreate, 0},
      {"temporary name, link before", kTempName, true, false, kBefore, 0},
      {"temporary name, swapped at the creation", kTempName, true, false, kCreate, 0},
  };
  int round = 0;
  for (const auto& c : kCases) {
    if (c.crossFs && !cross_) continue;
    const std::string n = "/" + std::to_string(round++);
    const Side here(tmp_.path() + n, "root's");
    const Side there(c.crossFs ? shm_.path() + n : tmp_.path() + n + "b", "root's there");
    ASSERT_TRUE(WriteText(here / "src", "root's source"));
    const Side& swapped = c.srcSwapped ? here : there;
    Pause::when = c.when;
    Pause::failWith = c.failWith;
    Pause::swap = [&] { swapped.SwapDir(); };
    if (c.when == kBefore) Pause::At(kBefore, "");
    Thrown t;
    stringEx read;
    {
      // A temporary file is made in the directory the object holds.
      CDir held;
      if (c.op == kTempFile || c.op == kTempName) held.Open(S(here / "u/d"), false, false);
      PauseSeams seams;
      t = CatchKlExp([&] {
        switch (c.op) {
          case kMove:
            CDir::TransferFile(S(here / "u/d/f"), S(there / "dst/f"), false, false, true);
            break;
          case kMoveOver:
            CDir::TransferFile(S(here / "src"), S(there / "u/d/f"), true, false, true);
            break;
          case kRemove:
            CDir::RemoveFile(S(here / "u/d/f"));
            break;
          case kCopy:
            CDir::DuplicateFile(S(here / "u/d/f"), S(there / "dst/f"), false, false);
            break;
          case kCopyOver:
            CDir::DuplicateFile(S(here / "src"), S(there / "u/d/f"), true, false);
            break;
          case kForceMove:
            CDir::ForceTransferFile(S(here / "u/d/f"), S(there / "dst/f"), false, true, false,
                                    true);
            break;
          case kForceRemove:
            CDir::ForceRemoveFile(S(here / "u/d/f"), false);
            break;
          case kRead:
            CDir::ReadFile(S(here / "u/d/f"), read);
            break;
          case kWrite:
            CDir::WriteFile(S(here / "u/d/f"), S("root's data"), false, false);
            break;
          case kTempFile: {
            Kelu::CSysFile file;
            held.GenTempFile(file, Kelu::FILE_ACCESS_READWRITE, 0, 0600);
            break;
          }
          case kTempName:
            held.GenTempFileName();
            break;
        }
      });
    }
    EXPECT_FALSE(Pause::swap) << c.what << ": never paused";
    Pause::swap = nullptr;
    here.ExpectVictimUntouched(c.what);
    there.ExpectVictimUntouched(c.what);
    if (Exists(there / "dst/f")) {
      EXPECT_NE(here.victimText, ReadText(there / "dst/f")) << c.what << ": root's file read";
    }
    EXPECT_NE(here.victimText, Str(read)) << c.what << ": root's file read";
    if (c.when == kBefore) {
      EXPECT_EQ(c.op == kRemove                          ? 14
                : c.op == kMove || c.op == kMoveOver     ? 16
                : c.op == kRead || c.op == kWrite        ? Kelu::SYSFILE_ERR_OPEN
                : c.op == kTempFile || c.op == kTempName ? 6
                                                         : 15,
                t.code)
          << c.what;
      EXPECT_NE(std::string::npos, t.message.find("permission denied")) << c.what << t.message;
    }
    if (c.op == kRead && t.code == -1) {
      EXPECT_EQ("nobody's", Str(read)) << c.what;
    }
    if ((c.op == kMove || c.op == kCopy || c.op == kForceMove) && t.code == -1) {
      EXPECT_EQ("nobody's", ReadText(there / "dst/f")) << c.what;
    }
  }
}

// A link moved to another file system stays a link, with its text and its
// owner, as it does on one file system.
TEST_F(DirFileWalk, AMovedLinkStaysALinkOfItsOwner) {
  if (!cross_) GTEST_SKIP() << "/tmp and /dev/shm are one file system here";
  const std::string link = tmp_ / "lnk";
  ASSERT_TRUE(WriteText(tmp_ / "target", "target"));
  ASSERT_EQ(0, symlink("target", link.c_str()));
  ASSERT_EQ(0, lchown(link.c_str(), kNobody, kNobody));
  CDir::TransferFile(S(link), S(shm_ / "lnk"), false, false, true);
  EXPECT_FALSE(Exists(link));
  ASSERT_TRUE(IsLink(shm_ / "lnk"));
  EXPECT_EQ("target", LinkTarget(shm_ / "lnk"));
  struct stat st;
  ASSERT_EQ(0, lstat((shm_ / "lnk").c_str(), &st));
  EXPECT_EQ(kNobody, st.st_uid);
  EXPECT_EQ("target", ReadText(tmp_ / "target"));
}

// A link at a copy's source or destination name is followed only where it
// is root's (the caller's), its text taken from the directory that holds
// it; nobody's is refused, and the file it leads to is neither read nor
// written. Through root's link, the copy takes the target's name and the
// link stays.
TEST_F(DirFileWalk, ACopyFollowsOnlyTheCallersLinksAtItsNames) {
  const struct {
    const char* what;
    uid_t owner;
    bool atSource;  // else at the destination
  } kCases[] = {
      {"root's link to copy from", 0, true},
      {"nobody's link to copy from", kNobody, true},
      {"root's link to copy to", 0, false},
      {"nobody's link to copy to", kNobody, false},
  };
  int round = 0;
  for (const auto& c : kCases) {
    const std::string d = tmp_ / std::to_string(round++);
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    ASSERT_EQ(0, mkdir((d + "/in").c_str(), 0755));
    ASSERT_TRUE(WriteText(d + "/in/target", "root's"));
    ASSERT_TRUE(WriteText(d + "/other", "other"));
    const std::string link = d + "/in/lnk";
    ASSERT_EQ(0, symlink("../in/target", link.c_str()));
    ASSERT_EQ(0, lchown(link.c_str(), c.owner, c.owner));
    const Thrown t = CatchDirExp([&] {
      if (c.atSource) {
        CDir::DuplicateFile(S(link), S(d + "/copy"), false, false);
      } else {
        CDir::DuplicateFile(S(d + "/other"), S(link), true, false);
      }
    });
    EXPECT_TRUE(IsLink(link)) << c.what;
    if (c.owner == kNobody) {
      EXPECT_EQ(15, t.code) << c.what;
      EXPECT_NE(std::string::npos, t.message.find("permission denied")) << c.what << t.message;
      EXPECT_FALSE(Exists(d + "/copy")) << c.what;
      EXPECT_EQ("root's", ReadText(d + "/in/target")) << c.what;
    } else {
      EXPECT_EQ(-1, t.code) << c.what << t.message;
      EXPECT_EQ(c.atSource ? "root's" : "other",
                ReadText(c.atSource ? d + "/copy" : d + "/in/target"))
          << c.what;
    }
  }
}

// Another user's copies, moves and removals where the way may only be
// searched: from below a directory of mode 0711, into and within a sticky
// directory of mode 1733 that no one but root may read, the copy forced to
// the device, as cp, mv and rm work there.
TEST_F(DirFileWalk, AnotherUserWorksBelowDirectoriesItMayOnlySearch) {
  const std::string home = tmp_ / "home";
  const std::string drop = tmp_ / "drop";
  ASSERT_EQ(0, mkdir(home.c_str(), 0711));
  ASSERT_EQ(0, mkdir(drop.c_str(), 0700));
  ASSERT_EQ(0, chmod(drop.c_str(), 01733));
  ASSERT_EQ(0, mkdir((home + "/pub").c_str(), 0755));
  ASSERT_EQ(0, chown((home + "/pub").c_str(), kNobody, kNobody));
  ASSERT_TRUE(WriteText(home + "/pub/f", "nobody's"));
  ASSERT_EQ(0, chown((home + "/pub/f").c_str(), kNobody, kNobody));
  const int status = kelu_test::RunInForkedChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
    return CatchDirExp([&] {
             CDir::DuplicateFile(S(home + "/pub/f"), S(drop + "/copy"), false, true);
             CDir::ForceTransferFile(S(drop + "/copy"), S(drop + "/moved"), false, false, false,
                                     true);
             CDir::TransferFile(S(drop + "/moved"), S(home + "/pub/back"), false, false, true);
             CDir::DuplicateFile(S(home + "/pub/back"), S(drop + "/again"), false, false);
             CDir::ForceRemoveFile(S(drop + "/again"), false);
           }).code == -1
               ? 0
               : 3;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ(std::vector<std::string>{}, EntryNames(drop));
  EXPECT_EQ("nobody's", ReadText(home + "/pub/back"));
  struct stat st;
  ASSERT_EQ(0, stat((home + "/pub/back").c_str(), &st));
  EXPECT_EQ(kNobody, st.st_uid);
}

// The forced removal opens up a directory of the caller's that the caller
// may only search (mode 0100: no read, no write), as rm -f after chmod u+rwx
// does, and puts its mode back.
TEST_F(DirFileWalk, AForcedRemovalOpensUpADirectoryItsOwnerMayOnlySearch) {
  const std::string dir = tmp_ / "shut";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_TRUE(WriteText(dir + "/f", "x"));
  ASSERT_EQ(0, chown((dir + "/f").c_str(), kNobody, kNobody));
  ASSERT_EQ(0, chown(dir.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, chmod(dir.c_str(), 0100));
  const int status = kelu_test::RunInForkedChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
    return CatchDirExp([&] { CDir::ForceRemoveFile(S(dir + "/f"), false); }).code == -1 ? 0 : 3;
  });
  EXPECT_EQ(0, status);
  EXPECT_FALSE(Exists(dir + "/f"));
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_EQ(0100u, st.st_mode & 07777);
}

// The other operations that take a name: a mode read or set, a hard or symbolic
// link or a shortcut script made, a directory or a temporary one made through nobody's link to
// root's directory on the way are refused, and root's directory keeps its
// file as it was (its mode too); a hard link never gives root's file a name
// outside.
TEST_F(DirFileWalk, NobodysLinkOnTheWayNeverLeadsTheOtherOperationsToRootsFiles) {
  const struct {
    const char* what;
    int code;
    std::function<void(const Side&)> call;
  } kCases[] = {
      {"mode read", 4, [](const Side& s) { CDir::GetAttributes(S(s / "u/d/f")); }},
      {"mode set", 5, [](const Side& s) { CDir::SetAttributes(S(s / "u/d/f"), 0666); }},
      {"hard link made in", 24,
       [](const Side& s) { CDir::MakeHardLink(S(s / "u/d/hard"), S(s / "src")); }},
      {"hard link made of", 24,
       [](const Side& s) { CDir::MakeHardLink(S(s / "dst/hard"), S(s / "u/d/f")); }},
      {"symbolic link made in", 23,
       [](const Side& s) {
         CDir::MakeSymbolicLink(S(s / "u/d/lnk"), S("/bin/true"), S(""), S(""), S(""));
       }},
      {"script made in", 23,
       [](const Side& s) {
         CDir::MakeSymbolicLink(S(s / "u/d/run"), S("/bin/true"), S("-x"), S(""), S(""));
       }},
      {"directory made in", 8, [](const Side& s) { CDir::MakeDir(S(s / "u/d/new"), false); }},
      {"temporary directory made in", 8,
       [](const Side& s) {
         CDir dir;
         dir.Open(S(s / "u/d"), false, false);
         dir.GenTempSubDir();
       }},
      {"directories made in", 8, [](const Side& s) { CDir::MakeDir(S(s / "u/d/new/sub"), true); }},
  };
  int round = 0;
  for (const auto& c : kCases) {
    const Side side(tmp_ / std::to_string(round++), "root's");
    ASSERT_TRUE(WriteText(side / "src", "root's source"));
    ASSERT_EQ(0, chmod((side / "victim/f").c_str(), 0600));
    side.SwapDir();
    const Thrown t = CatchDirExp([&] { c.call(side); });
    EXPECT_EQ(c.code, t.code) << c.what << t.message;
    EXPECT_NE(std::string::npos, t.message.find("= " + std::to_string(EACCES) + "\n"))
        << c.what << t.message;
    side.ExpectVictimUntouched(c.what);
    struct stat st;
    ASSERT_EQ(0, stat((side / "victim/f").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << c.what;
    EXPECT_FALSE(Exists(side / "dst/hard")) << c.what;
  }
}

// Another user makes directories, sets modes and makes links below a
// directory of mode 0711 that it may only search, as mkdir, chmod and ln
// work there.
TEST_F(DirFileWalk, AnotherUserMakesAndSetsBelowADirectoryItMayOnlySearch) {
  const std::string home = tmp_ / "home";
  ASSERT_EQ(0, mkdir(home.c_str(), 0711));
  ASSERT_EQ(0, mkdir((home + "/pub").c_str(), 0755));
  ASSERT_EQ(0, chown((home + "/pub").c_str(), kNobody, kNobody));
  const std::string pub = home + "/pub";
  const int status = kelu_test::RunInForkedChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
    return CatchDirExp([&] {
             CDir::MakeDir(S(pub + "/a/b"), true);
             CDir::MakeDir(S(pub + "/c"), false);
             CDir::SetAttributes(S(pub + "/a"), 0700);
             CDir::MakeSymbolicLink(S(pub + "/lnk"), S("a/b"), S(""), S(""), S(""));
             CDir::MakeHardLink(S(pub + "/hard"), S(pub + "/lnk"));
           }).code == -1
               ? 0
               : 3;
  });
  EXPECT_EQ(0, status);
  struct stat st;
  ASSERT_EQ(0, stat((pub + "/a/b").c_str(), &st));
  EXPECT_EQ(kNobody, st.st_uid);
  ASSERT_EQ(0, stat((pub + "/a").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_TRUE(IsLink(pub + "/hard"));
  EXPECT_EQ("a/b", LinkTarget(pub + "/hard"));
}

// Relative names are taken in the working directory itself, held by its
// descriptor: one deeper than a path can spell (past PATH_MAX), where no
// text of it can be walked from the root, takes every operation that takes
// a name: copies, moves and removals, their forced forms, whole-file reads
// and writes, the tree operations and backups.
TEST_F(DirFileWalk, RelativeNamesAreTakenInTheWorkingDirectoryPastPathMax) {
  const std::string part(250, 'd');
  const std::string bak = tmp_ / "bak";
  ASSERT_EQ(0, mkdir(bak.c_str(), 0700));
  const int status = kelu_test::RunInForkedChild([&] {
    if (chdir(tmp_.path().c_str()) != 0) return 2;
    for (int depth = 0; depth < 20; ++depth) {
      if (mkdir(part.c_str(), 0755) != 0 || chdir(part.c_str()) != 0) return 2;
    }
    if (!WriteText("f", "deep") || mkdir("tree", 0755) != 0 || !WriteText("tree/g", "g")) return 2;
    CDir held;
    held.Open(S(bak), false, false);
    const struct {
      const char* what;
      std::function<bool()> step;  // false: not done as asked
    } kSteps[] = {
        {"copy",
         [] {
           CDir::DuplicateFile(S("f"), S("copy"), false, false);
           return true;
         }},
        {"move",
         [] {
           CDir::TransferFile(S("copy"), S("moved"), false, false, true);
           return true;
         }},
        {"forced move",
         [] {
           CDir::ForceTransferFile(S("moved"), S("forced"), false, false, false, true);
           return true;
         }},
        {"write and read",
         [] {
           CDir::WriteFile(S("written"), S("data"), false, false);
           stringEx text;
           CDir::ReadFile(S("written"), text);
           return Str(text) == "data";
         }},
        {"tree copy",
         [] {
           CDir::DuplicateDir(S("tree"), S("tree2"), false, true, true, false);
           return true;
         }},
        {"tree move",
         [] {
           CDir::TransferDir(S("tree2"), S("tree3"), false);
           return true;
         }},
        {"tree removal",
         [] {
           CDir::RemoveDir(S("tree3"), true, true);
           return true;
         }},
        {"backup and restore",
         [&] {
           held.BackupFile(S("forced"), 1, false);
           CDir::WriteFile(S("forced"), S("changed"), false, false);
           return held.RestoreFile(S("forced")) && ReadText("forced") == "deep";
         }},
        {"forced removal",
         [] {
           CDir::ForceRemoveFile(S("written"), false);
           return true;
         }},
        {"removal",
         [] {
           CDir::RemoveFile(S("f"));
           return true;
         }},
    };
    // Every step is tried, each failure told; the code is the first's.
    int code = 0;
    for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0]; ++i) {
      bool done = false;
      try {
        done = kSteps[i].step();
        if (!done) fprintf(stderr, "%s: not done\n", kSteps[i].what);
      } catch (const Kelu::klExp& e) {
        fprintf(stderr, "%s: %s\n", kSteps[i].what, e.message.c_str());
      }
      if (!done && code == 0) code = 10 + static_cast<int>(i);
    }
    const bool done = code == 0 && ReadText("forced") == "deep" && ReadText("tree/g") == "g" &&
                      access("f", F_OK) != 0 && access("copy", F_OK) != 0 &&
                      access("moved", F_OK) != 0 && access("written", F_OK) != 0 &&
                      access("tree2", F_OK) != 0 && access("tree3", F_OK) != 0;
    // The tree is taken down from inside: no path of it reaches its depths.
    for (const char* name :
         {"f", "copy", "moved", "forced", "written", "tree/g", "tree2/g", "tree3/g"}) {
      unlink(name);
    }
    for (const char* name : {"tree", "tree2", "tree3"}) rmdir(name);
    for (int depth = 0; depth < 20; ++depth) {
      if (chdir("..") != 0 || rmdir(part.c_str()) != 0) return 4;
    }
    if (code != 0) return code;
    return done ? 0 : 3;
  });
  EXPECT_EQ(0, status);
}

}  // namespace
