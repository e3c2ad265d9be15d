#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmdline/cmdline.h"
#include "common/seam.h"
#include "file/pipe.h"
#include "file/sysfile.h"
#include "log/defaultlog.h"
#include "log/logger.h"
#include "platform/errhnd.h"
#include "process/child.h"
#include "process/child_util.h"
#include "process/exittbl.h"
#include "process/posix_process.h"
#include "file/sysfile.h"
#include "process/process.h"
#include "common/sanitizer.h"

namespace {

using Kelu::CLog;
using Kelu::CPipe;
using Kelu::CProcess;
using Kelu::CSharedHandle;
using Kelu::CStreamLogger;
using Kelu::GetExitTbl;
using Kelu::GetProcessPosixCalls;
using Kelu::ILogger;
using Kelu::procExp;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::ChildTest;
using kelu_test::ExpectProcExp;
using kelu_test::Lines;
using kelu_test::PollUntil;
using kelu_test::ProcessState;
using kelu_test::ScopedSeam;

using Env = std::vector<stringEx>;

// Reads end until the writers are gone.
std::string ReadAll(CPipe& end) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const uint64_t n = end.Read(buffer, sizeof(buffer), false);
    if (n == 0) return text;
    text.append(buffer, n);
  }
}

// A default log at debug level writing to a string for the life of a scope.
class ScopedDebugLog {
 public:
  ScopedDebugLog() {
    CSharedHandle<CLog> log(new CLog(Kelu::LOG_LEVEL_DEBUG, 4096));
    log->PushLogger(CSharedHandle<ILogger>(new CStreamLogger(stream_)));
    Kelu::SetDefaultLog(log);
  }
  ~ScopedDebugLog() { Kelu::SetDefaultLog(CSharedHandle<CLog>()); }
  std::string Text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
};

const char kChildFailed[] = "failed create child process\n@ ";

class ProcessCreate : public ChildTest {
 protected:
  // Runs commandLine with output and error on pipes (error apart when
  // separate) and returns (output, error, exit code).
  struct Outcome {
    std::string out;
    std::string err;
    int code;
  };
  Outcome Run(const std::string& commandLine, const std::string& workDir = "", const Env& env = {},
              int priorityClass = -1, bool separate = true, const std::string& user = "") {
    CProcess child;
    CPipe out;
    CPipe err;
    CPipe in;
    const stringEx line(commandLine.c_str());
    const stringEx dir(workDir.c_str());
    if (!user.empty()) {
      child.Create(stringEx(user.c_str()), stringEx(), stringEx(), out, err, in, line, dir, env,
                   priorityClass, false, false);
    } else if (separate) {
      child.Create(out, err, in, line, dir, env, priorityClass, false, false);
    } else {
      child.Create(out, in, line, dir, env, priorityClass, false, false);
    }
    Track(child);
    in.Close();
    Outcome outcome;
    outcome.out = ReadAll(out);
    if (separate || !user.empty()) outcome.err = ReadAll(err);
    EXPECT_TRUE(child.Wait());
    outcome.code = child.GetExitCode();
    return outcome;
  }
};

TEST_F(ProcessCreate, EchoArrivesThroughTheOutputPipe) {
  const Outcome o = Run("echo hello", "", {}, -1, false);
  EXPECT_EQ("hello\n", o.out);
  EXPECT_EQ(0, o.code);
}

TEST_F(ProcessCreate, StandardErrorGoesToItsOwnPipeOrSharesTheOutput) {
  const std::string script = "/bin/sh -c 'echo out; echo err >&2; exit 4'";
  const Outcome shared = Run(script, "", {}, -1, false);
  EXPECT_EQ("out\nerr\n", shared.out);
  EXPECT_EQ(4, shared.code);
  const Outcome apart = Run(script, "", {}, -1, true);
  EXPECT_EQ("out\n", apart.out);
  EXPECT_EQ("err\n", apart.err);
  EXPECT_EQ(4, apart.code);
}

TEST_F(ProcessCreate, AnOutputPipeWithoutAnInputPipeMakesNoPipes) {
  CPipe out;
  CProcess child;
  child.__SetPid(Kelu::PosixFork(stringEx("true"), stringEx(), {}, -1, false, false, stringEx(),
                                 &out, nullptr, nullptr));
  Track(child);
  EXPECT_EQ(-1, out.GetDescriptor());
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(0, child.GetExitCode());
}

