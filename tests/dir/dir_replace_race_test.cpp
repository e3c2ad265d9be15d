// Copies over existing files while their owner acts on them: a file the
// owner saves at the name meanwhile (by rename, as editors and install save)
// is never replaced; the new bytes open to no one the owner shut out while
// they were copied, neither by the temporary name nor by the real one; and a
// change the owner makes by name to the new file once it has taken the name
// is the last word. The owner's acts go in through the seams of the
// directory component's rename and of the file component's read. Run as
// root only (children act as other users).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/acl.h"
#include "common/seam.h"
#include "common/seccomp.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_replace_util.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/posix_file.h"

namespace {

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
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

using Rename2Fn = int (*)(int, const char*, int, const char*, unsigned);
using ReadFn = ssize_t (*)(int, void*, size_t);

// The rename as the owner meets it: before the first rename to the name
// "f", g_before runs; after the first one that took it, g_after, and
// g_afterLook after the first look at a file's status that follows (the
// replacement's look at the file that has just taken the name). With
// g_exchangeRefused, a rename that would exchange two names is answered as
// a file system without the flag answers it (FUSE: EINVAL).
Rename2Fn g_rename = nullptr;
std::function<void()> g_before;
std::function<void()> g_after;
std::function<void()> g_afterLook;
bool g_renamed = false;
bool g_exchangeRefused = false;
int OwnersRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  const bool theName = strcmp(to, "f") == 0;
  if (theName && g_before) {
    const std::function<void()> act = std::move(g_before);
    g_before = nullptr;
    act();
  }
  if (g_exchangeRefused && (flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  const int rc = g_rename(fromDir, from, toDir, to, flags);
  if (rc == 0 && theName) g_renamed = true;
  if (rc == 0 && theName && g_after) {
    const std::function<void()> act = std::move(g_after);
    g_after = nullptr;
    act();
  }
  return rc;
}

using FStatFn = int (*)(int, struct stat*);
FStatFn g_fstat = nullptr;
int OwnersFStat(int fd, struct stat* st) {
  const int rc = g_fstat(fd, st);
  if (g_renamed && g_afterLook) {
    const std::function<void()> act = std::move(g_afterLook);
    g_afterLook = nullptr;
    act();
  }
  return rc;
}

// The read of the file component: g_whileCopied runs before the first one.
ReadFn g_read = nullptr;
std::function<void()> g_whileCopied;
ssize_t OwnersRead(int fd, void* buf, size_t n) {
  if (g_whileCopied) {
    const std::function<void()> act = std::move(g_whileCopied);
    g_whileCopied = nullptr;
    act();
  }
  return g_read(fd, buf, n);
}

// Puts the owner's acts in the seams for the life of the object.
class OwnersSeams {
 public:
  OwnersSeams()
      : real_(Remember()),
        rename_(Kelu::GetDirPosixCalls().renameat2, OwnersRename),
        fstat_(Kelu::GetDirPosixCalls().fstat, OwnersFStat),
        read_(Kelu::GetFilePosixCalls().read, OwnersRead) {}
  ~OwnersSeams() {
    g_before = nullptr;
    g_after = nullptr;
    g_afterLook = nullptr;
    g_renamed = false;
    g_whileCopied = nullptr;
    g_exchangeRefused = false;
  }

 private:
  static bool Remember() {
    g_rename = Kelu::GetDirPosixCalls().renameat2;
    g_fstat = Kelu::GetDirPosixCalls().fstat;
    g_read = Kelu::GetFilePosixCalls().read;
    return true;
  }
  const bool real_;
  kelu_test::ScopedSeam<Rename2Fn> rename_;
  kelu_test::ScopedSeam<FStatFn> fstat_;
  kelu_test::ScopedSeam<ReadFn> read_;
};

// How many of the entries of dir a child acting as uid (with that group
// alone) opens for reading; -1 where the child failed.
int OpenedBy(uid_t uid, const std::string& dir) {
  const std::vector<std::string> names = EntryNames(dir);
  return kelu_test::RunInForkedChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 100;
    int opened = 0;
    for (const std::string& name : names) {
      const int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
      if (fd >= 0) {
        ++opened;
        close(fd);
      }
    }
    return opened;
  });
}

