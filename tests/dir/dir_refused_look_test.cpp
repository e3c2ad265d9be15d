// Tree copies and moves where a look at an entry fails or is refused: only
// an entry gone since the listing is left out; any other failure stops the
// operation naming the entry, the source whole. Where statx is refused or
// gives no mount id (kernels before 5.8), whether something is mounted on a
// name is asked elsewhere, never taken as "nothing".
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/fresh.h"
#include "common/fsflags.h"
#include "common/old_statx.h"
#include "common/seam.h"
#include "common/seccomp.h"
#include "dir/dir.h"
#include "dir/mountplace.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "platform/procfs.h"

namespace {

using Kelu::CDir;
using kelu_test::CatchDirExp;
using kelu_test::Exists;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::TreeListing;
using kelu_test::WriteText;

// The looks at the entry named "bad" fail with BadError::err.
struct BadError {
  static int err;
  static int FStatAt(int dirFd, const char* name, struct stat* st, int flags) {
    if (strcmp(name, "bad") == 0) {
      errno = err;
      return -1;
    }
    return ::fstatat(dirFd, name, st, flags);
  }
  static int Statx(int dirFd, const char* name, int flags, unsigned mask, struct statx* st) {
    if (strcmp(name, "bad") == 0) {
      errno = err;
      return -1;
    }
    return ::statx(dirFd, name, flags, mask, st);
  }
};
int BadError::err;

// A tree on /dev/shm, moved or copied to the disk under /var/tmp.
class RefusedLook : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(disk_.path().empty());
    if (shm_.path().empty()) GTEST_SKIP() << "no /dev/shm";
    struct stat a;
    struct stat b;
    ASSERT_EQ(0, stat(disk_.path().c_str(), &a));
    ASSERT_EQ(0, stat(shm_.path().c_str(), &b));
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/var/tmp and /dev/shm are one file system here";
  }

  void Build() {
    ASSERT_EQ(0, mkdir(src_.c_str(), 0755));
    ASSERT_EQ(0, mkdir((src_ + "/sub").c_str(), 0755));
    ASSERT_TRUE(WriteText(src_ + "/a", "a"));
    ASSERT_TRUE(WriteText(src_ + "/bad", "bad"));
    ASSERT_TRUE(WriteText(src_ + "/sub/b", "b"));
    ASSERT_EQ(0, symlink("a", (src_ + "/link").c_str()));
  }

  TempDir shm_{"/dev/shm/kelu_look_XXXXXX"};
  TempDir disk_{"/var/tmp/kelu_look_XXXXXX"};
  const std::string src_ = shm_ / "t";
  const std::string dst_ = disk_ / "m";
  const std::vector<std::string> tree_ = {"a f", "bad f", "link l", "sub d", "sub/b f"};
};

// With statx refused as container profiles and old kernels refuse it, a
// move across file systems moves every entry, or fails and leaves the
// source whole: never reports success over an empty copy with the source
// gone.
TEST_F(RefusedLook, AMoveWithStatxRefusedMovesEveryEntryOrLeavesTheSourceWhole) {
  for (const int err : {ENOSYS, EPERM}) {
    Build();
    const int status = kelu_test::RunRefusing({{SYS_statx, err}}, [&] {
      const Thrown e = CatchDirExp([&] { CDir::TransferDir(S(src_), S(dst_), true); });
      if (e.code >= 0) fprintf(stderr, "%s\n", e.message.c_str());
      return e.code < 0 ? 0 : 1;
    });
    ASSERT_NE(kelu_test::kNoFilter, status);
    if (status == 0) {
      EXPECT_EQ(tree_, TreeListing(dst_)) << strerror(err);
      EXPECT_EQ("b", ReadText(dst_ + "/sub/b")) << strerror(err);
      EXPECT_FALSE(Exists(src_)) << strerror(err);
    } else {
      EXPECT_EQ(1, status) << strerror(err);
      EXPECT_EQ(tree_, TreeListing(src_)) << strerror(err);
      EXPECT_FALSE(Exists(dst_)) << strerror(err);
    }
    CDir::RemoveDir(S(src_), true, true);
    CDir::RemoveDir(S(dst_), true, true);
  }
}