TEST_F(ProcessCreate, WorkingFolderAndEnvironmentReachTheChild) {
  const Outcome o = Run("/bin/sh -c 'pwd; echo $KELU_A; echo ${KELU_GONE-unset}'", "/tmp",
                        {stringEx("KELU_A=1"), stringEx("KELU_A=2"), stringEx("KELU_GONE")});
  EXPECT_EQ("/tmp\n2\nunset\n", o.out);
  EXPECT_EQ(0, o.code);
}

TEST_F(ProcessCreate, PathInTheEnvironmentListFindsTheProgram) {
  // The program is searched along the PATH the child will have.
  const Outcome o = Run("printenv KELU_B", "",
                        {stringEx("PATH=/nonexistent:/usr/bin:/bin"), stringEx("KELU_B=found")});
  EXPECT_EQ("found\n", o.out);
  EXPECT_EQ(0, o.code);
}

TEST_F(ProcessCreate, PriorityClassSetsTheChildsNiceValue) {
  errno = 0;
  const int parentNice = getpriority(PRIO_PROCESS, 0);
  const struct {
    int priorityClass;
    std::string nice;
  } kCases[] = {
      {0, "19"},  // nice 20 is capped at 19 here
      {1, "10"},
      {-1, std::to_string(parentNice)},
  };
  for (const auto& c : kCases) {
    const Outcome o = Run("nice", "", {}, c.priorityClass);
    EXPECT_EQ(c.nice + "\n", o.out) << c.priorityClass;
    EXPECT_EQ(0, o.code);
  }
}

TEST_F(ProcessCreate, FailedSetUpEndsTheChildWith255AndLogsWhy) {
  const struct {
    std::string commandLine;
    std::string workDir;
    std::string logged;
  } kCases[] = {
      {"/nonexistent/kelu-prog", "",
       Lines({"PosixExec - failed execute new image", "  image path = /nonexistent/kelu-prog",
              "  error code = 2", "  error desc = pathname does not exists"})},
      {"kelu-no-such-program-anywhere", "",
       Lines({"PosixExec - failed execute new image",
              "  image path = kelu-no-such-program-anywhere", "  error code = 2",
              "  error desc = pathname does not exists"})},
      {"/etc", "",
       Lines({"PosixExec - failed execute new image", "  image path = /etc", "  error code = 13",
              "  error desc = permission denied"})},
      {"", "", "PosixExec - nothing to execute"},
      {"true", "/nonexistent/dir",
       Lines({"CDir::SetPwd - failed set current working dir", "  dir to set = /nonexistent/dir",
              "  error code = 2", "  error desc = path does not exists"})},
  };
  for (const auto& c : kCases) {
    ScopedDebugLog log;
    const Outcome o = Run(c.commandLine, c.workDir);
    EXPECT_EQ(255, o.code) << c.commandLine;
    EXPECT_EQ("", o.out);
    EXPECT_NE(std::string::npos, log.Text().find(kChildFailed + c.logged)) << log.Text();
  }
}

TEST_F(ProcessCreate, AFailedSetUpLogsNothingWithoutADebugLog) {
  // No default log: nothing to write to, and the child still ends with 255.
  const Outcome o = Run("/nonexistent/kelu-prog");
  EXPECT_EQ(255, o.code);
}

TEST_F(ProcessCreate, ChildSeesTheEndOfItsInputWhenTheParentClosesItsEnd) {
  // The parent's write end is close-on-exec: the child holds no copy of it.
  CProcess child;
  CPipe out;
  CPipe in;
  child.Create(out, in, stringEx("cat"), stringEx(), {}, -1, false, false);
  Track(child);
  ASSERT_EQ(3u, in.Write("abc", 3));
  in.Close();
  EXPECT_EQ("abc", ReadAll(out));
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(0, child.GetExitCode());
}

// The descriptors above 2 of this process that a child inherits.
std::set<std::string> InheritableDescriptors() {
  std::set<std::string> fds;
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) fds.insert(std::to_string(fd));
  }
  return fds;
}