// The ways a replacement goes: a file or a tree, with or without flush.
const struct Way {
  const char* what;
  bool tree;
  bool flush;
} kWays[] = {
    {"a file", false, false},
    {"a file with flush", false, true},
    {"a tree", true, false},
    {"a tree with flush", true, true},
};

class DirReplaceRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
    src_ = tmp_ / "src";
    ASSERT_EQ(0, mkdir(src_.c_str(), 0755));
    ASSERT_TRUE(WriteText(src_ + "/f", "new bytes"));
  }
  // A destination directory of kUser's holding f ("old", of kUser, with
  // mode) for the next row.
  std::string Destination(mode_t mode) {
    const std::string dst = tmp_ / ("dst" + std::to_string(row_++));
    EXPECT_TRUE(MakeDir(dst, kUser, 0755));
    EXPECT_TRUE(MakeFile(dst + "/f", "old", kUser, kUser, mode));
    return dst;
  }
  TempDir tmp_;
  std::string src_;
  int row_ = 0;
};

// The owner saves the file anew while it is copied over (a new file renamed
// onto the name, as editors and install save): the replacement takes the
// name only while it holds the file first looked at, so the owner's file
// stays, with its bytes and mode, the copy goes and the failure is told.
// Where the file system or a container profile refuses the exchange of two
// names, the name is looked at once more just before the rename.
TEST_F(DirReplaceRace, AFileTheOwnerSavesAtTheNameDuringAReplacementStays) {
  const struct {
    const char* what;
    bool refusedByFs;    // the rename's flag, as FUSE answers it
    int refusedByCalls;  // the rename with the flag, by a profile; 0 none
  } kExchanges[] = {
      {"names exchanged", false, 0},
      {"no exchange on the file system", true, 0},
      {"no exchange under the profile (EPERM)", false, EPERM},
      {"no exchange under the profile (ENOSYS)", false, ENOSYS},
  };
  for (const auto& exchange : kExchanges) {
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::string(exchange.what) + ", " + way.what);
      const std::string dst = Destination(0644);
      const std::string f = dst + "/f";
      std::vector<kelu_test::ArgRefusal> refusals;
      if (exchange.refusedByCalls != 0) {
        refusals.push_back(
            {SYS_renameat2, 4, RENAME_EXCHANGE, RENAME_EXCHANGE, exchange.refusedByCalls});
      }
      const int status = kelu_test::RunRefusing({}, refusals, [&] {
        OwnersSeams seams;
        g_exchangeRefused = exchange.refusedByFs;
        g_before = [&] {
          const std::string save = dst + "/.save";
          if (!MakeFile(save, "owner's save", kUser, kUser, 0600) ||
              rename(save.c_str(), f.c_str()) != 0) {
            _exit(3);
          }
        };
        const Thrown e = CatchDirExp([&] { CopyTreeOrFile(way.tree, src_, dst, true, way.flush); });
        if (g_before) return 4;      // the save was never made
        if (e.code == -1) return 5;  // success told over the owner's file
        fprintf(stderr, "%s\n", e.message.c_str());
        return 0;
      });
      ASSERT_NE(kelu_test::kNoFilter, status);
      EXPECT_EQ(0, status);
      EXPECT_EQ("owner's save", ReadText(f));
      EXPECT_EQ(OwnerAndMode(kUser, kUser, 0600), OwnerAndMode(f));
      EXPECT_EQ(std::vector<std::string>{"f"}, EntryNames(dst));
    }
  }
}

