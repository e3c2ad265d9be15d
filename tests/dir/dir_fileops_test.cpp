// File operations: removal, forced removal, moving and copying.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/posix_file.h"
#include "file/sysfile.h"

namespace {

using Kelu::CDir;
using Kelu::CSysFile;
using Kelu::GetDirPosixCalls;
using Kelu::stringEx;
using kelu_test::CatchDirExp;
using kelu_test::CrossDevices;
using kelu_test::Exists;
using kelu_test::IsLink;
using kelu_test::ModeOf;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedCwd;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

using UnlinkFn = int (*)(const char*);
using UnlinkAtFn = int (*)(int, const char*, int);
using RenameFn = int (*)(const char*, const char*);
using Rename2Fn = int (*)(int, const char*, int, const char*, unsigned);
using LinkFn = int (*)(const char*, const char*);

// Each test gets its own temporary directory; SetUp stops the test if that directory could not be
// made.
class DirFileOps : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  // Writes text at tmp/name and returns the full path; a failed write is only an EXPECT, so the
  // test goes on.
  std::string File(const char* name, const std::string& text) {
    const std::string p = tmp_ / name;
    EXPECT_TRUE(WriteText(p, text));
    return p;
  }
  TempDir tmp_;
};

// Counts the calls that move names.
struct MoveCalls {
  // The counts are shared by all wrappers: renames counts rename and renameat2, links counts link
  // and linkat, unlinks counts unlink and unlinkat.
  static int renames;
  static int links;
  static int unlinks;
  // Each wrapper counts its call and then makes the real system call, so the behaviour under test
  // does not change.
  static int Rename(const char* a, const char* b) {
    ++renames;
    return ::rename(a, b);
  }
  static int Rename2(int fa, const char* a, int fb, const char* b, unsigned flags) {
    ++renames;
    return ::renameat2(fa, a, fb, b, flags);
  }
  static int Link(const char* a, const char* b) {
    ++links;
    return ::link(a, b);
  }
  static int LinkAt(int fa, const char* a, int fb, const char* b, int flags) {
    ++links;
    return ::linkat(fa, a, fb, b, flags);
  }
  static int Unlink(const char* p) {
    ++unlinks;
    return ::unlink(p);
  }
  static int UnlinkAt(int fd, const char* name, int flags) {
    ++unlinks;
    return ::unlinkat(fd, name, flags);
  }
};
// The static counters are defined here and start at zero.
int MoveCalls::renames;
int MoveCalls::links;
int MoveCalls::unlinks;

// While an instance lives, its ScopedSeam members route the six name-moving calls in
// GetDirPosixCalls through the counting wrappers of MoveCalls.
class CountMoves {
 public:
  CountMoves()
      : rename_(GetDirPosixCalls().rename, MoveCalls::Rename),
        rename2_(GetDirPosixCalls().renameat2, MoveCalls::Rename2),
        link_(GetDirPosixCalls().link, MoveCalls::Link),
        linkat_(GetDirPosixCalls().linkat, MoveCalls::LinkAt),
        unlink_(GetDirPosixCalls().unlink, MoveCalls::Unlink),
        unlinkat_(GetDirPosixCalls().unlinkat, MoveCalls::UnlinkAt) {
    // The counters are static and shared, so each new CountMoves resets them and counts only its
    // own span.
    MoveCalls::renames = MoveCalls::links = MoveCalls::unlinks = 0;
  }

 private:
  ScopedSeam<RenameFn> rename_;
  ScopedSeam<Rename2Fn> rename2_;
  ScopedSeam<LinkFn> link_;
  ScopedSeam<int (*)(int, const char*, int, const char*, int)> linkat_;
  ScopedSeam<UnlinkFn> unlink_;
  ScopedSeam<UnlinkAtFn> unlinkat_;
};

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

TEST_F(DirFileOps, RemovingLeavesMissingPathsAndDirectoriesAlone) {
  const std::string f = File("f", "x");
  ASSERT_EQ(0, mkdir((tmp_ / "d").c_str(), 0755));
  // A missing name and a directory are both left without an error, and the directory stays.
  CDir::RemoveFile(S(tmp_ / "none"));
  CDir::RemoveFile(S(tmp_ / "d"));
  EXPECT_TRUE(Exists(tmp_ / "d"));
  // This call passes the name as a const char*.
  CDir::RemoveFile(S(tmp_ / "f").c_str());
  EXPECT_FALSE(Exists(f));
  // The instance form resolves the name against the held directory.
  File("g", "y");
  CDir dir;
  dir.Open(S(tmp_.path()), false, false);
  dir.RemoveFileHere("g");
  EXPECT_FALSE(Exists(tmp_ / "g"));
}