TEST_F(ProcessCreate, ChildInheritsNoDescriptorOfTheLibrary) {
  // A library file and pipe open at the time: neither reaches the child, nor
  // do the parent's ends of the child's pipes or anything of the set-up.
  // Also where a file is held under a sharing lock, when the child closes
  // its copies of the parent's close-on-exec descriptors first thing: an
  // inheritable descriptor of the program's still reaches it.
  CPipe keepRead;
  CPipe keepWrite;
  CPipe::CreatePair(keepRead, keepWrite, 0, false);
  char lockPath[] = "/tmp/kelu_create_lock_XXXXXX";
  const int made = mkstemp(lockPath);
  ASSERT_LE(0, made);
  close(made);
  for (const bool locked : {false, true}) {
    Kelu::CSysFile lock;
    int inheritable = -1;
    if (locked) {
      lock.Open(stringEx(lockPath), Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING,
                Kelu::FILE_SHARE_EXCLUSIVE, 0666, 0);
      inheritable = dup(static_cast<int>(keepRead.GetDescriptor()));
      ASSERT_LE(0, inheritable);
    }
    // ls lists its own descriptors: the standard ones, the one it reads (the
    // lowest free one), and whatever this process itself leaves inheritable.
    std::set<std::string> expected = InheritableDescriptors();
    int lowestFree = 3;
    while (expected.count(std::to_string(lowestFree)) != 0) ++lowestFree;
    expected.insert({"0", "1", "2", std::to_string(lowestFree)});
    const Outcome o = Run("ls -1 /proc/self/fd");
    std::set<std::string> listed;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) listed.insert(line);
    EXPECT_EQ(expected, listed) << "locked " << locked << ":\n" << o.out;
    if (inheritable >= 0) close(inheritable);
  }
  unlink(lockPath);
}

TEST_F(ProcessCreate, SuspendedChildWaitsForContinue) {
  CProcess child;
  CPipe out;
  CPipe in;
  child.Create(out, in, stringEx("echo resumed"), stringEx(), {}, -1, true, false);
  Track(child);
  const int pid = child.GetPID();
  ASSERT_TRUE(PollUntil([&] { return ProcessState(pid) == 'T'; }));
  EXPECT_FALSE(child.TryWait());
  child.ResumeMainThread();
  in.Close();
  EXPECT_EQ("resumed\n", ReadAll(out));
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(0, child.GetExitCode());
}

// Create returns only once the child has stopped, so a resume sent at once
// is never lost before the stop.
TEST_F(ProcessCreate, AResumeRightAfterASuspendedStartIsNeverLost) {
  for (int round = 0; round < 50; ++round) {
    CProcess child;
    child.Create(stringEx("/bin/sh -c 'exit 3'"), stringEx(), {}, -1, true, false);
    Track(child);
    ASSERT_EQ('T', ProcessState(child.GetPID())) << "round " << round;
    child.ResumeMainThread();
    ASSERT_TRUE(child.Wait(static_cast<uint32_t>(1000 * kelu_test::HangBound(10))))
        << "round " << round << ": the child stayed stopped";
    EXPECT_EQ(3, child.GetExitCode());
  }
}

// Builds under the sanitizers run several times slower.
using kelu_test::kSlowdown;

// The processor time the calling thread has used.
double ThreadCpuMilliseconds() {
  struct timespec used;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return used.tv_sec * 1e3 + used.tv_nsec / 1e6;
}

// Each name is looked up once: a long list of assignments costs little (a
// search of the whole environment per assignment took ten seconds here).
TEST_F(ProcessCreate, ALongEnvironmentListIsAppliedInLinearTime) {
  const int kNames = 50000;
  Env env;
  env.reserve(2 * kNames + 1);
  for (int i = 0; i < 2 * kNames; ++i) {
    env.push_back(
        stringEx(("KELU_V" + std::to_string(i % kNames) + "=" + std::to_string(i)).c_str()));
  }
  env.push_back(stringEx("KELU_V7"));  // removed again
  // The list is worked through by the starting thread: its processor time,
  // which a loaded machine does not stretch as it stretches the clock's.
  const double before = ThreadCpuMilliseconds();
  const Outcome o =
      Run("/bin/sh -c 'echo ${KELU_V0}:${KELU_V49999}:${KELU_V7-unset}'", "", env);
  const double took = ThreadCpuMilliseconds() - before;
  EXPECT_EQ("50000:99999:unset\n", o.out);
  // Under a second on an idle machine; the quadratic build took half a minute.
  EXPECT_LT(took, 8000 * kSlowdown) << "milliseconds of processor time";
}

