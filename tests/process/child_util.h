// Test helpers for real child processes: ChildTest starts children registered
// in the exit table, as the library's child creation does, and ends and reaps
// every one it started when the test ends, so no test leaves a child behind.
#ifndef KELU_TESTS_PROCESS_CHILD_UTIL_H_
#define KELU_TESTS_PROCESS_CHILD_UTIL_H_

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "common/proc_state.h"  // ProcessState, for the children
#include "process/process.h"

namespace kelu_test {

// A process id that no process has (above the kernel's largest).
const int kMissingPid = 0x3FFFFFFF;

// Forks and runs argv (argv[0] the program's path) in a process group of its
// own, registered in the exit table; returns a handle that holds it. The
// signals in defaulted start at their default action in it, those in ignored
// ignored (as the program's own parent may leave them).
Kelu::CProcess StartRegisteredChild(const std::vector<std::string>& argv,
                                    const std::vector<int>& defaulted = {},
                                    const std::vector<int>& ignored = {});

// Calls done every 2 ms until it answers true (then true) or ms have passed
// (stretched as HangBound stretches a bound).
bool PollUntil(const std::function<bool()>& done, int ms = 5000);

class ChildTest : public ::testing::Test {
 protected:
  // Starts argv as a registered child (see StartRegisteredChild).
  Kelu::CProcess Start(std::initializer_list<std::string> argv);
  // Starts "/bin/sh -c script".
  Kelu::CProcess Shell(const std::string& script);
  // Starts "/bin/sleep seconds".
  Kelu::CProcess Sleeper(const char* seconds = "30");
  // Ends and reaps child at TearDown as the children started here; returns it.
  Kelu::CProcess Track(const Kelu::CProcess& child);

  // Ends (SIGKILL) and reaps every child started here that still runs.
  void TearDown() override;

 private:
  std::mutex mutex_;
  std::vector<Kelu::CProcess> children_;
};

// The lines of an expected message joined by line feeds (none after the last).
std::string Lines(std::initializer_list<std::string> lines);

// Expects call to throw procExp with code and text.
template <class F>
void ExpectProcExp(int code, const std::string& text, F call) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected: " << text;
  } catch (const Kelu::procExp& e) {
    EXPECT_EQ(code, e.code);
    EXPECT_EQ(text, e.message.c_str());
  }
}

// Runs the disabled test FreshProcess.DISABLED_<name> of this program in a
// process of its own and returns its exit status (0 when it passed).
int RunInFreshProcess(const char* name);
// As RunInFreshProcess, with extra arguments after the test filter.
int RunInFreshProcessWith(const char* name, const std::vector<std::string>& extra);
// As RunInFreshProcess, in a process that starts with the signals in
// defaulted at their default action and those in ignored ignored.
int RunInFreshProcessWithSignals(const char* name, const std::vector<int>& defaulted,
                                 const std::vector<int>& ignored);

// What RunInNewPidNamespace answers when no namespace can be made here.
const int kNoNamespace = -2;
// As RunInFreshProcess, in a new user and pid namespace with its own /proc
// (unshare -Urpf --mount-proc), where the test is process 1 and may choose
// the next process id (/proc/sys/kernel/ns_last_pid).
int RunInNewPidNamespace(const char* name);

}  // namespace kelu_test

#endif  // KELU_TESTS_PROCESS_CHILD_UTIL_H_