// The owner shuts others out of the file while its replacement is copied
// (its mode narrowed, a named ACL entry taken away): from that moment until
// the end, no one shut out opens the new bytes, by the temporary name or by
// the real one, and the new file ends with the old one's latest attributes.
TEST_F(DirReplaceRace, NewBytesOpenToNoOneTheOwnerShutOutDuringTheCopy) {
  const struct {
    const char* what;
    mode_t mode;                                   // of the old file, with u:2004:rw
    std::function<bool(const std::string&)> shut;  // made to the old file
    std::vector<uid_t> shutOut;
  } kShuts[] = {
      {"its mode narrowed",
       0644,
       [](const std::string& f) { return chmod(f.c_str(), 0600) == 0; },
       {kNobody, kNamed}},
      {"a named entry taken away",
       0640,
       [](const std::string& f) { return kelu_test::RunCommand("setfacl -x u:2004 '" + f + "'"); },
       {kNamed}},
  };
  for (const auto& shut : kShuts) {
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::string(shut.what) + ", " + way.what);
      const std::string dst = Destination(shut.mode);
      const std::string f = dst + "/f";
      if (!kelu_test::SetAcl(f, "u:2004:rw")) GTEST_SKIP() << "no ACLs here";
      std::string latest;
      // Opens by the users shut out: who, and at which step.
      std::vector<std::string> opened;
      const auto look = [&](const char* when) {
        for (const uid_t uid : shut.shutOut) {
          const int n = OpenedBy(uid, dst);
          if (n != 0)
            opened.push_back(std::to_string(n) + " by " + std::to_string(uid) + " " + when);
        }
      };
      Thrown e;
      {
        OwnersSeams seams;
        g_whileCopied = [&] {
          if (shut.shut(f)) latest = Access(f);
          look("while copied");
        };
        g_before = [&] { look("before the rename"); };
        g_after = [&] { look("after the rename"); };
        e = CatchDirExp([&] { CopyTreeOrFile(way.tree, src_, dst, true, way.flush); });
      }
      EXPECT_EQ(-1, e.code) << e.message;
      ASSERT_FALSE(latest.empty()) << "the owner's change was not made";
      look("at the end");
      EXPECT_EQ(std::vector<std::string>(), opened);
      EXPECT_EQ("new bytes", ReadText(f));
      EXPECT_EQ(latest, Access(f));
    }
  }
}

// The owner changes the old file while it is copied over (its group, an
// attribute), then changes the new one by name as soon as it has taken the
// name: that change is the last word, whatever the old file's change said.
TEST_F(DirReplaceRace, AChangeByNameToTheNewFileAfterTheRenameIsKept) {
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;
  } kOldChanges[] = {
      {"the old file's group changed",
       [](const std::string& f) { return chown(f.c_str(), static_cast<uid_t>(-1), kMember) == 0; }},
      {"the old file's attribute changed",
       [](const std::string& f) { return setxattr(f.c_str(), "user.tag", "changed", 7, 0) == 0; }},
  };
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;
    bool atLook;  // made once the replacement has looked at the new file (g_afterLook)
  } kNewChanges[] = {
      {"a named entry given", [](const std::string& f) { return kelu_test::SetAcl(f, "u:2005:r"); },
       false},
      {"an attribute set",
       [](const std::string& f) { return setxattr(f.c_str(), "user.tag", "mine", 4, 0) == 0; },
       false},
      {"its mode set", [](const std::string& f) { return chmod(f.c_str(), 0640) == 0; }, false},
      // To the bits the new file has once it has the name: its change time
      // alone tells.
      {"its mode set to the one it has",
       [](const std::string& f) {
         struct stat st;
         return stat(f.c_str(), &st) == 0 && chmod(f.c_str(), st.st_mode & 07777) == 0;
       },
       true},
  };
  for (const auto& oldChange : kOldChanges) {
    for (const auto& newChange : kNewChanges) {
      for (const Way& way : kWays) {
        SCOPED_TRACE(std::string(oldChange.what) + ", " + newChange.what + ", " + way.what);
        const std::string dst = Destination(0664);
        const std::string f = dst + "/f";
        if (!kelu_test::SetAcl(f, "u:2004:rw")) GTEST_SKIP() << "no ACLs here";
        ASSERT_EQ(0, setxattr(f.c_str(), "user.tag", "kept", 4, 0));
        bool oldChanged = false;
        std::string changed;
        Thrown e;
        {
          OwnersSeams seams;
          g_before = [&] { oldChanged = oldChange.make(f); };
          (newChange.atLook ? g_afterLook : g_after) = [&] {
            if (newChange.make(f)) changed = Access(f);
          };
          e = CatchDirExp([&] { CopyTreeOrFile(way.tree, src_, dst, true, way.flush); });
        }
        EXPECT_EQ(-1, e.code) << e.message;
        ASSERT_TRUE(oldChanged);
        ASSERT_FALSE(changed.empty()) << "the change by name was not made";
        EXPECT_EQ("new bytes", ReadText(f));
        EXPECT_EQ(changed, Access(f));
      }
    }
  }
}

