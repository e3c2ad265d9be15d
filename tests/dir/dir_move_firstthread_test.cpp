// Moves across file systems (/tmp and /dev/shm) on a program's first
// thread leave the program as it was: no thread of the library's runs once
// a move returns, the C library still counts the program single-threaded,
// and what only a single-threaded process may do (enter a new user
// namespace, give every thread a seccomp filter that allows only its own
// calls) it may do at once; a child made with a raw clone(2), which runs no
// fork handler, moves files as its parent does, also on an overlay, where a
// move needs a lease.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/fresh.h"
#include "common/overlay.h"
#include "common/sanitizer.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace {

using Kelu::CDir;
using kelu_test::CatchDirExp;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

// The threads of this process, as its process file system counts them (-1
// where it cannot be read).
int ThreadsNow() {
  std::istringstream lines(ReadText("/proc/self/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return atoi(line.c_str() + 8);
  }
  return -1;
}

// Moves a file and a tree from a fresh directory in /tmp to one in
// /dev/shm on the calling thread, and removes what they left: "" where both
// moved, else why not; "-" where /tmp and /dev/shm are one file system.
std::string MoveFileAndTreeAcross() {
  std::string failure;
  {
    TempDir tmp;
    TempDir shm("/dev/shm/kelu_ft_XXXXXX");
    struct stat a;
    struct stat b;
    if (tmp.path().empty() || shm.path().empty() || stat(tmp.path().c_str(), &a) != 0 ||
        stat(shm.path().c_str(), &b) != 0) {
      return "no scratch directories";
    }
    if (a.st_dev == b.st_dev) return "-";
    const std::string t = tmp / "t";
    if (!WriteText(tmp / "f", "f") || mkdir(t.c_str(), 0755) != 0 || !WriteText(t + "/g", "g")) {
      return "no sources";
    }
    const Thrown file =
        CatchDirExp([&] { CDir::TransferFile(S(tmp / "f"), S(shm / "f"), false, false, true); });
    const Thrown tree = CatchDirExp([&] { CDir::TransferDir(S(t), S(shm / "t"), true); });
    if (file.code != -1) failure += "the file: " + file.message + "\n";
    if (tree.code != -1) failure += "the tree: " + tree.message + "\n";
    if (ReadText(shm / "f") != "f" || ReadText(shm / "t/g") != "g") failure += "not moved\n";
  }
  return failure;
}

// Where the preconditions of a fresh process's check do not hold: what
// failed, on standard error, and a failed test.
bool FirstThreadOfASingleThreadedProgram() {
  if (getpid() != gettid() || __libc_single_threaded == 0 || ThreadsNow() != 1) {
    ADD_FAILURE() << "not the only thread of a program that never started one";
    return false;
  }
  return true;
}

// In a fresh process: after a file and a tree are moved on the first
// thread, the process has that thread alone at once, the C library still
// counts it single-threaded, and it may enter a new user namespace.
TEST(FreshProcess, DISABLED_AMoveLeavesTheFirstThreadAlone) {
  if (!FirstThreadOfASingleThreadedProgram()) return;
  const std::string failure = MoveFileAndTreeAcross();
  if (failure == "-") GTEST_SKIP() << "/tmp and /dev/shm are one file system here";
  ASSERT_EQ("", failure);
  EXPECT_EQ(1, ThreadsNow());
  EXPECT_NE(0, __libc_single_threaded);
  // The last check: the namespace stays the process's.
  if (unshare(CLONE_NEWUSER) != 0) {
    // Refused by the system's limits or a profile alone, not for threads.
    if (errno == EPERM || errno == ENOSPC || errno == EUSERS) {
      GTEST_SKIP() << "no user namespace may be made here: " << strerror(errno);
    }
    ADD_FAILURE() << "unshare(CLONE_NEWUSER): " << strerror(errno);
  }
}

// A filter that kills the process at any call but those of the few calls
// this program makes once it is installed (a sleep, writes, its end), given
// to every thread at once (TSYNC). True where it was installed.
bool InstallOwnCallsFilterOnEveryThread() {
  const long allowed[] = {SYS_clock_nanosleep, SYS_nanosleep, SYS_restart_syscall,
                          SYS_rt_sigreturn,    SYS_write,     SYS_exit_group};
  std::vector<sock_filter> code;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const long nr : allowed) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// In a fresh process: after the moves, a filter allowing only the
// program's own calls goes on every thread, and the process lives on with
// it for longer than any thread of the library's would wait idle. It ends
// with status 0 itself (nothing else may run under the filter); 3 where the
// filter could not be installed.
TEST(FreshProcess, DISABLED_AMoveLeavesNoThreadForAFilterToKill) {
  if (!FirstThreadOfASingleThreadedProgram()) return;
  const std::string failure = MoveFileAndTreeAcross();
  if (failure == "-") GTEST_SKIP() << "/tmp and /dev/shm are one file system here";
  ASSERT_EQ("", failure);
  fflush(nullptr);
  if (!InstallOwnCallsFilterOnEveryThread()) syscall(SYS_exit_group, 3);
  const struct timespec wait = {1, 500000000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr) == EINTR) {
  }
  syscall(SYS_exit_group, 0);
}

