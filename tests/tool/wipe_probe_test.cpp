// The file a wipe makes beside the wiped ones to tell the cluster, where the
// system makes no nameless ones: one left by a run that died in its probe is
// removed by the next run that probes in that directory, and nothing else
// that merely looks like one (a user's file of that name, a live run's
// probe, one whose maker lives in another PID namespace, a link, a FIFO).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "common/fresh.h"
#include "common/seccomp.h"
#include "posix_tool.h"
#include "tool/image_mount.h"
#include "tool/tool_seam.h"
#include "tool/tool_test_util.h"
#include "wipe.h"

namespace {

using kelu_test::Names;
using kelu_test::ReadFile;
using kelu_test::ScratchTree;
using kelu_test::WriteFile;

// The environment through which a maker started in a fresh process learns
// its directory and its pipes.
const char kDirVar[] = "KESTRUM_PROBE_DIR";
const char kReadyVar[] = "KESTRUM_PROBE_READY";
const char kHoldVar[] = "KESTRUM_PROBE_HOLD";

// The exit status of a maker that died in its probe, and of one that could
// not have a PID namespace of its own (not root).
const int kDiedInProbe = 9;
const int kNoPidNamespace = 77;

bool IsProbeName(const std::string& name) {
  static const std::regex kProbe("kl[0-9A-F]+\\.tmp");
  return std::regex_match(name, kProbe);
}

std::vector<std::string> ProbeNames(const std::string& dir) {
  std::vector<std::string> probes;
  for (const std::string& name : Names(dir)) {
    if (IsProbeName(name)) probes.push_back(name);
  }
  return probes;
}

// The probe's name when fd is a probe file (its name has a probe's form),
// else empty.
std::string ProbeOf(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return std::string();
  const std::string path(target, static_cast<size_t>(n));
  const std::string name = path.substr(path.rfind('/') + 1);
  return IsProbeName(name) ? name : std::string();
}

// A maker's seams: no nameless file (as FUSE file systems answer), and a
// hook at the force of its probe, once the probe holds what it is made with.
int OpenWithoutTmpFile(int dirFd, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return kelu_test::RealToolCalls().openat(dirFd, path, flags, mode);
}

int DieInProbe(int fd) {
  if (!ProbeOf(fd).empty()) _exit(kDiedInProbe);  // nothing of the run is cleaned up
  return kelu_test::RealToolCalls().fsync(fd);
}

int WaitInProbe(int fd) {
  if (!ProbeOf(fd).empty()) {
    const int ready = atoi(getenv(kReadyVar));
    const int hold = atoi(getenv(kHoldVar));
    if (write(ready, "R", 1) != 1) _exit(2);
    char byte;
    while (read(hold, &byte, 1) > 0) {
    }
  }
  return kelu_test::RealToolCalls().fsync(fd);
}

// Wipes name in the maker's directory with the hook in place.
int MakeProbe(const char* name, int (*atFsync)(int)) {
  kelu_test::RealToolCalls();  // taken before the swap
  Kelu::ToolPosixCalls& calls = Kelu::GetToolPosixCalls();
  calls.openat = OpenWithoutTmpFile;
  calls.fsync = atFsync;
  Kelu::g_randomPassNumber = 1;
  const std::string path = std::string(getenv(kDirVar)) + "/" + name;
  return Kelu::WipeFile(path.c_str()).wiped ? 0 : 1;
}

// The makers, each run in a process of its own started afresh (a process
// that wiped before keeps the cluster it was told and makes no probe).
TEST(ProbeMakers, DISABLED_DiesInItsProbe) { _exit(MakeProbe("killed.dat", DieInProbe)); }

TEST(ProbeMakers, DISABLED_WaitsInItsProbe) { _exit(MakeProbe("live.dat", WaitInProbe)); }

// As DiesInItsProbe, from a PID namespace of its own.
TEST(ProbeMakers, DISABLED_DiesInItsProbeInAnotherPidNamespace) {
  if (unshare(CLONE_NEWPID) != 0) _exit(kNoPidNamespace);
  const pid_t child = fork();
  if (child == 0) _exit(MakeProbe("other.dat", DieInProbe));
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) _exit(3);
  _exit(WEXITSTATUS(status));
}

