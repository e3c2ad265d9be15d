// New copies under the umask of the thread that makes them: a thread with a
// file-system context of its own (unshare(CLONE_FS)) may have another umask
// than the rest of the process, and its copies take that one, as the files it
// makes itself do. Where the process file system cannot be read, a copy
// takes the mode the system gives a file made there.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/acl.h"
#include "common/seam.h"
#include "common/seccomp.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "platform/procfs.h"

namespace {

using Kelu::CDir;
using kelu_test::CatchDirExp;
using kelu_test::ModeOf;
using kelu_test::S;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

const mode_t kSources[] = {0640, 0644, 0660, 0664, 0666, 0750, 0770};
const mode_t kUmasks[] = {077, 007, 022};
constexpr mode_t kTreeMode = 0775;  // of the source directory a tree copy copies

std::string Octal(mode_t mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// The permission bits of path as Octal writes them, "<missing>" without it.
std::string ModeText(const std::string& path) {
  const int mode = ModeOf(path);
  return mode < 0 ? "<missing>" : Octal(static_cast<mode_t>(mode));
}

// Runs body on a thread of its own umask, which no other thread shares.
// An empty text, or what went wrong.
std::string OnThreadWithUmask(mode_t mask, const std::function<void()>& body) {
  std::string failure;
  std::thread thread([&] {
    if (unshare(CLONE_FS) != 0) {
      failure = "unshare(CLONE_FS): " + std::to_string(errno);
      return;
    }
    umask(mask);
    const Thrown e = CatchDirExp(body);
    if (e.code != -1) failure = e.message;
  });
  thread.join();
  return failure;
}

class DirCopyUmask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    src_ = tmp_ / "src";
    ASSERT_EQ(0, mkdir(src_.c_str(), 0700));
    ASSERT_EQ(0, chmod(src_.c_str(), kTreeMode));
    for (const mode_t mode : kSources) {
      const std::string f = src_ + "/" + Octal(mode);
      ASSERT_TRUE(WriteText(f, "bytes"));
      ASSERT_EQ(0, chmod(f.c_str(), mode));
    }
  }
  TempDir tmp_;
  std::string src_;
};

// How the process file system answers a copy.
enum class Proc {
  kSeen,
  kHidden,          // a directory without process files stands for it
  kHiddenNoUnnamed  // and no unnamed file can be made (O_TMPFILE refused)
};

// Each source mode copied (a file alone, and a tree) by a thread whose umask
// is 077, 007 or 022 while the process's stays 022: into a directory
// without a default ACL, and into one whose default ACL the copy does not
// take; with the process file system there and without it. The copy takes
// the source's bits under the thread's umask; where the process file system
// cannot be read and the directory has a default ACL (which the system
// applies instead of the umask), a file or directory copied into it takes
// the bits a file made there gets from that ACL (its user, group and other
// entries: 0755); the files of a tree, in a directory the copy made with its
// source's ACLs (none), the thread's umask. Nothing is left beside the
// copies.
TEST_F(DirCopyUmask, ANewCopyTakesTheUmaskOfTheThreadThatMakesIt) {
  const mode_t processMask = umask(022);
  const std::string noProc = tmp_ / "no-proc";
  int row = 0;
  for (const Proc proc : {Proc::kSeen, Proc::kHidden, Proc::kHiddenNoUnnamed}) {
    for (const bool defaultAcl : {false, true}) {
      const bool hidden = proc != Proc::kSeen;
      SCOPED_TRACE(std::string(!hidden                 ? "the process file system"
                               : proc == Proc::kHidden ? "no process file system"
                                                       : "no process file system, no O_TMPFILE") +
                   (defaultAcl ? ", a default ACL" : ", no default ACL"));
      const std::string dst = tmp_ / ("dst" + std::to_string(row++));
      ASSERT_EQ(0, mkdir(dst.c_str(), 0755));
      ASSERT_EQ(0, chmod(dst.c_str(), 0755));
      if (defaultAcl && !kelu_test::SetAcl(dst, "d:u:2004:rw")) {
        umask(processMask);
        GTEST_SKIP() << "no ACLs here";
      }
      std::vector<std::string> made;
      for (const mode_t mask : kUmasks) {
        const std::string tag = Octal(mask);
        const auto copies = [&] {
          kelu_test::ScopedSeam<const char*> root(Kelu::GetProcFsConfig().root,
                                                  hidden ? noProc.c_str() : "/proc");
          return OnThreadWithUmask(mask, [&] {
            for (const mode_t mode : kSources) {
              CDir::DuplicateFile(S(src_ + "/" + Octal(mode)),
                                  S(dst + "/" + tag + "-" + Octal(mode)), false, false);
            }
            CDir::DuplicateDir(S(src_), S(dst + "/" + tag), false, true, true, false);
          });
        };
        if (proc == Proc::kHiddenNoUnnamed) {
          const int status =
              kelu_test::RunRefusing({}, {{SYS_openat, 2, O_TMPFILE, O_TMPFILE, EOPNOTSUPP}}, [&] {
                const std::string failure = copies();
                if (failure.empty()) return 0;
                fprintf(stderr, "%s\n", failure.c_str());
                return 1;
              });
          ASSERT_NE(kelu_test::kNoFilter, status);
          EXPECT_EQ(0, status) << "umask " << tag;
        } else {
          EXPECT_EQ("", copies()) << "umask " << tag;
        }
        const mode_t kept = 0777 & ~mask;
        const mode_t keptHere = hidden && defaultAcl ? 0755 : kept;
        for (const mode_t mode : kSources) {
          SCOPED_TRACE("umask " + tag + ", source " + Octal(mode));
          EXPECT_EQ(Octal(mode & keptHere), ModeText(dst + "/" + tag + "-" + Octal(mode)));
          EXPECT_EQ(Octal(mode & kept), ModeText(dst + "/" + tag + "/" + Octal(mode)));
          made.push_back(tag + "-" + Octal(mode));
        }
        EXPECT_EQ(Octal(kTreeMode & keptHere), ModeText(dst + "/" + tag)) << "umask " << tag;
        made.push_back(tag);
      }
      std::sort(made.begin(), made.end());
      EXPECT_EQ(made, kelu_test::EntryNames(dst));
    }
  }
  umask(processMask);
}

}  // namespace