// The owner changes the old file as its replacement takes the name, after
// the copy was opened as the old file opened then: the new file ends as the
// owner left the old one, narrower or wider, and no one the owner shut out
// opens it at the end.
TEST_F(DirReplaceRace, AChangeTheOwnerMakesAsTheCopyTakesTheNameHolds) {
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;
  } kChanges[] = {
      {"its mode narrowed", [](const std::string& f) { return chmod(f.c_str(), 0600) == 0; }},
      {"its mode widened", [](const std::string& f) { return chmod(f.c_str(), 0666) == 0; }},
      {"a named entry taken away",
       [](const std::string& f) { return kelu_test::RunCommand("setfacl -x u:2004 '" + f + "'"); }},
      {"its group changed",
       [](const std::string& f) { return chown(f.c_str(), static_cast<uid_t>(-1), kMember) == 0; }},
  };
  for (const auto& change : kChanges) {
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::string(change.what) + ", " + way.what);
      const std::string dst = Destination(0664);
      const std::string f = dst + "/f";
      if (!kelu_test::SetAcl(f, "u:2004:rw")) GTEST_SKIP() << "no ACLs here";
      ASSERT_EQ(0, setxattr(f.c_str(), "user.tag", "kept", 4, 0));
      std::string latest;
      Thrown e;
      {
        OwnersSeams seams;
        g_before = [&] {
          if (change.make(f)) latest = Access(f);
        };
        e = CatchDirExp([&] { CopyTreeOrFile(way.tree, src_, dst, true, way.flush); });
      }
      EXPECT_EQ(-1, e.code) << e.message;
      ASSERT_FALSE(latest.empty()) << "the owner's change was not made";
      EXPECT_EQ("new bytes", ReadText(f));
      EXPECT_EQ(latest, Access(f));
    }
  }
}

// The steps of a replacement that a stop of the machine may cut between:
// 'x' an exchange of two names, 'f' a file or directory forced, 's' a whole
// file system forced, 'u' a temporary name removed.
std::string g_steps;
Rename2Fn g_stepRename = nullptr;
int (*g_stepFsync)(int) = nullptr;
int (*g_stepSyncFs)(int) = nullptr;
int (*g_stepUnlinkAt)(int, const char*, int) = nullptr;