// A failing file system (EIO on every statx): the move fails, nothing is
// reported as moved, and the source stays whole.
TEST_F(RefusedLook, AMoveWhoseLooksFailLeavesTheSourceWhole) {
  Build();
  const int status = kelu_test::RunRefusing({{SYS_statx, EIO}}, [&] {
    const Thrown e = CatchDirExp([&] { CDir::TransferDir(S(src_), S(dst_), true); });
    return e.code == 11 ? 0 : 1;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ(tree_, TreeListing(src_));
  EXPECT_FALSE(Exists(dst_));
}

// One entry whose status cannot be read stops a copy and a move, naming
// that entry; the move leaves the source whole. An entry gone since the
// listing (ENOENT) is the only one left out.
TEST_F(RefusedLook, AnEntryWhoseLookFailsStopsTheCopyOrMoveNamingIt) {
  ScopedSeam<int (*)(int, const char*, struct stat*, int)> fstatat(Kelu::GetDirPosixCalls().fstatat,
                                                                   BadError::FStatAt);
  ScopedSeam<int (*)(int, const char*, int, unsigned, struct statx*)> statx(
      Kelu::GetDirPosixCalls().statx, BadError::Statx);
  Build();
  for (const int err : {EIO, ENOMEM, EOVERFLOW, EACCES, ENOENT}) {
    BadError::err = err;
    // Of an entry gone, a copy is shown (a move's removal of its source is
    // another matter).
    for (const bool move :
         err == ENOENT ? std::vector<bool>{false} : std::vector<bool>{false, true}) {
      const std::string what = std::string(move ? "move, " : "copy, ") + strerror(err);
      const Thrown e = CatchDirExp([&] {
        if (move) {
          CDir::TransferDir(S(src_), S(dst_), true);
        } else {
          CDir::DuplicateDir(S(src_), S(dst_), false, true, true, false);
        }
      });
      if (err == ENOENT) {
        EXPECT_EQ(-1, e.code) << what << ": " << e.message;
        std::vector<std::string> without = tree_;
        without.erase(without.begin() + 1);
        EXPECT_EQ(without, TreeListing(dst_)) << what;
      } else {
        EXPECT_EQ(move ? 11 : 10, e.code) << what;
        EXPECT_NE(std::string::npos, e.message.find(src_ + "/bad")) << what << ": " << e.message;
        EXPECT_NE(std::string::npos, e.message.find("= " + std::to_string(err) + "\n"))
            << what << ": " << e.message;
        if (move) {
          EXPECT_FALSE(Exists(dst_)) << what;
        }
      }
      EXPECT_EQ(tree_, TreeListing(src_)) << what;
      CDir::RemoveDir(S(dst_), true, true);
    }
  }
}

// How the system answers the question whether something is mounted on a
// name.
enum class Answer {
  kStatxRefusedEnosys,
  kStatxRefusedEperm,
  kStatxWithoutMountId,  // as kernels before 5.8
  kOnlyFdInfo,           // statx and name_to_handle_at refused
  kNoSource,             // and no process file system either
};

// In a child with a mount namespace of its own, under the answers of a.
// Returns 100 + n where the setting up failed.
int UnderAnswers(Answer a, const std::function<int()>& body) {
  return kelu_test::RunInForkedChild([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return 101;
    }
    std::vector<kelu_test::Refusal> refusals;
    static char emptyProc[] = "/var/empty-proc-of-this-test";
    switch (a) {
      case Answer::kStatxRefusedEnosys:
        refusals = {{SYS_statx, ENOSYS}};
        break;
      case Answer::kStatxRefusedEperm:
        refusals = {{SYS_statx, EPERM}};
        break;
      case Answer::kStatxWithoutMountId:
        Kelu::GetDirPosixCalls().statx = kelu_test::StatxWithoutMountId;
        break;
      case Answer::kOnlyFdInfo:
        refusals = {{SYS_statx, EPERM}, {SYS_name_to_handle_at, EPERM}};
        break;
      case Answer::kNoSource:
        refusals = {{SYS_statx, ENOSYS}, {SYS_name_to_handle_at, ENOSYS}};
        Kelu::GetProcFsConfig().root = emptyProc;  // a directory that is not there
        break;
    }
    if (!refusals.empty() && !kelu_test::InstallRefusals(refusals)) return 102;
    return body();
  });
}

const struct {
  Answer answer;
  const char* what;
} kAnswers[] = {
    {Answer::kStatxRefusedEnosys, "statx refused (ENOSYS)"},
    {Answer::kStatxRefusedEperm, "statx refused (EPERM)"},
    {Answer::kStatxWithoutMountId, "statx without a mount id"},
    {Answer::kOnlyFdInfo, "only /proc/self/fdinfo tells"},
    {Answer::kNoSource, "nothing tells"},
};

// A file or directory bind-mounted into the tree from the same file system
// (one device on both sides) is never copied out and emptied by a move
// across file systems, whatever statx answers; where nothing can tell, the
// move fails and says so.
TEST_F(RefusedLook, AMoveNeverEmptiesWhatIsMountedInTheTreeWhereStatxCannotTell) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const std::string outside = shm_ / "outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  ASSERT_TRUE(WriteText(outside + "/kept", "outside"));
  for (const auto& a : kAnswers) {
    for (const char* at : {"t/sub", "t/sub/b"}) {
      const std::string what = std::string(a.what) + ", bound at " + at;
      Build();
      const std::string place = shm_ / at;
      const bool file = strcmp(at, "t/sub/b") == 0;
      const std::string from = file ? outside + "/kept" : outside;
      const std::string kept = file ? place : place + "/kept";
      const int status = UnderAnswers(a.answer, [&] {
        if (mount(from.c_str(), place.c_str(), nullptr, MS_BIND, nullptr) != 0) return 103;
        const Thrown e = CatchDirExp([&] { CDir::TransferDir(S(src_), S(dst_), true); });
        const char* expected = a.answer == Answer::kNoSource
                                   ? "could not tell whether something is mounted there"
                                   : "error code          = 16";
        if (e.message.find(expected) == std::string::npos) {
          fprintf(stderr, "%s: %s\n", what.c_str(), e.message.c_str());
          return 4;
        }
        if (ReadText(kept) != "outside") return 5;
        if (Exists(dst_)) return 6;
        return e.code == 11 ? 0 : 7;
      });
      EXPECT_EQ(0, status) << what;
      EXPECT_EQ("outside", ReadText(outside + "/kept")) << what;
      EXPECT_EQ(tree_, TreeListing(src_)) << what;
      EXPECT_FALSE(Exists(dst_)) << what;
      CDir::RemoveDir(S(src_), true, true);
      CDir::RemoveDir(S(dst_), true, true);
      if (!Exists(outside + "/kept")) {
        ASSERT_TRUE(WriteText(outside + "/kept", "outside"));
      }
    }
  }
}

