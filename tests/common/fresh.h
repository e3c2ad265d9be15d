// Test helpers for checks that need a process of their own, with a time bound
// so that a hang fails instead of stopping the suite: a forked child that runs
// a function, a fresh process that runs one disabled test of the running test
// program, started with chosen signal dispositions (as the program's own
// parent may leave them), and a fresh process that runs one test of it with a
// chosen environment and hands back what it wrote.
//
//   TEST(FreshProcess, DISABLED_Checks) { ... }
//   EXPECT_EQ(0, kelu_test::RunFreshTest("Checks", {SIGPIPE}, {SIGXFSZ}));
//
//   std::string output;
//   const kelu_test::FreshEnv env{true, {"LC_"}, {{"LANG", "C.UTF-8"}}};
//   EXPECT_EQ(0, kelu_test::RunTestWithEnv("Child.DISABLED_Checks", env, &output)) << output;
#ifndef KELU_TESTS_COMMON_FRESH_H_
#define KELU_TESTS_COMMON_FRESH_H_

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/sanitizer.h"

extern char** environ;

namespace kelu_test {

// What the helpers answer when the process did not end within its bound (it
// was then killed, with its group when it has one of its own).
const int kTimedOut = -1;

// Waits for the child pid for up to HangBound(seconds), looking every poll
// seconds (shorter for children that end in a few milliseconds); returns its
// exit status, 128 + the signal that ended it, or kTimedOut after killing
// kill_target (the pid, or minus its group).
inline int WaitBounded(pid_t pid, pid_t kill_target, double seconds, double poll = 0.01) {
  if (pid < 0) return kTimedOut;
  int status = 0;
  const int rounds = static_cast<int>(HangBound(seconds) / poll);
  for (int i = 0; i <= rounds; ++i) {
    const pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (rc == -1) return kTimedOut;
    usleep(static_cast<useconds_t>(poll * 1e6));
  }
  kill(kill_target, SIGKILL);
  waitpid(pid, &status, 0);
  return kTimedOut;
}

// Runs body in a forked child of this process, which ends with what body
// returns; see WaitBounded for the result.
inline int RunInForkedChild(const std::function<int()>& body, double seconds = 20) {
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return WaitBounded(pid, pid, seconds);
}

// Runs body, which computes, in a forked child as RunInForkedChild does, with
// its bound in processor time (cpuSeconds, stretched under a sanitizer)
// rather than on the clock on the wall, which a loaded machine stretches as
// much as it likes: past it the child is killed (128 + SIGKILL; SIGXCPU,
// which the library ignores, comes first). Against a child that waits
// instead, the bound on the wall is HangBound(2 * cpuSeconds).
inline int RunComputingChild(const std::function<int()>& body, double cpuSeconds) {
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t pid = fork();
  if (pid == 0) {
    const rlim_t soft = static_cast<rlim_t>(cpuSeconds * kSlowdown) + 1;
    const struct rlimit cpu = {soft, soft + 1};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(126);
    _exit(body());
  }
  return WaitBounded(pid, pid, 2 * cpuSeconds);
}

// Runs FreshProcess.DISABLED_<name> of this program, in a process group of
// its own, with the signals in defaulted at their default action and those in
// ignored ignored; 0 when it passed, else see WaitBounded.
inline int RunFreshTest(const char* name, const std::vector<int>& defaulted,
                        const std::vector<int>& ignored, double seconds = 20) {
  const std::string filter = std::string("--gtest_filter=FreshProcess.DISABLED_") + name;
  const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests", filter.c_str(),
                        nullptr};
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (int sig : defaulted) signal(sig, SIG_DFL);
    for (int sig : ignored) signal(sig, SIG_IGN);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // also here, so the group exists whoever runs first
  return WaitBounded(pid, -pid, seconds);
}

// Variables set for a process, name and value; an empty value leaves the
// variable unset.
typedef std::vector<std::pair<std::string, std::string>> EnvSettings;

// The environment of a fresh process.
struct FreshEnv {
  // Whether it starts from this process's environment; if not, from nothing
  // but our sanitizers' options (ASAN_OPTIONS, TSAN_OPTIONS, ...).
  bool inherit = true;
  // Beginnings of our "NAME=value" entries left out ("LC_": every LC_
  // variable; "NAME=": that one).
  std::vector<std::string> dropped;
  // Then set (replacing ours of the same names).
  EnvSettings set;
};

// The "NAME=value" entries env describes.
inline std::vector<std::string> FreshEnvironment(const FreshEnv& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    bool keep = env.inherit || strstr(*e, "SAN_OPTIONS=") != nullptr;
    for (const std::string& prefix : env.dropped)
      keep = keep && strncmp(*e, prefix.c_str(), prefix.size()) != 0;
    for (const auto& kv : env.set)
      keep = keep && strncmp(*e, (kv.first + "=").c_str(), kv.first.size() + 1) != 0;
    if (keep) out.push_back(*e);
  }
  for (const auto& kv : env.set) {
    if (!kv.second.empty()) out.push_back(kv.first + "=" + kv.second);
  }
  return out;
}

// Runs test (the full name of a test of this program, disabled ones
// included) in a fresh process with the environment env and the arguments
// args after the test's; *output receives what the process wrote to its
// standard output and error (to a file, so buffered as a program's output
// sent to a file is). Waits for it up to HangBound(seconds) and answers as
// WaitBounded does.
inline int RunTestWithEnv(const std::string& test, const FreshEnv& env, std::string* output,
                          double seconds = 60, const std::vector<std::string>& args = {}) {
  // Everything the child needs is ready before the fork.
  std::vector<std::string> vars = FreshEnvironment(env);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  std::vector<std::string> words = {"/proc/self/exe", "--gtest_filter=" + test,
                                    "--gtest_also_run_disabled_tests"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  output->clear();
  const char* base = getenv("TMPDIR");
  std::string file = std::string(base != nullptr && *base ? base : "/tmp") + "/kelu-outXXXXXX";
  const int fd = mkstemp(&file[0]);
  if (fd == -1) {
    *output = "no file for the output of " + test + ": " + strerror(errno);
    return kTimedOut;
  }
  unlink(file.c_str());
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) {
    *output = "no process for " + test + ": " + strerror(errno);
    close(fd);
    return kTimedOut;
  }
  const int status = WaitBounded(pid, pid, seconds);
  char block[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, block, sizeof(block))) > 0) output->append(block, static_cast<size_t>(n));
  close(fd);
  if (status == kTimedOut) {
    char bound[32];
    snprintf(bound, sizeof(bound), "%g", HangBound(seconds));
    *output += "\n[" + test + " did not end within " + bound + " seconds and was killed]\n";
  }
  return status;
}

// The signals the library's start-up handlers set to ignored.
const std::vector<int> kLibraryIgnored = {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU};

// The bit of sig in a SigIgn mask of /proc/<pid>/status.
inline unsigned long long SignalBit(int sig) { return 1ull << (sig - 1); }

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_FRESH_H_