TEST_F(DirFileOps, AFailedUnlinkThrows14WithItsPhrase) {
  const std::string f = File("f", "x");
  struct Case {
    int err;
    const char* phrase;
  } const kCases[] = {
      {EACCES, "permission denied"},
      {ETXTBSY, "file is in use"},
      {ELOOP, "a loop exists in symbolic links "},
      {EIO, "unexpect system error: Input/output error"},
  };
  // The seam lambda captures nothing, so it can become a plain function pointer; the errno to
  // inject therefore goes through this static.
  static int injected;
  for (const Case& c : kCases) {
    injected = c.err;
    // The failing seam lasts only for one loop pass, so each case sees only its own errno.
    ScopedSeam<UnlinkAtFn> fail(GetDirPosixCalls().unlinkat, [](int, const char*, int) {
      errno = injected;
      return -1;
    });
    const Thrown t = CatchDirExp([&] { CDir::RemoveFile(S(f)); });
    // Every unlink failure is code 14, and its message ends with the phrase for that errno.
    EXPECT_EQ(14, t.code);
    EXPECT_EQ("CDir::RemoveFile - failed remove file\n  file       = " + f +
                  "\n  error code = " + std::to_string(c.err) + "\n  error desc = " + c.phrase,
              t.message);
  }
  // A file that vanished before the unlink is no error.
  ScopedSeam<UnlinkAtFn> gone(GetDirPosixCalls().unlinkat, [](int, const char*, int) {
    errno = ENOENT;
    return -1;
  });
  CDir::RemoveFile(S(f));
}

// Fails the first unlink with EACCES and records the parent's mode at the
// second.
struct RetryProbe {
  // parent is the directory whose mode is sampled; calls counts unlink attempts; modeAtRetry holds
  // the mode seen at the second attempt.
  static std::string parent;
  static int calls;
  static int modeAtRetry;
  static int Unlink(int fd, const char* name, int flags) {
    // Only the first call fails, with EACCES, so the second call shows how the forced removal
    // changed the parent before retrying.
    if (calls++ == 0) {
      errno = EACCES;
      return -1;
    }
    modeAtRetry = ModeOf(parent);
    return ::unlinkat(fd, name, flags);
  }
  // This variant fails every attempt but still records the parent's mode, so a test can check the
  // mode was restored after a retry that also failed.
  static int AlwaysFail(int, const char*, int) {
    ++calls;
    modeAtRetry = ModeOf(parent);
    errno = EACCES;
    return -1;
  }
};
std::string RetryProbe::parent;
int RetryProbe::calls;
int RetryProbe::modeAtRetry;

TEST_F(DirFileOps, ForcedRemovalWidensOnlyTheOwnersAccessAndRestoresIt) {
  ASSERT_EQ(0, mkdir((tmp_ / "d").c_str(), 0755));
  const std::string f = tmp_ / "d/f";
  ASSERT_TRUE(WriteText(f, "x"));
  // The parent is made 0555, with no write bit for anyone; the forced retry must add only the
  // owner's write bit.
  ASSERT_EQ(0, chmod((tmp_ / "d").c_str(), 0555));
  RetryProbe::parent = tmp_ / "d";
  RetryProbe::calls = 0;
  {
    ScopedSeam<UnlinkAtFn> probe(GetDirPosixCalls().unlinkat, RetryProbe::Unlink);
    CDir::ForceRemoveFile(S(f), false);
  }
  EXPECT_EQ(2, RetryProbe::calls);
  // 0555 with the owner's write bit (0200) added gives 0755; group and others are left as they
  // were.
  EXPECT_EQ(0755, RetryProbe::modeAtRetry);
  // After the removal the parent is back at its mode from before, 0555.
  EXPECT_EQ(0555, ModeOf(tmp_ / "d"));
  EXPECT_FALSE(Exists(f));

  // A retry that fails too restores the mode and reports the failure.
  ASSERT_TRUE(WriteText(tmp_ / "d/g", "x"));
  RetryProbe::calls = 0;
  ScopedSeam<UnlinkAtFn> fail(GetDirPosixCalls().unlinkat, RetryProbe::AlwaysFail);
  // Both attempts fail, so the error is code 14, and the mode is still put back to 0555.
  const Thrown t = CatchDirExp([&] { CDir::ForceRemoveFile(S(tmp_ / "d/g"), false); });
  EXPECT_EQ(14, t.code);
  EXPECT_EQ(2, RetryProbe::calls);
  EXPECT_EQ(0555, ModeOf(tmp_ / "d"));
  // A code of -1 means nothing was thrown: with the flag true, the same failure is swallowed, and
  // g stays.
  EXPECT_EQ(-1, CatchDirExp([&] { CDir::ForceRemoveFile(S(tmp_ / "d/g"), true); }).code);
  EXPECT_TRUE(Exists(tmp_ / "d/g"));
  // The owner gets write access back, so the entries of d can be removed afterwards.
  ASSERT_EQ(0, chmod((tmp_ / "d").c_str(), 0755));
}

TEST_F(DirFileOps, ForcedRemovalWithoutParentOrPathEndsAsTheFlagSays) {
  // With a missing parent and the flag false, the call throws nothing.
  CDir::ForceRemoveFile(S(tmp_ / "none/f"), false);
  // An empty name fails in ConvToFullPath with code 2, unless the flag is true.
  const Thrown t = CatchDirExp([] { CDir::ForceRemoveFile(stringEx(), false); });
  EXPECT_EQ(2, t.code);
  EXPECT_EQ("CDir::ConvToFullPath - nothing to convert", t.message);
  CDir::ForceRemoveFile(stringEx(), true);
  // Relative paths are taken below the working directory.
  File("rel", "x");
  ScopedCwd cwd(tmp_.path());
  CDir::ForceRemoveFile("rel", false);
  EXPECT_FALSE(Exists(tmp_ / "rel"));
}