// Starts the maker ProbeMakers.DISABLED_<name> of this program in a fresh
// process on dir, with the ends ready (written once it is in its probe) and
// hold (read until it closes) of pipes made close-on-exec; returns its pid.
pid_t StartMaker(const char* name, const std::string& dir, int ready = -1, int hold = -1) {
  const std::string filter = std::string("--gtest_filter=ProbeMakers.DISABLED_") + name;
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t pid = fork();
  if (pid == 0) {
    // The maker's own ends, which its program keeps (the pipes' ends close
    // as it starts).
    if (ready >= 0) ready = dup(ready);
    if (hold >= 0) hold = dup(hold);
    setenv(kDirVar, dir.c_str(), 1);
    setenv(kReadyVar, std::to_string(ready).c_str(), 1);
    setenv(kHoldVar, std::to_string(hold).c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests", filter.c_str(),
                          nullptr};
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  return pid;
}

// A maker started as StartMaker starts it and held in its probe until the
// object goes.
class LiveMaker {
 public:
  explicit LiveMaker(const std::string& dir) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold_, O_CLOEXEC) != 0) return;
    pid_ = StartMaker("WaitsInItsProbe", dir, ready[1], hold_[0]);
    close(ready[1]);
    close(hold_[0]);
    hold_[0] = -1;
    // A generous bound: the machine may be busy.
    struct pollfd p = {ready[0], POLLIN, 0};
    char byte;
    inProbe_ = poll(&p, 1, 120000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~LiveMaker() {
    if (hold_[1] >= 0) close(hold_[1]);
    if (pid_ > 0) kelu_test::WaitBounded(pid_, pid_, 60);
  }
  LiveMaker(const LiveMaker&) = delete;
  LiveMaker& operator=(const LiveMaker&) = delete;

  bool inProbe() const { return inProbe_; }
  // Lets it go on and waits for its end: its status.
  int Finish() {
    close(hold_[1]);
    hold_[1] = -1;
    const int status = kelu_test::WaitBounded(pid_, pid_, 60);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  bool inProbe_ = false;
};

// The program run on args where nameless files are refused (EOPNOTSUPP, as
// FUSE file systems refuse them): its exit status, its output in out.
int RunKestrumWithoutTmpFile(const std::vector<std::string>& args, std::string& out) {
  ScratchTree outDir;
  const std::string outFile = outDir / "out.txt";
  const int status = kelu_test::RunRefusing(
      {}, {{SYS_openat, 2, O_TMPFILE, O_TMPFILE, EOPNOTSUPP}},
      [&] {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
          const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          dup2(fd, 1);
          dup2(fd, 2);
          std::vector<char*> argv = {const_cast<char*>(KESTRUM_BINARY)};
          for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
          argv.push_back(nullptr);
          execv(KESTRUM_BINARY, argv.data());
          _exit(127);
        }
        return kelu_test::WaitBounded(pid, pid, 120);
      },
      150);
  out = ReadFile(outFile);
  return status;
}

