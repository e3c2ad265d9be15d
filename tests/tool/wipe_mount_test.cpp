// Names something is mounted on, in a private mount namespace of a child
// process: a file bind-mounted into the tree and a directory bind-mounted
// into it (from the same file system, so only the mount tells them apart)
// hold data from outside the tree; they are neither written nor entered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/sanitizer.h"
#include "tool/tool_test_util.h"
#include "wipe.h"

namespace {

using kelu_test::ReadFile;
using kelu_test::ScratchTree;
using kelu_test::WriteFile;

constexpr int kNoNamespace = 77;

struct Outcome {
  int status = -1;  // exit status; -1 when the child did not end in time
  std::string out;
};

// Runs body in a child process with its standard output collected, after
// the child made a mount namespace of its own and bind-mounted each source
// on its target there; the mounts end with the child. Status kNoNamespace
// when no such namespace can be made here.
Outcome RunInNamespace(const std::vector<std::pair<std::string, std::string>>& binds,
                       const std::function<void()>& body) {
  int pipeFds[2];
  Outcome outcome;
  if (pipe(pipeFds) != 0) return outcome;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(kNoNamespace);
    }
    for (const auto& bind : binds) {
      if (mount(bind.first.c_str(), bind.second.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        _exit(kNoNamespace);
      }
    }
    dup2(pipeFds[1], 1);
    close(pipeFds[1]);
    body();
    fflush(stdout);
    _exit(0);
  }
  close(pipeFds[1]);
  const time_t deadline = time(nullptr) + static_cast<time_t>(30 * kelu_test::kSlowdown);
  bool timedOut = false;
  for (;;) {
    struct pollfd p = {pipeFds[0], POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    if (ready > 0) {
      char block[4096];
      const ssize_t n = read(pipeFds[0], block, sizeof(block));
      if (n <= 0) break;
      outcome.out.append(block, n);
    } else if (time(nullptr) > deadline) {
      kill(child, SIGKILL);
      timedOut = true;
      break;
    }
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!timedOut && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}

// A body that runs the program with args.
std::function<void()> Kestrum(const std::vector<std::string>& args) {
  return [args] {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KESTRUM_BINARY));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    close_range(3, ~0U, 0);
    execv(KESTRUM_BINARY, argv.data());
    _exit(127);
  };
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class MountedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((root_ / "outside").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ / "outside/dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ / "tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ / "tree/sub").c_str(), 0755), 0);
    WriteFile(root_ / "outside/secret", "outside data");
    WriteFile(root_ / "outside/dir/secret", "outside data");
    WriteFile(root_ / "tree/file", "covered");
    WriteFile(root_ / "tree/plain", "plain");
  }

  ScratchTree root_;
};

TEST_F(MountedNames, AFileMountedOnANameIsReportedFailedAndLeftUntouched) {
  const std::string log = root_ / "log";
  const Outcome run = RunInNamespace({{root_ / "outside/secret", root_ / "tree/file"}},
                                     Kestrum({root_ / "tree/*", "1", "-logfile:" + log}));
  if (run.status == kNoNamespace) GTEST_SKIP() << "no private mount namespace can be made here";
  EXPECT_EQ(ReadFile(root_ / "outside/secret"), "outside data");
  EXPECT_EQ(ReadFile(root_ / "tree/file"), "covered");
  EXPECT_TRUE(Contains(run.out, "Wiping: " + root_ / "tree/file Failed!")) << run.out;
  EXPECT_TRUE(Contains(run.out, "Wiping: " + root_ / "tree/plain Successfully")) << run.out;
  EXPECT_TRUE(Contains(ReadFile(log), "@ WipeFile - something is mounted there, left untouched"))
      << ReadFile(log);

  // The routine's own answer: why, and that the content was not touched.
  const Outcome answer =
      RunInNamespace({{root_ / "outside/secret", root_ / "tree/file"}}, [this] {
        const Kelu::WipeResult result = Kelu::WipeFile((root_ / "tree/file").c_str());
        printf("%d %d %s", result.wiped, static_cast<int>(result.content), result.reason.c_str());
      });
  EXPECT_EQ(answer.out, "0 " + std::to_string(static_cast<int>(Kelu::WipeContent::kUntouched)) +
                            " something is mounted there");
  EXPECT_EQ(ReadFile(root_ / "outside/secret"), "outside data");
}

TEST_F(MountedNames, ADirectoryMountedInTheTreeIsNotWalked) {
  const Outcome run = RunInNamespace({{root_ / "outside/dir", root_ / "tree/sub"}},
                                     Kestrum({root_ / "tree/*", "1", "-s"}));
  if (run.status == kNoNamespace) GTEST_SKIP() << "no private mount namespace can be made here";
  EXPECT_EQ(ReadFile(root_ / "outside/dir/secret"), "outside data");
  EXPECT_TRUE(Contains(run.out, "Not walked: " + root_ / "tree/sub/ (something is mounted there)"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "Wiping: " + root_ / "tree/plain Successfully")) << run.out;
  EXPECT_FALSE(Contains(run.out, "secret")) << run.out;
}

}  // namespace