// With flush, the file a replacement exchanged out of its name goes only
// once the name's new file is forced there: a stop of the machine at any
// step leaves the name the old file or the whole new one, and the old file
// is never gone before.
TEST_F(DirReplaceRace, AReplacedFileGoesOnlyOnceItsReplacementsNameIsForced) {
  for (const Way& way : kWays) {
    if (!way.flush) continue;
    SCOPED_TRACE(way.what);
    const std::string dst = Destination(0644);
    g_steps.clear();
    g_stepRename = Kelu::GetDirPosixCalls().renameat2;
    g_stepFsync = Kelu::GetFilePosixCalls().fsync;
    g_stepSyncFs = Kelu::GetDirPosixCalls().syncfs;
    g_stepUnlinkAt = Kelu::GetDirPosixCalls().unlinkat;
    Thrown e;
    {
      kelu_test::ScopedSeam<Rename2Fn> rename(
          Kelu::GetDirPosixCalls().renameat2,
          [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
            const int rc = g_stepRename(fromDir, from, toDir, to, flags);
            if (rc == 0 && (flags & RENAME_EXCHANGE) != 0) g_steps += 'x';
            return rc;
          });
      kelu_test::ScopedSeam<int (*)(int)> fsync(Kelu::GetFilePosixCalls().fsync, [](int fd) {
        g_steps += 'f';
        return g_stepFsync(fd);
      });
      kelu_test::ScopedSeam<int (*)(int)> syncfs(Kelu::GetDirPosixCalls().syncfs, [](int fd) {
        if (fd >= 0) g_steps += 's';
        return g_stepSyncFs(fd);
      });
      kelu_test::ScopedSeam<int (*)(int, const char*, int)> unlink(
          Kelu::GetDirPosixCalls().unlinkat, [](int dirFd, const char* name, int flags) {
            if (strncmp(name, "kl", 2) == 0) g_steps += 'u';
            return g_stepUnlinkAt(dirFd, name, flags);
          });
      e = CatchDirExp([&] { CopyTreeOrFile(way.tree, src_, dst, true, true); });
    }
    EXPECT_EQ(-1, e.code) << e.message;
    EXPECT_EQ("new bytes", ReadText(dst + "/f"));
    EXPECT_EQ(std::vector<std::string>{"f"}, EntryNames(dst));
    // Something forced between the exchange and the removal.
    const size_t exchange = g_steps.find('x');
    const size_t removal = g_steps.find('u');
    ASSERT_NE(std::string::npos, exchange) << g_steps;
    ASSERT_NE(std::string::npos, removal) << g_steps;
    EXPECT_NE(std::string::npos, g_steps.substr(exchange, removal - exchange).find_first_of("fs"))
        << g_steps;
  }
}

// The owner's save, made at the name of the second copy a tree puts in
// place (before that exchange of names) into g_saveDir.
Rename2Fn g_saveRename = nullptr;
std::string g_saveDir;
int g_exchanges = 0;
int SaveAtTheSecond(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if ((flags & RENAME_EXCHANGE) != 0 && strncmp(to, "kl", 2) != 0 && ++g_exchanges == 2) {
    const std::string save = g_saveDir + "/.save";
    if (!MakeFile(save, "owner's save", kUser, kUser, 0600) ||
        rename(save.c_str(), (g_saveDir + "/" + to).c_str()) != 0) {
      abort();
    }
  }
  return g_saveRename(fromDir, from, toDir, to, flags);
}

// A tree whose owner saves one file anew while the copies take their names
// (with flush, all of them together once forced): that file stays and the
// failure is told, each copy put in place before keeps its name, and no
// file replaced is left behind under a temporary name.
TEST_F(DirReplaceRace, ATreeThatMeetsASavedFileLeavesNoReplacedFileBehind) {
  ASSERT_TRUE(WriteText(src_ + "/e", "new bytes"));
  for (const Way& way : kWays) {
    if (!way.tree) continue;
    SCOPED_TRACE(way.what);
    const std::string dst = Destination(0644);
    ASSERT_TRUE(MakeFile(dst + "/e", "old", kUser, kUser, 0644));
    g_saveRename = Kelu::GetDirPosixCalls().renameat2;
    g_saveDir = dst;
    g_exchanges = 0;
    Thrown e;
    {
      kelu_test::ScopedSeam<Rename2Fn> rename(Kelu::GetDirPosixCalls().renameat2, SaveAtTheSecond);
      e = CatchDirExp([&] { CopyTreeOrFile(true, src_, dst, true, way.flush); });
    }
    ASSERT_LE(2, g_exchanges) << "the names were not exchanged";
    EXPECT_EQ(15, e.code) << e.message;
    EXPECT_NE(std::string::npos, e.message.find("another file took")) << e.message;
    const std::vector<std::string> texts = {ReadText(dst + "/e"), ReadText(dst + "/f")};
    EXPECT_TRUE(texts == (std::vector<std::string>{"new bytes", "owner's save"}) ||
                texts == (std::vector<std::string>{"owner's save", "new bytes"}))
        << texts[0] << ", " << texts[1];
    EXPECT_EQ((std::vector<std::string>{"e", "f"}), EntryNames(dst));
  }
}

}  // namespace
