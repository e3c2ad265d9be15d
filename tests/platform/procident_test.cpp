#include "platform/procident.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/seam.h"
#include "platform/posix_platform.h"
#include "platform/procfs.h"

namespace {

using Kelu::GetPlatformPosixCalls;
using Kelu::GetProcFsConfig;
using Kelu::PidFd;
using Kelu::PidNamespace;
using Kelu::PidNamespaceFailure;
using Kelu::ProcessFate;
using kelu_test::ScopedSeam;

// Points the library at a /proc that is not there for its lifetime.
class NoProc {
 public:
  NoProc() : root_(GetProcFsConfig().root) { GetProcFsConfig().root = "/no-proc-of-this-test"; }
  ~NoProc() { GetProcFsConfig().root = root_; }

 private:
  const char* root_;
};

int g_err = 0;
int RefusedPidFdOpen(pid_t, unsigned int) {
  errno = g_err;
  return -1;
}
int RefusedIoctl(int, unsigned long) {
  errno = g_err;
  return -1;
}

TEST(ProcIdent, TheDescriptorsTellThePidNamespaceProcShows) {
  struct stat shown;
  ASSERT_EQ(0, stat("/proc/self/ns/pid", &shown));
  PidNamespace byProc = {};
  PidNamespaceFailure failure = {};
  ASSERT_TRUE(Kelu::ThisPidNamespace(&byProc, &failure));
  EXPECT_EQ(static_cast<uint64_t>(shown.st_dev), byProc.device);
  EXPECT_EQ(static_cast<uint64_t>(shown.st_ino), byProc.inode);
  NoProc noProc;
  PidNamespace byDescriptor = {};
  ASSERT_TRUE(Kelu::ThisPidNamespace(&byDescriptor, &failure))
      << failure.call << " " << failure.callErr;
  EXPECT_TRUE(Kelu::SamePidNamespace(byProc, byDescriptor));
  EXPECT_FALSE(Kelu::ProcShowsThisProcess());
}

// Without /proc, an older kernel or a container profile that lacks the
// descriptors or their request leaves nothing that tells: the failure says
// what each way answered.
TEST(ProcIdent, WhereNeitherWayTellsThePidNamespaceTheFailureSaysWhatEachAnswered) {
  struct Case {
    bool pidfdRefused;  // else the request
    int err;
    const char* call;
  };
  const Case kCases[] = {
      {true, ENOSYS, "pidfd_open"},
      {true, EPERM, "pidfd_open"},
      {true, EMFILE, "pidfd_open"},
      {false, ENOTTY, "ioctl(PIDFD_GET_PID_NAMESPACE)"},
      {false, EINVAL, "ioctl(PIDFD_GET_PID_NAMESPACE)"},
      {false, EPERM, "ioctl(PIDFD_GET_PID_NAMESPACE)"},
  };
  NoProc noProc;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.err));
    g_err = c.err;
    auto& calls = GetPlatformPosixCalls();
    ScopedSeam<int (*)(pid_t, unsigned int)> pidfd(
        calls.pidfd_open, c.pidfdRefused ? RefusedPidFdOpen : calls.pidfd_open);
    ScopedSeam<int (*)(int, unsigned long)> ioctl(calls.ioctl,
                                                  c.pidfdRefused ? calls.ioctl : RefusedIoctl);
    PidNamespace ns = {};
    PidNamespaceFailure failure = {};
    EXPECT_FALSE(Kelu::ThisPidNamespace(&ns, &failure));
    EXPECT_EQ(ENOENT, failure.procErr);
    EXPECT_STREQ(c.call, failure.call);
    EXPECT_EQ(c.err, failure.callErr);
  }
}

// A descriptor tells a process that lives from one that ended, reaped or
// not; one whose number went to another file tells nothing.
TEST(ProcIdent, ADescriptorTellsWhetherItsProcessEnded) {
  int go[2];
  ASSERT_EQ(0, pipe(go));
  const pid_t child = fork();
  if (child == 0) {
    char c;
    _exit(read(go[0], &c, 1) == 1 ? 0 : 1);
  }
  ASSERT_LT(0, child);
  close(go[0]);
  PidFd pidfd;
  ASSERT_TRUE(Kelu::OpenPidFd(child, &pidfd)) << errno;
  EXPECT_EQ(ProcessFate::kLives, Kelu::FateByPidFd(pidfd));
  char state = 0;
  uint64_t started = 0;
  ASSERT_TRUE(Kelu::ReadProcStart(child, &state, &started));
  EXPECT_NE(0u, started);
  ASSERT_EQ(1, write(go[1], "g", 1));
  close(go[1]);
  // Ended, and not reaped yet: a zombie.
  siginfo_t info = {};
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
  EXPECT_EQ(ProcessFate::kEnded, Kelu::FateByPidFd(pidfd));
  uint64_t sameStart = 0;
  ASSERT_TRUE(Kelu::ReadProcStart(child, &state, &sameStart));
  EXPECT_EQ('Z', state);
  EXPECT_EQ(started, sameStart);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(ProcessFate::kEnded, Kelu::FateByPidFd(pidfd));
  EXPECT_FALSE(Kelu::ReadProcStart(child, &state, &sameStart));
  // The number given to another file.
  const int other = open("/dev/null", O_RDONLY);
  ASSERT_LE(0, other);
  ASSERT_EQ(pidfd.fd, dup2(other, pidfd.fd));
  close(other);
  EXPECT_EQ(ProcessFate::kUnknown, Kelu::FateByPidFd(pidfd));
  Kelu::ClosePidFd(&pidfd);
}

TEST(ProcIdent, TheCallingProcessIsReadThroughSelf) {
  EXPECT_TRUE(Kelu::ProcShowsThisProcess());
  char state = 0;
  uint64_t bySelf = 0;
  uint64_t byId = 0;
  ASSERT_TRUE(Kelu::ReadProcStart(0, &state, &bySelf));
  ASSERT_TRUE(Kelu::ReadProcStart(getpid(), &state, &byId));
  EXPECT_EQ(bySelf, byId);
  EXPECT_NE(0u, bySelf);
}

}  // namespace