// Where nothing can tell whether something is mounted on the source, a
// move within one file system, a rename (which refuses a mount point),
// still goes; one across file systems fails saying why, the source whole.
TEST_F(RefusedLook, AMoveNothingCanTellTheMountOfGoesOnlyByRename) {
  Build();
  const int status = UnderAnswers(Answer::kNoSource, [&] {
    const Thrown across = CatchDirExp([&] { CDir::TransferDir(S(src_), S(dst_), true); });
    // No call failed: the message names what gave no mount id, never an
    // error number no call returned.
    if (across.message.find("could not tell whether something is mounted there") ==
            std::string::npos ||
        across.message.find(Kelu::kNoMountIdText) == std::string::npos ||
        across.message.find("error code") != std::string::npos) {
      fprintf(stderr, "%s\n", across.message.c_str());
      return 1;
    }
    const Thrown within = CatchDirExp([&] { CDir::TransferDir(S(src_), S(shm_ / "m"), true); });
    if (within.code != -1) {
      fprintf(stderr, "%s\n", within.message.c_str());
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(0, status);
  EXPECT_FALSE(Exists(dst_));
  EXPECT_EQ(tree_, TreeListing(shm_ / "m"));
}

// The mount-id sources agree with one another on this machine: the tree's
// own entries lie on its mount, /proc on another.
TEST(MountPlace, EverySourceTellsAMountFromNoMount) {
  TempDir dir;
  ASSERT_TRUE(WriteText(dir / "f", "f"));
  for (const auto& a : kAnswers) {
    if (a.answer == Answer::kNoSource) continue;
    const int status = UnderAnswers(a.answer, [&] {
      const int d = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
      const int root = open("/", O_RDONLY | O_DIRECTORY);
      if (Kelu::EntryMountPlace(d, "f", nullptr).place != Kelu::MountPlace::kSameMount) return 1;
      if (Kelu::EntryMountPlace(root, "proc", nullptr).place != Kelu::MountPlace::kOtherMount) {
        return 2;
      }
      const int proc = open("/proc", O_PATH);
      if (Kelu::FileMountPlace(proc, root).place != Kelu::MountPlace::kOtherMount) return 3;
      const Kelu::MountAnswer gone = Kelu::EntryMountPlace(d, "nothing", nullptr);
      return gone.place == Kelu::MountPlace::kUnknown && gone.err == ENOENT ? 0 : 4;
    });
    EXPECT_EQ(0, status) << a.what;
  }
  const int status = UnderAnswers(Answer::kNoSource, [&] {
    const int d = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    const Kelu::MountAnswer answer = Kelu::EntryMountPlace(d, "f", nullptr);
    // Could not tell, and not because the entry is gone.
    return answer.place == Kelu::MountPlace::kUnknown && answer.err != ENOENT && answer.err != 0
               ? 0
               : 1;
  });
  EXPECT_EQ(0, status);
}

// Whether a directory's names are fixed (append-only, immutable) is asked
// elsewhere where statx is refused: a move or copy into an append-only
// directory then neither leaves a copy under a temporary name it could
// neither rename nor remove, nor fails where a copy made at its name works.
TEST_F(RefusedLook, AnAppendOnlyDirectoryIsKnownAsSuchWithStatxRefused) {
  const std::string into = disk_ / "into";
  ASSERT_EQ(0, mkdir(into.c_str(), 0755));
  ASSERT_TRUE(WriteText(into + "/f", "old"));
  ASSERT_TRUE(WriteText(shm_ / "f", "moved"));
  if (!kelu_test::SetAppendOnly(into, true)) GTEST_SKIP() << "no append-only flag here";
  for (const int err : {ENOSYS, EPERM}) {
    const int status = kelu_test::RunRefusing({{SYS_statx, err}}, [&] {
      // A move, which could never take its copy away again, fails; a copy
      // onto a new name is made at that name, as cp makes it.
      const Thrown moved = CatchDirExp(
          [&] { CDir::TransferFile(S(shm_ / "f"), S(into + "/g"), false, false, true); });
      if (moved.code == -1) return 1;
      const Thrown copied =
          CatchDirExp([&] { CDir::DuplicateFile(S(shm_ / "f"), S(into + "/h"), false, false); });
      if (copied.code != -1) {
        fprintf(stderr, "%s\n", copied.message.c_str());
        return 2;
      }
      return 0;
    });
    const std::vector<std::string> names = kelu_test::EntryNames(into);
    EXPECT_EQ(0, status) << strerror(err);
    EXPECT_EQ(std::vector<std::string>({"f", "h"}), names) << strerror(err);
    EXPECT_EQ("moved", ReadText(into + "/h")) << strerror(err);
    EXPECT_EQ("moved", ReadText(shm_ / "f")) << strerror(err);
    ASSERT_TRUE(kelu_test::SetAppendOnly(into, false));
    for (const std::string& name : names) {
      if (name != "f") unlink((into + "/" + name).c_str());
    }
    ASSERT_TRUE(kelu_test::SetAppendOnly(into, true));
  }
  ASSERT_TRUE(kelu_test::SetAppendOnly(into, false));
}

TEST(MountPlace, FdInfoTextsGiveTheirMountIdOrNone) {
  const struct {
    const char* text;
    bool found;
    uint64_t id;
  } kCases[] = {
      {"pos:\t0\nflags:\t02400000\nmnt_id:\t27\nino:\t5\n", true, 27},
      {"mnt_id:\t4294967296", true, 4294967296ULL},
      {"pos:\t0\nflags:\t0\n", false, 0},
      {"mnt_id:\t\n", false, 0},
      {"mnt_id:\t12x\n", false, 0},
      {"xmnt_id:\t3\n", false, 0},
      {"mnt_id:\t99999999999999999999999\n", false, 0},
  };
  for (const auto& c : kCases) {
    uint64_t id = 0;
    EXPECT_EQ(c.found, Kelu::ParseFdInfoMountId(c.text, strlen(c.text), &id)) << c.text;
    if (c.found) {
      EXPECT_EQ(c.id, id) << c.text;
    }
  }
}

}  // namespace
