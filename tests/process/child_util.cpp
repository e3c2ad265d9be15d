/*
 * Starts real child processes for tests and runs this test program's disabled FreshProcess tests
 * in child processes of their own. StartRegisteredChild forks and execs a child and registers it
 * with the exit table. ChildTest records each child it starts or tracks under a mutex, and its
 * TearDown ends and reaps any that still run. The RunIn helpers go through RunToEnd, which bounds
 * the wait and ends a child that overruns it.
 */
#include "process/child_util.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/sanitizer.h"
#include "process/exittbl.h"

namespace kelu_test {

using Kelu::CProcess;
using Kelu::GetExitTbl;

CProcess StartRegisteredChild(const std::vector<std::string>& argv,
                              const std::vector<int>& defaulted, const std::vector<int>& ignored) {
  // Everything the child needs is ready before fork: it only calls
  // async-signal-safe functions.
  std::vector<char*> args;
  // execv takes non-const pointers; the strings stay alive in argv for the whole call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  GetExitTbl().PrepareFork();
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leads its own process group.
    setpgid(0, 0);
    for (int sig : defaulted) signal(sig, SIG_DFL);
    for (int sig : ignored) signal(sig, SIG_IGN);
    execv(args[0], args.data());
    // Reached only when execv fails; 127 is the exit status the parent then sees.
    _exit(127);
  }
  // Registered in the parent with whatever fork returned, before a failure is reported.
  GetExitTbl().RegisterChild(pid);
  if (pid < 0) ADD_FAILURE() << "fork failed";
  CProcess child;
  if (pid > 0) child.__SetPid(pid);
  return child;
}

bool PollUntil(const std::function<bool()>& done, int ms) {
  // The bound is in milliseconds and the loop counts 2 ms sleeps, not clock time, so the time done
  // itself takes adds to the wait; a bound of 5000 allows up to 2500 polls, then one last check.
  const double bound = 1000 * HangBound(ms / 1000.0);
  for (double waited = 0; waited < bound; waited += 2) {
    if (done()) return true;
    usleep(2000);
  }
  return done();
}

CProcess ChildTest::Start(std::initializer_list<std::string> argv) {
  CProcess child = StartRegisteredChild(argv);
  std::lock_guard<std::mutex> lock(mutex_);
  children_.push_back(child);
  return child;
}

CProcess ChildTest::Track(const CProcess& child) {
  std::lock_guard<std::mutex> lock(mutex_);
  children_.push_back(child);
  return child;
}

CProcess ChildTest::Shell(const std::string& script) { return Start({"/bin/sh", "-c", script}); }

CProcess ChildTest::Sleeper(const char* seconds) { return Start({"/bin/sleep", seconds}); }

// A stopped child is resumed before it is ended and reaped. An exception fails the test, but the
// remaining children are still handled.
void ChildTest::TearDown() {
  for (CProcess& child : children_) {
    try {
      if (!child.TryWait()) {
        child.ResumeMainThread();
        child.Terminate();
        child.Wait();
      }
    } catch (const Kelu::klExp& e) {
      ADD_FAILURE() << "cleaning up a child: " << e.message.c_str();
    }
  }
  children_.clear();
}

std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) {
    // The separator goes only between lines: {"a", "b"} gives "a\nb", and {} gives "".
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

int RunInFreshProcess(const char* name) { return RunInFreshProcessWith(name, {}); }

namespace {

// Runs argv as a registered child (see StartRegisteredChild) and returns its
// exit status (-1 when it did not end within HangBound(20) seconds and was
// ended). The bound only keeps a hang from stopping the suite: a loaded
// machine may take many times a test's usual time.
int RunToEnd(const std::vector<std::string>& argv, const std::vector<int>& defaulted = {},
             const std::vector<int>& ignored = {}) {
  CProcess child = StartRegisteredChild(argv, defaulted, ignored);
  if (!child.Wait(static_cast<uint32_t>(1000 * HangBound(20)))) {
    child.Terminate();
    child.Wait();
    return -1;
  }
  return child.GetExitCode();
}

}  // namespace

std::vector<std::string> FreshProcessArgv(const char* name) {
  const std::string filter = std::string("--gtest_filter=FreshProcess.DISABLED_") + name;
  // /proc/self/exe runs this same test program again.
  return {"/proc/self/exe", "--gtest_also_run_disabled_tests", filter};
}

int RunInFreshProcessWith(const char* name, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = FreshProcessArgv(name);
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunToEnd(argv);
}

int RunInFreshProcessWithSignals(const char* name, const std::vector<int>& defaulted,
                                 const std::vector<int>& ignored) {
  return RunToEnd(FreshProcessArgv(name), defaulted, ignored);
}

int RunInNewPidNamespace(const char* name) {
  const char* unshare = access("/usr/bin/unshare", X_OK) == 0 ? "/usr/bin/unshare" : "/bin/unshare";
  const std::vector<std::string> prefix = {unshare, "-Urpf", "--mount-proc"};
  std::vector<std::string> probe = prefix;
  probe.push_back("/bin/true");
  // A trial run shows whether namespaces can be made here; a nonzero status, or -1 on a hang,
  // gives kNoNamespace.
  if (RunToEnd(probe) != 0) return kNoNamespace;
  char self[4096];
  // The resolved path is passed because unshare itself would read /proc/self/exe as its own
  // program. readlink writes no terminator, so n is used as the length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return kNoNamespace;
  std::vector<std::string> argv = prefix;
  argv.push_back(std::string(self, static_cast<size_t>(n)));
  argv.push_back("--gtest_also_run_disabled_tests");
  argv.push_back(std::string("--gtest_filter=FreshProcess.DISABLED_") + name);
  return RunToEnd(argv);
}

}  // namespace kelu_test