// A file opened without sharing is closed first; its descriptor then reads -1 and the file is
// gone.
TEST_F(DirFileOps, ForcedRemovalOfAnOpenFileClosesItFirst) {
  const std::string f = File("f", "x");
  CSysFile file;
  file.Open(S(f), Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_NONE, 0666, 0);
  CDir::ForceRemoveFile(file, false);
  EXPECT_EQ(-1, file.GetDescriptor());
  EXPECT_FALSE(Exists(f));
  CDir::ForceRemoveFile(file, false);  // not open: nothing
}

// ---------------------------------------------------------------------------
// Moving
// ---------------------------------------------------------------------------

TEST_F(DirFileOps, TheWipersRenameReplacesThePlaceholderWithOneRename) {
  // The destination already exists as an empty placeholder; with overwrite set it must be replaced
  // by exactly one rename, with no link and no unlink, so the name never stands empty and no
  // second copy appears.
  const std::string src = File("victim", "secret");
  const std::string dst = File("kl1.tmp", "");
  CDir dir;
  dir.Open(S(tmp_.path()), false, false);
  CountMoves count;
  dir.TransferFileHere("victim", "kl1.tmp", true, false, false);
  EXPECT_EQ(1, MoveCalls::renames);
  EXPECT_EQ(0, MoveCalls::links);
  EXPECT_EQ(0, MoveCalls::unlinks);
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ("secret", ReadText(dst));
  // Onto a new name: one rename as well.
  CDir::TransferFile(S(dst), S(tmp_ / "new"), false, false, false);
  EXPECT_EQ(2, MoveCalls::renames);
  EXPECT_EQ("secret", ReadText(tmp_ / "new"));
}

// Without overwrite an existing destination gives code 16, and both files keep their text.
TEST_F(DirFileOps, AnExistingDestinationWithoutOverwriteStopsTheMove) {
  const std::string src = File("a", "A");
  const std::string dst = File("b", "B");
  const Thrown t = CatchDirExp([&] { CDir::TransferFile(S(src), S(dst), false, false, true); });
  EXPECT_EQ(16, t.code);
  EXPECT_EQ("CDir::TransferFile - error move file, dest already exists\n  source file       = " +
                src + "\n  destination file  = " + dst,
            t.message);
  EXPECT_EQ("A", ReadText(src));
  EXPECT_EQ("B", ReadText(dst));
}

// A link at the destination name is replaced itself by a move with
// overwrite, whatever it leads to, as mv -T -f replaces it: what it leads to
// is never written or entered. Without overwrite the link holds the name.
TEST_F(DirFileOps, AMoveWithOverwriteReplacesALinkAtTheDestination) {
  ASSERT_EQ(0, mkdir((tmp_ / "dir").c_str(), 0755));
  const struct {
    const char* what;
    const char* target;
    bool overwrite;
  } kCases[] = {
      {"a dangling link", "nowhere", true},
      {"a link to a directory", "dir", true},
      {"a dangling link, no overwrite", "nowhere", false},
      {"a link to a directory, no overwrite", "dir", false},
  };
  for (const auto& c : kCases) {
    const std::string src = File("src", "moved");
    const std::string dst = tmp_ / "dst";
    // The previous pass leaves a file or a link at dst; it is removed so a new link can be made.
    unlink(dst.c_str());
    ASSERT_EQ(0, symlink(c.target, dst.c_str()));
    const Thrown t =
        CatchDirExp([&] { CDir::TransferFile(S(src), S(dst), c.overwrite, false, true); });
    if (c.overwrite) {
      EXPECT_EQ(-1, t.code) << c.what << ": " << t.message;
      EXPECT_FALSE(IsLink(dst)) << c.what;
      EXPECT_EQ("moved", ReadText(dst)) << c.what;
      EXPECT_FALSE(Exists(src)) << c.what;
    } else {
      EXPECT_EQ(16, t.code) << c.what;
      EXPECT_TRUE(IsLink(dst)) << c.what;
      EXPECT_EQ("moved", ReadText(src)) << c.what;
    }
    // Nothing may appear at the dangling target, and dir must stay empty: neither a replaced link
    // nor a refused move may have entered its target.
    EXPECT_FALSE(Exists(tmp_ / "nowhere")) << c.what;
    EXPECT_EQ(std::vector<std::string>{}, kelu_test::EntryNames(tmp_ / "dir")) << c.what;
  }
}

TEST_F(DirFileOps, MovingOntoItselfRemovesNothing) {
  const std::string a = File("a", "A");
  ASSERT_EQ(0, link(a.c_str(), (tmp_ / "hard").c_str()));
  ASSERT_EQ(0, symlink("a", (tmp_ / "soft").c_str()));
  ASSERT_EQ(0, mkdir((tmp_ / "x").c_str(), 0755));
  ScopedCwd cwd(tmp_.path());
  // Five spellings of the same file: its full path, a relative name under the working directory, a
  // path through x/.., a hard link sharing its inode, and a symbolic link to it.
  const std::string kSpellings[] = {a, "./a", tmp_ / "x/../a", tmp_ / "hard", "soft"};
  for (const std::string& dst : kSpellings) {
    // Even with overwrite, a move onto the same file is refused with 16; a forced move also gives
    // 16, and a copy gives 15.
    Thrown t = CatchDirExp([&] { CDir::TransferFile(S(a), S(dst), true, false, true); });
    EXPECT_EQ(16, t.code) << dst;
    EXPECT_NE(std::string::npos, t.message.find("dest already exists")) << t.message;
    t = CatchDirExp([&] { CDir::ForceTransferFile(S(a), S(dst), false, true, false, true); });
    EXPECT_EQ(16, t.code) << dst;
    t = CatchDirExp([&] { CDir::DuplicateFile(S(a), S(dst), true, false); });
    EXPECT_EQ(15, t.code) << dst;
    EXPECT_NE(std::string::npos, t.message.find("error copy file, dest already exists"));
    EXPECT_EQ("A", ReadText(a)) << dst;
  }
  EXPECT_EQ("A", ReadText(tmp_ / "hard"));
  EXPECT_TRUE(IsLink(tmp_ / "soft"));
}