TEST_F(ProcessCreate, DetachedChildLeadsItsOwnSessionOnNullDevices) {
  char dir[] = "/tmp/kelu_detachXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string file = std::string(dir) + "/fds";
  CProcess child;
  child.Create(stringEx(("/bin/sh -c 'exec 3>" + file +
                         "; echo \"$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\" >&3"
                         "; cut -d\" \" -f6 /proc/$$/stat >&3; echo $$ >&3'")
                            .c_str()),
               stringEx(), {}, -1, false, true);
  Track(child);
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(0, child.GetExitCode());
  std::string text;
  FILE* f = fopen(file.c_str(), "r");
  ASSERT_NE(nullptr, f);
  char buffer[512];
  const size_t n = fread(buffer, 1, sizeof(buffer), f);
  fclose(f);
  text.assign(buffer, n);
  unlink(file.c_str());
  rmdir(dir);
  // Three times /dev/null, then the session id, which is the shell's own pid.
  const std::string pid = std::to_string(child.GetPID());
  EXPECT_EQ("/dev/null\n/dev/null\n/dev/null\n" + pid + "\n" + pid + "\n", text);
}

TEST_F(ProcessCreate, WideFormsConvertTheirTexts) {
  CProcess child;
  CPipe out;
  CPipe in;
  child.Create(out, in, wstringEx(L"/bin/sh -c 'pwd; echo $KELU_W'"), wstringEx(L"/tmp"),
               std::vector<wstringEx>{wstringEx(L"KELU_W=wide")}, -1, false, false);
  Track(child);
  in.Close();
  EXPECT_EQ("/tmp\nwide\n", ReadAll(out));
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(0, child.GetExitCode());
}

TEST_F(ProcessCreate, SwitchesToNobodyWhenRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  const Outcome o = Run("/bin/sh -c 'id -u; id -g; id -G'", "", {}, -1, true, "nobody");
  const std::string uid = std::to_string(nobody->pw_uid);
  const std::string gid = std::to_string(nobody->pw_gid);
  EXPECT_EQ(uid + "\n" + gid + "\n" + gid + "\n", o.out) << o.err;
  EXPECT_EQ(0, o.code);
}

int FailWithPermission(uid_t) {
  errno = EPERM;
  return -1;
}
int Succeed(gid_t) { return 0; }
int SucceedGroups(size_t, const gid_t*) { return 0; }

TEST_F(ProcessCreate, AUserSwitchTheSystemRefusesEndsTheChildWithoutFallingBack) {
  // setuid refused: the child must not go on under any other identity.
  ScopedSeam<decltype(&::setgroups)> groups(GetProcessPosixCalls().setgroups, SucceedGroups);
  ScopedSeam<decltype(&::setgid)> gid(GetProcessPosixCalls().setgid, Succeed);
  ScopedSeam<decltype(&::setuid)> uid(GetProcessPosixCalls().setuid, FailWithPermission);
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  ScopedDebugLog log;
  const Outcome o = Run("echo ran", "", {}, -1, true, "nobody");
  EXPECT_EQ(255, o.code);
  EXPECT_EQ("", o.out);
  EXPECT_NE(std::string::npos,
            log.Text().find(kChildFailed +
                            Lines({"SwitchUser - failed set user id", "  user name  = nobody",
                                   "  user id    = " + std::to_string(nobody->pw_uid),
                                   "  error code = 1", "  error desc = permission denied"})))
      << log.Text();
}

TEST_F(ProcessCreate, AnUnknownUserEndsTheChild) {
  ScopedDebugLog log;
  const Outcome o = Run("echo ran", "", {}, -1, true, "kelu-no-such-user");
  EXPECT_EQ(255, o.code);
  EXPECT_EQ("", o.out);
  EXPECT_NE(std::string::npos,
            log.Text().find(kChildFailed + Lines({"SwitchUser - failed retrive user infomation",
                                                  "  user name  = kelu-no-such-user",
                                                  "  error desc = no such user"})))
      << log.Text();
}