std::string BootId() {
  std::string id = ReadFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

TEST(ProbeFiles, OneLeftByARunThatDiedInItIsRemovedByTheNextRunThere) {
  ScratchTree scratch;
  const std::string dir = scratch / "d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  WriteFile(dir + "/victim.doc", std::string(9000, 'v'));
  WriteFile(dir + "/killed.dat", "killed");
  WriteFile(dir + "/live.dat", "live");
  WriteFile(dir + "/other.dat", "other");

  const pid_t killed = StartMaker("DiesInItsProbe", dir);
  ASSERT_EQ(kelu_test::WaitBounded(killed, killed, 120), kDiedInProbe);
  const std::vector<std::string> dead = ProbeNames(dir);
  ASSERT_EQ(dead.size(), 1u);
  const std::string mark = ReadFile(dir + "/" + dead[0]);
  ASSERT_FALSE(mark.empty());

  // A probe of a maker in a PID namespace of its own: its maker cannot be
  // looked up from here.
  std::string otherNs;
  const pid_t inOtherNs = StartMaker("DiesInItsProbeInAnotherPidNamespace", dir);
  const int otherNsStatus = kelu_test::WaitBounded(inOtherNs, inOtherNs, 120);
  if (otherNsStatus != kNoPidNamespace) {
    EXPECT_EQ(otherNsStatus, kDiedInProbe);
    for (const std::string& name : ProbeNames(dir)) {
      if (name != dead[0]) otherNs = name;
    }
    EXPECT_FALSE(otherNs.empty());
  }

  // What merely looks like a probe.
  WriteFile(dir + "/klABC.tmp", "a user's notes");
  WriteFile(dir + "/klAB.tmp", mark + "x");        // one byte more than a probe
  WriteFile(scratch / "copy", mark);
  ASSERT_EQ(symlink((scratch / "copy").c_str(), (dir + "/klCD.tmp").c_str()), 0);
  WriteFile(dir + "/klEF.tmp", mark);
  ASSERT_EQ(link((dir + "/klEF.tmp").c_str(), (scratch / "second").c_str()), 0);  // two names
  ASSERT_EQ(mkfifo((dir + "/kl12.tmp").c_str(), 0600), 0);                      // never opened
  WriteFile(dir + "/notkl34.tmp", mark);
  if (geteuid() == 0) {
    WriteFile(dir + "/kl56.tmp", mark);
    ASSERT_EQ(chown((dir + "/kl56.tmp").c_str(), 65534, 65534), 0);  // another user's
  }
  // The probe of a maker that lived before the machine last started.
  const std::string boot = BootId();
  std::string earlier = mark;
  const size_t at = earlier.find(boot);
  ASSERT_NE(at, std::string::npos) << "the probe does not name its maker's boot";
  for (size_t i = at; i < at + boot.size(); ++i) {
    if (earlier[i] != '-') earlier[i] = earlier[i] == '0' ? '1' : '0';
  }
  WriteFile(dir + "/kl78.tmp", earlier);

  std::vector<std::string> kept = Names(dir);
  kept.erase(std::find(kept.begin(), kept.end(), dead[0]));
  kept.erase(std::find(kept.begin(), kept.end(), "kl78.tmp"));
  kept.erase(std::find(kept.begin(), kept.end(), "victim.doc"));

  std::string live;
  {
    LiveMaker maker(dir);
    ASSERT_TRUE(maker.inProbe());
    for (const std::string& name : ProbeNames(dir)) {
      if (std::find(kept.begin(), kept.end(), name) == kept.end() && name != dead[0] &&
          name != "kl78.tmp") {
        live = name;
      }
    }
    ASSERT_FALSE(live.empty());
    const std::string liveMark = ReadFile(dir + "/" + live);

    std::string out;
    const std::string log = scratch / "run.log";
    EXPECT_EQ(RunKestrumWithoutTmpFile({dir + "/*.doc", "1", "-logfile:" + log}, out), 0) << out;
    EXPECT_NE(out.find("Wiping: " + dir + "/victim.doc Successfully"), std::string::npos) << out;
    for (const std::string& gone : {dead[0], std::string("kl78.tmp")}) {
      EXPECT_NE(ReadFile(log).find("(vornel) probe file of a run that ended removed: " + dir + "/" +
                                   gone + "\n"),
                std::string::npos)
          << ReadFile(log);
    }
    std::vector<std::string> expected = kept;
    expected.push_back(live);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir), expected);
    EXPECT_EQ(ReadFile(dir + "/" + live), liveMark);
    EXPECT_EQ(maker.Finish(), 0);
  }
  // The live run removed its own probe as it ended.
  const std::vector<std::string> after = Names(dir);
  EXPECT_EQ(std::find(after.begin(), after.end(), live), after.end());
  EXPECT_EQ(ReadFile(dir + "/klABC.tmp"), "a user's notes");
  EXPECT_EQ(ReadFile(scratch / "copy"), mark);
  EXPECT_EQ(ReadFile(scratch / "second"), mark);
  EXPECT_EQ(ReadFile(dir + "/killed.dat"), "killed");
}

// On exFAT through FUSE, which makes no nameless files, as on every file
// system where a killed run left its probe.
TEST(ProbeFiles, OneLeftOnExfatByARunThatDiedInItIsRemovedByTheNextRunThere) {
  using kelu_test::MountedImage;
  ScratchTree scratch;
  MountedImage image(MountedImage::kExfatFuse, scratch.path());
  if (!image.mounted()) GTEST_SKIP() << "on " << image.name() << ": " << image.why();
  const std::string dir = image.dir();
  WriteFile(dir + "/victim.doc", std::string(9000, 'v'));
  WriteFile(dir + "/killed.dat", "killed");
  const pid_t killed = StartMaker("DiesInItsProbe", dir);
  ASSERT_EQ(kelu_test::WaitBounded(killed, killed, 120), kDiedInProbe);
  const std::vector<std::string> dead = ProbeNames(dir);
  ASSERT_EQ(dead.size(), 1u);
  const std::string mark = ReadFile(dir + "/" + dead[0]);
  WriteFile(dir + "/klABC.tmp", "a user's notes");
  WriteFile(dir + "/klAB.tmp", mark + "x");

  std::string out;
  EXPECT_EQ(RunKestrumWithoutTmpFile({dir + "/*.doc", "1"}, out), 0) << out;
  EXPECT_EQ(Names(dir), std::vector<std::string>({"killed.dat", "klAB.tmp", "klABC.tmp"}));
  EXPECT_EQ(ReadFile(dir + "/klABC.tmp"), "a user's notes");
  EXPECT_EQ(ReadFile(dir + "/klAB.tmp"), mark + "x");
}

}  // namespace