TEST_F(DirFileOps, FailedLinksReportTheirPhrase) {
  const std::string src = File("a", "A");
  ASSERT_EQ(0, mkdir((tmp_ / "d").c_str(), 0755));
  // Onto a directory: the destination exists.
  Thrown t = CatchDirExp([&] { CDir::TransferFile(S(src), S(tmp_ / "d"), true, false, true); });
  EXPECT_EQ(16, t.code);
  EXPECT_EQ("CDir::TransferFile - error link file to the target path\n  from                = " +
                src + "\n  to                  = " + tmp_ / "d" +
                "\n  error code          = " + std::to_string(EEXIST) +
                "\n  allow copy & delete = true\n  error description   = the target has been exist",
            t.message);
  // A missing source: the existing destination is kept.
  const std::string dst = File("b", "B");
  // A missing source is reported as such, and the existing destination keeps its text.
  t = CatchDirExp([&] { CDir::TransferFile(S(tmp_ / "none"), S(dst), true, false, true); });
  EXPECT_EQ(16, t.code);
  EXPECT_NE(std::string::npos, t.message.find("error description   = source file does not exist"))
      << t.message;
  EXPECT_EQ("B", ReadText(dst));
  // A directory is never moved as a file.
  t = CatchDirExp([&] { CDir::TransferFile(S(tmp_ / "d"), S(tmp_ / "e"), false, false, true); });
  EXPECT_EQ(16, t.code);
  EXPECT_NE(std::string::npos, t.message.find("= permission denied")) << t.message;
  EXPECT_TRUE(Exists(tmp_ / "d"));
}

TEST_F(DirFileOps, AcrossFileSystemsTheMoveCopiesOnlyWhenAllowed) {
  const std::string src = File("a", "A");
  const std::string dst = File("b", "B");
  // CrossDevices makes the move see the source and destination as being on different file systems
  // (EXDEV).
  CrossDevices cross;
  // With copy and delete not allowed (fifth argument false), the move stops with 16 and both files
  // keep their text.
  Thrown t = CatchDirExp([&] { CDir::TransferFile(S(src), S(dst), true, false, false); });
  EXPECT_EQ(16, t.code);
  EXPECT_EQ("CDir::TransferFile - error link file to the target path\n  from                = " +
                src + "\n  to                  = " + dst +
                "\n  error code          = " + std::to_string(EXDEV) +
                "\n  allow copy & delete = false\n  error description   = the source and "
                "destination are on different file systems",
            t.message);
  EXPECT_EQ("A", ReadText(src));
  EXPECT_EQ("B", ReadText(dst));

  // Once copy and delete is allowed, the move copies, removes the source and replaces the
  // destination.
  CDir::TransferFile(S(src), S(dst), true, false, true);
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ("A", ReadText(dst));

  // A failed copy is wrapped.
  t = CatchDirExp([&] { CDir::TransferFile(S(tmp_ / "none"), S(tmp_ / "c"), false, false, true); });
  EXPECT_EQ(16, t.code);
  // The copy's own error appears after the move's first line, joined by "@ ".
  EXPECT_EQ(0u, t.message.find("CDir::TransferFile - error copy file to the target\n@ "
                               "CDir::DuplicateFile - error copy file\n"))
      << t.message;

  // So is a source that became a FIFO (without a writer) as it was opened:
  // at once, without waiting for a writer.
  const std::string swapped = kelu_test::FifoAtOpen::Path() = File("f", "F");
  const int status = kelu_test::RunInForkedChild(
      [&] {
        // The openat seam exchanges the file for a FIFO with no writer as it is opened; this runs
        // in a child process, whose result is the code thrown.
        ScopedSeam<int (*)(int, const char*, int, mode_t)> swap(GetDirPosixCalls().openat,
                                                                kelu_test::FifoAtOpen::OpenAt);
        return CatchDirExp([&] {
                 CDir::TransferFile(S(swapped), S(tmp_ / "g"), false, false, true);
               }).code;
      },
      20);
  // The move must end with 16 at once, and no destination g may be left.
  EXPECT_EQ(16, status);
  EXPECT_FALSE(Exists(tmp_ / "g"));
}