pid_t FailFork() {
  errno = EAGAIN;
  return -1;
}
int FailClone(int (*)(void*), void*, int, void*, ...) {
  errno = EAGAIN;
  return -1;
}

TEST_F(ProcessCreate, AFailedForkThrowsAndLeavesTheHandleEmpty) {
  // Both ways of starting a child (a plain child and one that stops itself)
  // report the failure alike.
  ScopedSeam<decltype(&::fork)> fork(GetProcessPosixCalls().fork, FailFork);
  ScopedSeam<decltype(&::clone)> clone(GetProcessPosixCalls().clone, FailClone);
  for (const bool suspended : {false, true}) {
    const size_t entries = GetExitTbl().GetSize();
    CProcess child;
    ExpectProcExp(2,
                  Lines({"PosixFork - failed create new process", "  error code = 11",
                         "  error desc = the system lack the necessary resources to create "
                         "another process or max child limit is exceeded"}),
                  [&] { child.Create(stringEx("true"), stringEx(), {}, -1, suspended, false); });
    ExpectProcExp(1, "CProcess::GetPID - invalid object", [&] { child.GetPID(); });
    EXPECT_EQ(entries, GetExitTbl().GetSize());
  }
}

TEST_F(ProcessCreate, AFileThatIsNoImageRunsThroughTheShell) {
  char dir[] = "/tmp/kelu_scriptXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string script = std::string(dir) + "/kelu-script";
  {
    std::ofstream file(script);
    file << "echo \"script $1 $2 $#\"\n";
  }
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  // By path, and by name along the child's PATH after a directory without it.
  EXPECT_EQ("script a b 2\n", Run(script + " a b").out);
  const Outcome found =
      Run("kelu-script x y", "", {stringEx(("PATH=/nonexistent:" + std::string(dir)).c_str())});
  EXPECT_EQ("script x y 2\n", found.out);
  EXPECT_EQ(0, found.code);
  // An argument vector of many pages for the shell.
  std::string many = script;
  for (int i = 0; i < 30000; ++i) many += " z";
  EXPECT_EQ("script z z 30000\n", Run(many).out);
  unlink(script.c_str());
  rmdir(dir);
}

// The "Sig..." line of a status file's text, e.g. "SigBlk:\t0000000000000200".
std::string StatusLine(const std::string& status, const std::string& label) {
  const size_t at = status.find(label + ":");
  return at == std::string::npos ? "" : status.substr(at, status.find('\n', at) - at);
}

