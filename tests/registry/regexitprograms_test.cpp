// Programs that let a store go during exit() while another process holds its
// file locked, built as programs are, linked statically, and without unwind
// tables (tests/registry/exitprogram): each ends with the status it gave
// exit(), and the file keeps what it held.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/fresh.h"
#include "common/sanitizer.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::stringEx;
using reg_test::NewStore;
using reg_test::TagOf;
using reg_test::TempDir;

// The ways the program lets its store go during exit().
const char* const kWays[] = {
    "exit function",
    "static owner",
    "thread-local",
    "thread an exit function waits for",
    "return from main",
    "exit() on another thread",
    // No exit: the release throws, and the program ends with 7 all the same.
    "after the initial thread's pthread_exit()",
};

// The exit status of program run on file in the way how, while this process
// holds the file's lock as a load does; -1 when it did not end normally.
int RunLocked(const std::string& program, const std::string& file, const char* how) {
  CFakeRegistry original = NewStore();
  original.WriteValue("tag", stringEx("original"), false);
  original.Save(stringEx(file.c_str()), 0);
  const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0 || flock(reader, LOCK_SH) != 0) return -2;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), file.c_str(), how, static_cast<char*>(nullptr));
    _exit(127);
  }
  const int status = kelu_test::WaitBounded(pid, pid, 60);
  close(reader);
  return status;
}

void ExpectKeepsStatus(const std::string& program, bool unwindTables) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  for (const char* how : kWays) {
    // Without unwind tables, a release that a frame of the program's stands
    // between and exit(), on another thread than the initial one, ends with
    // 255 (registry.h).
    if (!unwindTables && std::string(how) == "exit() on another thread") continue;
    // The race detector lets no thread join the initial one.
    if (kelu_test::kTsan && std::string(how) == "after the initial thread's pthread_exit()") {
      continue;
    }
    EXPECT_EQ(7, RunLocked(program, file, how)) << program << ": " << how;
    EXPECT_EQ("original", TagOf(file)) << program << ": " << how;
  }
}

TEST(RegExitPrograms, AReleaseDuringExitKeepsTheStatusInAnOrdinaryProgram) {
  ExpectKeepsStatus(std::string(KELU_EXIT_PROGRAMS) + "/reg_exit_release", true);
}

// Before, its release found no symbols to tell exit() by, and every way
// ended with 255.
TEST(RegExitPrograms, AReleaseDuringExitKeepsTheStatusInAStaticallyLinkedProgram) {
#ifndef KELU_EXIT_PROGRAM_STATIC
  GTEST_SKIP() << "no static archives of the C and C++ libraries here, or a sanitized build";
#else
  ExpectKeepsStatus(std::string(KELU_EXIT_PROGRAMS) + "/reg_exit_release_static", true);
#endif
}

// The program's own frames carry no unwind information: exit() is told on
// the initial thread and on a thread that bound a store without looking
// past them.
TEST(RegExitPrograms, AReleaseDuringExitKeepsTheStatusInAProgramWithoutUnwindTables) {
  ExpectKeepsStatus(std::string(KELU_EXIT_PROGRAMS) + "/reg_exit_release_nounwind", false);
}

}  // namespace