// A file system that cannot rename without replacing (FUSE file systems
// answer EINVAL, EOPNOTSUPP or ENOSYS) gets a plain rename to the name a
// status call has just shown free, never a link (exFAT has none); a name
// another process makes before that call is left alone and the move refused.
TEST_F(DirFileOps, WithoutRenamingInPlaceTheMoveRenamesToANameShownFree) {
  // The lambda captures nothing, so the errno to refuse with and the name to plant are statics. A
  // call with flags 0 is a plain rename and goes through; any other flags are refused with
  // refusal, after writing planted if it is set.
  static int refusal;
  static std::string planted;  // made by another process as the rename is refused
  const CountMoves count;
  ScopedSeam<Rename2Fn> r2(GetDirPosixCalls().renameat2,
                           [](int fa, const char* a, int fb, const char* b, unsigned flags) {
                             if (flags == 0) return ::renameat2(fa, a, fb, b, 0);
                             if (!planted.empty() && !WriteText(planted, "theirs")) abort();
                             errno = refusal;
                             return -1;
                           });
  planted.clear();
  // For each of the three refusals, the move must still succeed through a plain rename to the free
  // name.
  for (const int e : {EINVAL, EOPNOTSUPP, ENOSYS}) {
    refusal = e;
    const std::string src = File("a", "A");
    CDir::TransferFile(S(src), S(tmp_ / "b"), false, false, false);
    EXPECT_FALSE(Exists(src)) << strerror(e);
    EXPECT_EQ("A", ReadText(tmp_ / "b")) << strerror(e);
    ASSERT_EQ(0, unlink((tmp_ / "b").c_str()));
  }
  // No link may be used on the way.
  EXPECT_EQ(0, MoveCalls::links);
  // Now another writer makes d as the rename is refused; the status check then finds d taken, so
  // the move is refused with 16 and neither c nor their d is touched.
  planted = tmp_ / "d";
  const std::string c = File("c", "C");
  const Thrown t =
      CatchDirExp([&] { CDir::TransferFile(S(c), S(tmp_ / "d"), false, false, false); });
  planted.clear();
  EXPECT_EQ(16, t.code);
  EXPECT_NE(std::string::npos, t.message.find("the target has been exist")) << t.message;
  EXPECT_EQ("C", ReadText(c));
  EXPECT_EQ("theirs", ReadText(tmp_ / "d"));
}

TEST_F(DirFileOps, ForcedMoveRetriesWithTheSourcesParentOpened) {
  ASSERT_EQ(0, mkdir((tmp_ / "d").c_str(), 0755));
  const std::string src = tmp_ / "d/a";
  ASSERT_TRUE(WriteText(src, "A"));
  const std::string dst = File("b", "B");
  // 0500 gives the owner no write bit; at the retry the parent must show 0700, which is 0500 with
  // 0200 added.
  ASSERT_EQ(0, chmod((tmp_ / "d").c_str(), 0500));
  RetryProbe::parent = tmp_ / "d";
  RetryProbe::calls = 0;
  // The first move fails; the retry (onto the name freed meanwhile) records
  // the parent's mode.
  ScopedSeam<Rename2Fn> retry(GetDirPosixCalls().renameat2,
                              [](int fa, const char* a, int fb, const char* b, unsigned f) {
                                if (RetryProbe::calls++ == 0) {
                                  errno = EACCES;
                                  return -1;
                                }
                                RetryProbe::modeAtRetry = ModeOf(RetryProbe::parent);
                                return ::renameat2(fa, a, fb, b, f);
                              });
  CDir::ForceTransferFile(S(src), S(dst), false, true, false, false);
  EXPECT_EQ(2, RetryProbe::calls);
  EXPECT_EQ(0700, RetryProbe::modeAtRetry);
  EXPECT_EQ(0500, ModeOf(tmp_ / "d"));
  EXPECT_EQ("A", ReadText(dst));
  EXPECT_FALSE(Exists(src));
  // A missing source is no error.
  CDir::ForceTransferFile(S(src), S(dst), false, true, false, false);
  ASSERT_EQ(0, chmod((tmp_ / "d").c_str(), 0755));
}

// A forced move whose retry fails too leaves the destination as it was (the
// move replaces it only as the source takes its place), the source whole and
// nothing else beside them: the source's directory refuses the rename both
// times, or across file systems the copy does not fit (writes stop at
// 100,000 bytes of a file, as on a full disk).
TEST_F(DirFileOps, AForcedMoveThatFailsKeepsTheDestination) {
  const struct {
    const char* what;
    bool crossing;
    rlim_t fileBytes;
  } kCases[] = {
      {"the source's directory refuses the rename", false, RLIM_INFINITY},
      {"across file systems the copy does not fit", true, 100000},
  };
  ASSERT_EQ(0, mkdir((tmp_ / "d").c_str(), 0755));
  const std::string src = tmp_ / "d/a";
  const std::string dst = tmp_ / "b";
  // 300,000 bytes is three times the 100,000-byte limit of the crossing case, so its copy cannot
  // complete.
  const std::string content(300000, 's');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteText(src, content));
    ASSERT_TRUE(WriteText(dst, "old destination"));
    const int status = kelu_test::RunWithFileSizeLimit(c.fileBytes, [&] {
      // Each case installs only what it needs: the simulated crossing for one case, the refusing
      // renameat2 for the other; the unique_ptr holds nullptr where nothing is needed.
      std::unique_ptr<CrossDevices> crossing(c.crossing ? new CrossDevices : nullptr);
      const Rename2Fn refuse = [](int, const char*, int, const char*, unsigned) {
        errno = EACCES;
        return -1;
      };
      std::unique_ptr<ScopedSeam<Rename2Fn>> refused(
          c.crossing ? nullptr : new ScopedSeam<Rename2Fn>(GetDirPosixCalls().renameat2, refuse));
      const Thrown t =
          CatchDirExp([&] { CDir::ForceTransferFile(S(src), S(dst), false, true, false, true); });
      // A run that throws nothing reports 1, which cannot be confused with the expected 16.
      return t.code == -1 ? 1 : t.code;
    });
    EXPECT_EQ(16, status);
    EXPECT_EQ("old destination", ReadText(dst));
    EXPECT_TRUE(ReadText(src) == content) << ReadText(src).size() << " bytes";
    // Only b and d may be in the root, and only a in d: no partial copy or temporary name may be
    // left.
    EXPECT_EQ(std::vector<std::string>({"b", "d"}), kelu_test::EntryNames(tmp_.path()));
    EXPECT_EQ(std::vector<std::string>({"a"}), kelu_test::EntryNames(tmp_ / "d"));
  }
}