TEST_F(ProcessCreate, ChildStartsWithTheCallersSignalMaskAndIgnoredSignals) {
  // Signals stay blocked while a child starts; the child must get the
  // caller's mask back, and keep what the caller ignores, before its image.
  sigset_t block;
  sigset_t before;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &block, &before));
  struct sigaction ignore;
  struct sigaction previous;
  memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGUSR2, &ignore, &previous));

  std::string own;
  {
    std::ifstream file("/proc/thread-self/status");
    own.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const Outcome o = Run("cat /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGUSR2, &previous, nullptr);

  EXPECT_EQ(0, o.code);
  EXPECT_NE("", StatusLine(own, "SigBlk"));
  EXPECT_EQ(StatusLine(own, "SigBlk"), StatusLine(o.out, "SigBlk")) << o.out;
  const std::string ignored = StatusLine(o.out, "SigIgn");
  ASSERT_FALSE(ignored.empty());
  const unsigned long long bits = strtoull(ignored.substr(ignored.find('\t') + 1).c_str(),
                                           nullptr, 16);
  EXPECT_NE(0u, bits & (1ull << (SIGUSR2 - 1))) << ignored;
}

// The signals the library ignores for itself at start-up.
const std::vector<int> kLibraryIgnored = {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU};

// The ignored-signal bits of a status file's text.
unsigned long long IgnoredBits(const std::string& status) {
  const std::string line = StatusLine(status, "SigIgn");
  return line.empty() ? ~0ull : strtoull(line.substr(line.find('\t') + 1).c_str(), nullptr, 16);
}

unsigned long long Bit(int sig) { return 1ull << (sig - 1); }

// Children start in two ways: as a clone sharing the parent's memory, or
// forked (a child that stops itself is always forked). Each runs the program
// through both.
const struct {
  const char* how;
  bool suspended;
} kStarts[] = {{"plain start", false}, {"suspended start", true}};

// Starts line in a session of its own (so that its whole group can be
// ended), resumed at once when suspended.
CProcess StartDetached(const std::string& line, bool suspended) {
  CProcess child;
  child.Create(stringEx(line.c_str()), stringEx(), {}, -1, suspended, true);
  if (suspended) child.ResumeMainThread();
  return child;
}

// The status file of a child started through each way.
std::vector<std::string> ChildStatusFiles() {
  std::vector<std::string> files;
  for (const auto& start : kStarts) {
    CProcess child;
    CPipe out;
    CPipe err;
    CPipe in;
    child.Create(out, err, in, stringEx("cat /proc/self/status"), stringEx(), {}, -1,
                 start.suspended, false);
    if (start.suspended) child.ResumeMainThread();
    in.Close();
    files.push_back(ReadAll(out));
    EXPECT_TRUE(child.Wait());
  }
  return files;
}

// Run in a process that starts with the library's six signals at their
// default: its children get them back at their default.
TEST(FreshProcess, DISABLED_ChildrenGetTheLibrarysIgnoredSignalsAtTheirDefault) {
  sigset_t recorded;
  Kelu::GetStartupIgnoredSignals(&recorded);
  for (int sig : kLibraryIgnored) EXPECT_EQ(1, sigismember(&recorded, sig)) << sig;

  const std::vector<std::string> files = ChildStatusFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    for (int sig : kLibraryIgnored) {
      EXPECT_EQ(0u, IgnoredBits(files[i]) & Bit(sig)) << kStarts[i].how << ": signal " << sig;
    }
  }

  // A pipeline's writer ends when its reader has gone; a file-size limit
  // stops a writer. Both ways start at once and share one bound.
  char dir[] = "/tmp/kelu_sigdflXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  struct Case {
    std::string what;
    std::string line;
    int code;
  };
  std::vector<Case> cases;
  for (const auto& start : kStarts) {
    cases.push_back({std::string("pipeline, ") + start.how,
                     "/bin/sh -c '(while :; do echo x; done | head -1) >/dev/null 2>&1'", 0});
    cases.push_back({std::string("file-size limit, ") + start.how,
                     std::string("/bin/sh -c 'ulimit -f 1; exec dd if=/dev/zero of=") + dir + "/" +
                         (start.suspended ? "s" : "p") + " bs=4096 count=4 2>/dev/null'",
                     SIGXFSZ});
  }
  std::vector<CProcess> children;
  for (size_t i = 0; i < cases.size(); ++i) {
    children.push_back(StartDetached(cases[i].line, i >= cases.size() / 2));
  }
  const kelu_test::Stopwatch clock;
  for (size_t i = 0; i < cases.size(); ++i) {
    bool ended = false;
    while (!(ended = children[i].TryWait()) && clock.Seconds() < kelu_test::HangBound(10)) {
      usleep(10000);
    }
    if (!ended) {
      kill(-children[i].GetPID(), SIGKILL);
      children[i].Wait();
    }
    EXPECT_TRUE(ended) << cases[i].what << ": still running after " << clock.Seconds() << " s";
    EXPECT_EQ(cases[i].code, children[i].GetExitCode()) << cases[i].what;
  }
  for (const auto& start : kStarts) {
    unlink((std::string(dir) + "/" + (start.suspended ? "s" : "p")).c_str());
  }
  rmdir(dir);
}

// Run in a process that starts with SIGXFSZ ignored: its children keep it
// ignored, as the program left it, and get the other five at their default.
TEST(FreshProcess, DISABLED_ChildrenKeepASignalTheProgramIgnoredItself) {
  const std::vector<std::string> files = ChildStatusFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    for (int sig : kLibraryIgnored) {
      EXPECT_EQ(sig == SIGXFSZ ? Bit(sig) : 0u, IgnoredBits(files[i]) & Bit(sig))
          << kStarts[i].how << ": signal " << sig;
    }
  }
}