TEST(MoveOnTheFirstThread, LeavesTheProgramSingleThreadedAndFreeToUnshare) {
  EXPECT_EQ(0, kelu_test::RunFreshTest("AMoveLeavesTheFirstThreadAlone", {}, {}));
}

TEST(MoveOnTheFirstThread, LeavesNoThreadThatAFilterOnEveryThreadKills) {
  if (kelu_test::kSanitized) GTEST_SKIP() << "a sanitizer's own calls would meet the filter";
  const int status = kelu_test::RunFreshTest("AMoveLeavesNoThreadForAFilterToKill", {}, {});
  if (status == 3) GTEST_SKIP() << "no seccomp filter may be installed here";
  EXPECT_EQ(0, status) << "128 + " << SIGSYS << ": killed for a call it never made";
}

// The threads of the process pid, as the process file system counts them
// (-1 where it cannot be read).
int ThreadsOf(pid_t pid) {
  std::istringstream lines(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return atoi(line.c_str() + 8);
  }
  return -1;
}

// A child made with a raw clone (no fork handler runs) just after its
// parent moved a file on its first thread moves a file out of an overlay
// (where a move needs a lease) once whatever the parent's move started
// has ended.
TEST(MoveOnTheFirstThread, ARawCloneChildMovesAsItsParentDoes) {
  TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  TempDir shm("/dev/shm/kelu_rc_XXXXXX");
  ASSERT_FALSE(shm.path().empty());
  const int status = kelu_test::RunOnOverlay(
      scratch.path(),
      [](const std::string& lower) {
        return WriteText(lower + "/parent", "parent") && WriteText(lower + "/child", "child");
      },
      [&](const kelu_test::OverlayDirs& dirs) {
        if (getpid() != gettid()) return 2;
        const Thrown parent = CatchDirExp([&] {
          CDir::TransferFile(S(dirs.merged + "/parent"), S(shm / "parent"), false, false, true);
        });
        if (parent.code != -1) {
          fprintf(stderr, "the parent's move: %s\n", parent.message.c_str());
          return 3;
        }
        fflush(nullptr);
        const pid_t self = getpid();
        const long child = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (child == 0) {
          if (!kelu_test::PollFor(5, [&] { return ThreadsOf(self) == 1; })) _exit(4);
          const Thrown e = CatchDirExp([&] {
            CDir::TransferFile(S(dirs.merged + "/child"), S(shm / "child"), false, false, true);
          });
          if (e.code != -1) fprintf(stderr, "the raw clone child's move: %s\n", e.message.c_str());
          fflush(nullptr);
          _exit(e.code == -1 ? 0 : 1);
        }
        if (child < 0) return 5;
        const int ended =
            kelu_test::WaitBounded(static_cast<pid_t>(child), static_cast<pid_t>(child), 20);
        return ended != 0 ? 10 + ended : ReadText(shm / "child") == "child" ? 0 : 6;
      });
  if (status == kelu_test::kNoOverlay) GTEST_SKIP() << "no overlay can be mounted here";
  EXPECT_EQ(0, status);
}

}  // namespace