// ---------------------------------------------------------------------------
// Copying
// ---------------------------------------------------------------------------

TEST_F(DirFileOps, ACopyEndsByteIdenticalAlsoOverALongerFile) {
  std::string big(600000, '\0');
  // The pattern varies byte to byte: at i = 251 it is 251 * 7 + 1 = 1758, stored as 222 after
  // truncation to char.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  const std::string src = File("src", big);
  // The destination is 100,000 bytes longer than the source, so an overwriting copy must also cut
  // off the old tail.
  const std::string dst = File("dst", std::string(700000, 'z'));
  CDir::DuplicateFile(S(src), S(dst), true, true);
  EXPECT_EQ(big, ReadText(dst));
  EXPECT_EQ(big, ReadText(src));
  CDir dir;
  dir.Open(S(tmp_.path()), false, false);
  dir.DuplicateFileHere("src", "copy", false, false);
  EXPECT_EQ(big, ReadText(tmp_ / "copy"));
}

TEST_F(DirFileOps, ANewCopyIsNeverOpenToMoreThanItsSource) {
  // A copy of a private file must not be readable by others: a new copy takes
  // the source's permission bits (under the umask), an existing destination
  // keeps its own, and a move across file systems keeps the source's whole
  // (as a rename would; the owner and group are the caller's here).
  struct Case {
    mode_t source;
    mode_t copy;
  };
  const Case kCases[] = {{0600, 0600}, {0640, 0640}, {0644, 0644}, {0400, 0400},
                         {0666, 0644}, {04755, 0755}, {0700, 0700}};
  // With umask 022 a new copy gets the source bits minus group and other write: 0666 becomes 0644,
  // and 04755 becomes 0755, losing its set-user-ID bit as the table expects.
  const mode_t savedMask = umask(022);
  for (const Case& c : kCases) {
    const std::string src = File("src", "S");
    ASSERT_EQ(0, chmod(src.c_str(), c.source));
    CDir::DuplicateFile(S(src), S(tmp_ / "copy"), false, false);
    EXPECT_EQ(c.copy, ModeOf(tmp_ / "copy")) << std::oct << c.source;
    EXPECT_EQ("S", ReadText(tmp_ / "copy"));
    ASSERT_EQ(0, unlink((tmp_ / "copy").c_str()));
    {
      CrossDevices cross;
      CDir::TransferFile(S(src), S(tmp_ / "moved"), false, false, true);
    }
    // A move across file systems must keep every mode bit of the source, 04755 included.
    EXPECT_EQ(c.source, ModeOf(tmp_ / "moved")) << std::oct << c.source;
    ASSERT_EQ(0, unlink((tmp_ / "moved").c_str()));
  }
  const std::string src = File("src", "S");
  ASSERT_EQ(0, chmod(src.c_str(), 0600));
  const std::string dst = File("dst", "D");
  ASSERT_EQ(0, chmod(dst.c_str(), 0640));
  // An existing destination keeps its own 0640, even though the source is 0600.
  CDir::DuplicateFile(S(src), S(dst), true, false);
  EXPECT_EQ(0640, ModeOf(dst));
  EXPECT_EQ("S", ReadText(dst));
  umask(savedMask);
}