TEST(ProcessCreateSignals, ChildrenGetTheLibrarysIgnoredSignalsAtTheirDefault) {
  std::vector<int> others = kLibraryIgnored;
  EXPECT_EQ(0, kelu_test::RunInFreshProcessWithSignals(
                   "ChildrenGetTheLibrarysIgnoredSignalsAtTheirDefault", kLibraryIgnored, {}));
  others.erase(std::find(others.begin(), others.end(), SIGXFSZ));
  EXPECT_EQ(0, kelu_test::RunInFreshProcessWithSignals(
                   "ChildrenKeepASignalTheProgramIgnoredItself", others, {SIGXFSZ}));
}

// PosixExec gives the new image the same signals; a process whose exec
// fails keeps its own.
TEST(ProcessExec, TheNewImageGetsTheLibrarysIgnoredSignalsAtTheirDefault) {
  sigset_t recorded;
  Kelu::GetStartupIgnoredSignals(&recorded);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    Kelu::CCmdLineParser missing(stringEx("-"), stringEx(":="), 1);
    missing.ParseCmdLine(stringEx("/nonexistent/kelu-no-such-program"), false);
    try {
      Kelu::PosixExec(missing);
    } catch (const procExp&) {
    }
    struct sigaction kept;
    sigaction(SIGPIPE, nullptr, &kept);
    if (kept.sa_handler != SIG_IGN) {
      const char lost[] = "lost SIGPIPE\n";
      (void)!write(1, lost, sizeof(lost) - 1);
    }
    Kelu::CCmdLineParser cat(stringEx("-"), stringEx(":="), 1);
    cat.ParseCmdLine(stringEx("cat /proc/self/status"), false);
    try {
      Kelu::PosixExec(cat);
    } catch (const procExp&) {
    }
    _exit(4);
  }
  ASSERT_GT(pid, 0);
  close(fds[1]);
  std::string status;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) status.append(buffer, n);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(std::string::npos, status.find("lost SIGPIPE")) << "a failed exec kept the defaults";
  ASSERT_NE(std::string::npos, status.find("SigIgn:")) << status;
  for (int sig : kLibraryIgnored) {
    if (sigismember(&recorded, sig) == 1) {
      EXPECT_EQ(0u, IgnoredBits(status) & Bit(sig)) << sig;
    }
  }
}

TEST_F(ProcessCreate, ThreadsStartChildrenAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Kelu::byteEx out;
        Kelu::byteEx err;
        const std::string word = "t" + std::to_string(t) + "i" + std::to_string(i);
        const int code = Kelu::RunCommand(stringEx(("echo " + word).c_str()), out, err, false,
                                          stringEx(), -1, {});
        if (code == 0) outputs[t].append(reinterpret_cast<const char*>(out.data()), out.size());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    std::string expected;
    for (int i = 0; i < 5; ++i)
      expected += "t" + std::to_string(t) + "i" + std::to_string(i) + "\n";
    EXPECT_EQ(expected, outputs[t]);
  }
}

TEST(ProcessDupAndClose, ReportsABadDescriptor) {
  ExpectProcExp(2,
                Lines({"PosixDupAndClose - failed duplicate and replace the specified file "
                       "descriptor",
                       "  fd to dup  = 999", "  fd to rep  = 998", "  error code = 9",
                       "  error desc = invalid file descriptor"}),
                [] { Kelu::PosixDupAndClose(999, 998); });
}

TEST(ProcessSwitchUser, AnUnknownUserThrows) {
  ExpectProcExp(2,
                Lines({"SwitchUser - failed retrive user infomation",
                       "  user name  = kelu-no-such-user", "  error desc = no such user"}),
                [] { Kelu::SwitchUser(stringEx("kelu-no-such-user")); });
}

TEST(ProcessExec, NothingToExecuteThrows) {
  Kelu::CCmdLineParser parser(stringEx("-"), stringEx(":="), 1);
  ExpectProcExp(2, "PosixExec - nothing to execute", [&] { Kelu::PosixExec(parser); });
}

}  // namespace