// A source that is no regular file (a FIFO without a writer, a socket, a
// device) is refused with code 15 at once: nothing waits for it, and no
// destination is made.
TEST_F(DirFileOps, ACopyOfAFifoSocketOrDeviceIsRefusedAtOnce) {
  ASSERT_EQ(0, mkfifo((tmp_ / "fifo").c_str(), 0600));
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_LE(0, sock);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string sockPath = tmp_ / "sock";
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  // The path is copied with its terminating NUL; the size check before this makes sure it fits in
  // sun_path.
  memcpy(address.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(0, bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
  for (const std::string& src : {tmp_ / "fifo", sockPath, std::string("/dev/null")}) {
    // Each copy runs in a child process; its result is the code thrown, which must be 15, and no
    // copy may be left.
    const int status = kelu_test::RunInForkedChild(
        [&] {
          return CatchDirExp([&] { CDir::DuplicateFile(S(src), S(tmp_ / "copy"), false, false); })
              .code;
        },
        20);
    EXPECT_EQ(15, status) << src;
    EXPECT_FALSE(Exists(tmp_ / "copy")) << src;
  }
  close(sock);
}

TEST_F(DirFileOps, CopyFailuresThrow15) {
  const std::string src = File("a", "A");
  const std::string dst = File("b", "B");
  Thrown t = CatchDirExp([&] { CDir::DuplicateFile(S(src), S(dst), false, false); });
  EXPECT_EQ(15, t.code);
  EXPECT_EQ("CDir::DuplicateFile - error copy file, dest already exists\n  source file       = " +
                src + "\n  destination file  = " + dst,
            t.message);
  EXPECT_EQ("B", ReadText(dst));
  // A missing source fails when it is opened; the open error is chained after the copy error, and
  // the destination is kept.
  t = CatchDirExp([&] { CDir::DuplicateFile(S(tmp_ / "none"), S(dst), true, false); });
  EXPECT_EQ(15, t.code);
  EXPECT_EQ(0u, t.message.find("CDir::DuplicateFile - error copy file\n  source file       = " +
                               tmp_ / "none" + "\n  destination file  = " + dst +
                               "\n@ PosixOpenFile - failed open specified file\n"))
      << t.message;
  EXPECT_EQ("B", ReadText(dst));
}

TEST_F(DirFileOps, ACopyCompletesShortWrites) {
  const std::string src = File("a", std::string(100000, 'q'));
  ScopedSeam<ssize_t (*)(int, const void*, size_t)> shortWrites(
      Kelu::GetFilePosixCalls().write,
      [](int fd, const void* p, size_t n) { return ::write(fd, p, n < 1000 ? n : 1000); });
  CDir::DuplicateFile(S(src), S(tmp_ / "b"), false, false);
  EXPECT_EQ(std::string(100000, 'q'), ReadText(tmp_ / "b"));
}

TEST_F(DirFileOps, ACopyIntoAFileThatTakesNothingFails) {
  const std::string src = File("a", "content");
  ScopedSeam<ssize_t (*)(int, const void*, size_t)> full(
      Kelu::GetFilePosixCalls().write, [](int, const void*, size_t) -> ssize_t { return 0; });
  const Thrown t = CatchDirExp([&] { CDir::DuplicateFile(S(src), S(tmp_ / "b"), false, false); });
  EXPECT_EQ(15, t.code);
  EXPECT_NE(std::string::npos, t.message.find("\n@ CSysFile::Write - failed writing file\n"))
      << t.message;
  EXPECT_NE(std::string::npos, t.message.find("error desc = the file takes no more bytes"));
}

TEST_F(DirFileOps, InstanceFormsOfTheAttributes) {
  File("f", "x");
  CDir dir;
  dir.Open(S(tmp_.path()), false, false);
  dir.SetAttributesHere("f", 0640);
  EXPECT_EQ(0640, ModeOf(tmp_ / "f"));
  // GetAttributesHere returns the file-type bits together with the permission bits.
  EXPECT_EQ(S_IFREG | 0640, dir.GetAttributesHere("f"));
}

// A name holding a backslash, as archives made on another system leave, beside
// a directory and file that the backslash would name as a separator; the same
// for a directory, c\d/ beside c/d/, each holding a file e.
class BackslashNames : public DirFileOps {
 protected:
  void SetUp() override {
    DirFileOps::SetUp();
    // c\d is a single directory name next to c/d, and a\b.log is a single file name next to
    // a/b.log.
    for (const char* d : {"a", "c", "c/d", "c\\d"}) ASSERT_EQ(0, mkdir((tmp_ / d).c_str(), 0755));
    File("a/b.log", "slash");
    File("a\\b.log", "backslash");
    File("c/d/e", "in c/d");
    File("c\\d/e", "in c\\d");
    held_.Open(S(tmp_.path()), false, false);
    std::vector<stringEx> listed;
    stringEx pattern("*.log");
    // The listing must yield exactly one name, the backslash file at the top level, and that is
    // the name the tests hand back.
    held_.GetAllFiles(listed, pattern, false, true, false);
    ASSERT_EQ(1u, listed.size());
    listed_ = listed[0];
    ASSERT_EQ(tmp_ / "a\\b.log", std::string(listed_.c_str()));
  }
  CDir held_;
  stringEx listed_;
};

TEST_F(BackslashNames, AListedNameHandedBackNamesTheListedFile) {
  // Each operation gets the listed name (or the name relative to the held
  // directory); what the listed file, its twin a/b.log and "moved" hold after
  // it ("" for gone).
  const stringEx moved = S(tmp_ / "moved");
  struct Case {
    const char* what;
    std::function<void()> op;
    const char* listedAfter;
    const char* movedAfter;
  } const kCases[] = {
      {"RemoveFile", [&] { CDir::RemoveFile(listed_); }, "", ""},
      {"RemoveFileHere", [&] { held_.RemoveFileHere(listed_); }, "", ""},
      {"RemoveFileHere relative", [&] { held_.RemoveFileHere("a\\b.log"); }, "", ""},
      {"ForceRemoveFile", [&] { CDir::ForceRemoveFile(listed_, false); }, "", ""},
      {"TransferFile", [&] { CDir::TransferFile(listed_, moved, false, false, false); }, "",
       "backslash"},
      {"TransferFileHere relative",
       [&] { held_.TransferFileHere("a\\b.log", "moved", false, false, false); }, "", "backslash"},
      {"ForceTransferFile",
       [&] { CDir::ForceTransferFile(listed_, moved, false, false, false, false); }, "",
       "backslash"},
      {"DuplicateFile", [&] { CDir::DuplicateFile(listed_, moved, false, false); }, "backslash",
       "backslash"},
      {"MakeHardLink", [&] { CDir::MakeHardLink(moved, listed_); }, "backslash", "backslash"},
      {"TransferFile onto it",
       [&] {
         File("moved", "new");
         CDir::TransferFile(moved, listed_, true, false, false);
       },
       "new", ""},
      {"ReadFile then WriteFile",
       [&] {
         stringEx text;
         CDir::ReadFile(listed_, text);
         CDir::WriteFile(listed_, text + "+", false, false);
       },
       "backslash+", ""},
  };
  for (const Case& c : kCases) {
    // Each case starts from the same state: both files rewritten and moved removed.
    WriteText(tmp_ / "a\\b.log", "backslash");
    WriteText(tmp_ / "a/b.log", "slash");
    ::unlink((tmp_ / "moved").c_str());
    c.op();
    // An empty string stands for a file that is gone.
    EXPECT_EQ(c.listedAfter, Exists(tmp_ / "a\\b.log") ? ReadText(tmp_ / "a\\b.log") : "")
        << c.what;
    // The twin a/b.log must come through every operation unchanged.
    EXPECT_EQ("slash", ReadText(tmp_ / "a/b.log")) << c.what;
    EXPECT_EQ(c.movedAfter, Exists(tmp_ / "moved") ? ReadText(tmp_ / "moved") : "") << c.what;
  }

  // The attributes and the existence tests too.
  ASSERT_EQ(0, chmod((tmp_ / "a/b.log").c_str(), 0644));
  // The second call sets the last mode, so the listed file ends at 0640 while its twin keeps 0644.
  CDir::SetAttributes(listed_, 0600);
  held_.SetAttributesHere("a\\b.log", 0640);
  EXPECT_EQ(0640, ModeOf(tmp_ / "a\\b.log"));
  EXPECT_EQ(0644, ModeOf(tmp_ / "a/b.log"));
  EXPECT_EQ(S_IFREG | 0640, CDir::GetAttributes(listed_));
  // The twin is removed, so the existence checks can pass only by finding the backslash file
  // itself.
  ASSERT_EQ(0, unlink((tmp_ / "a/b.log").c_str()));
  EXPECT_TRUE(CDir::IsFileExist(listed_));
  EXPECT_TRUE(held_.IsSubFileExist("a\\b.log"));
}

// The names of a tree made from a listing are new names: each is made as
// listed, never split at its backslash, also where its files go.
TEST_F(BackslashNames, ATreeCopiedOrMovedKeepsEachNameAsListed) {
  const auto expectTree = [](const std::string& root, const char* what) {
    // The root must hold a\b.log and c\d as single entries beside a and c, each with its own
    // content.
    EXPECT_EQ(std::vector<std::string>({"a", "a\\b.log", "c", "c\\d"}),
              kelu_test::EntryNames(root))
        << what;
    EXPECT_EQ("backslash", ReadText(root + "/a\\b.log")) << what;
    EXPECT_EQ("slash", ReadText(root + "/a/b.log")) << what;
    EXPECT_EQ(std::vector<std::string>({"e"}), kelu_test::EntryNames(root + "/c\\d")) << what;
    EXPECT_EQ("in c\\d", ReadText(root + "/c\\d/e")) << what;
    EXPECT_EQ(std::vector<std::string>({"d"}), kelu_test::EntryNames(root + "/c")) << what;
    EXPECT_EQ("in c/d", ReadText(root + "/c/d/e")) << what;
  };
  TempDir other;
  std::string from = other / "copy";
  CDir::DuplicateDir(S(tmp_.path()), S(from), false, true, true, false);
  expectTree(from, "copy");

  // A move on one file system is one rename; across file systems it goes
  // entry by entry: simulated, and for real where /dev/shm is another one.
  TempDir shm("/dev/shm/kelu_names_XXXXXX");
  struct stat a;
  struct stat b;
  const bool crosses = !shm.path().empty() && stat(other.path().c_str(), &a) == 0 &&
                       stat(shm.path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  const struct {
    const char* what;
    std::string to;
    bool simulated;
  } kMoves[] = {
      {"a move", other / "moved", false},
      {"a simulated move across", other / "across", true},
      {"a move across", crosses ? shm / "moved" : std::string(), false},
  };
  for (const auto& m : kMoves) {
    // The real move across is skipped where no second file system was found.
    if (m.to.empty()) continue;
    {
      std::unique_ptr<CrossDevices> cross(m.simulated ? new CrossDevices : nullptr);
      CDir::TransferDir(S(from), S(m.to), true);
    }
    EXPECT_FALSE(Exists(from)) << m.what;
    expectTree(m.to, m.what);
    // Each move starts from where the one before it left the tree.
    from = m.to;
  }
  CDir::RemoveDir(S(from), true, true);
  EXPECT_FALSE(Exists(from));
}

TEST_F(BackslashNames, ABackslashSeparatesWhereThePathAsGivenNamesNothing) {
  // a\c.log names nothing: the backslash is the separator it always was.
  File("a/c.log", "c");
  // No entry is named a\c.log, so the backslash is read as a separator and the move takes a/c.log.
  CDir::TransferFile(S(tmp_ / "a\\c.log"), S(tmp_ / "moved"), false, false, false);
  EXPECT_EQ("c", ReadText(tmp_ / "moved"));
  EXPECT_FALSE(Exists(tmp_ / "a/c.log"));
  // A new name made with backslashes lands where they separate.
  CDir::DuplicateFile(S(tmp_ / "moved"), S(tmp_ / "a\\copy.log"), false, false);
  EXPECT_EQ("c", ReadText(tmp_ / "a/copy.log"));
  EXPECT_FALSE(Exists(tmp_ / "a\\copy.log"));
}

}  // namespace
