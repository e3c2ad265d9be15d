// Names something is mounted on, in a private mount namespace of a child
// process: a file bind-mounted into the tree and a directory bind-mounted
// into it (from the same file system, so only the mount tells them apart)
// hold data from outside the tree; they are neither written nor entered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/fresh.h"
#include "common/old_statx.h"
#include "common/sanitizer.h"
#include "common/seccomp.h"
#include "dir/posix_dir.h"
#include "platform/procfs.h"
#include "posix_tool.h"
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

// Runs body in a child process with its standard output sent to the file
// out, after the child made a mount namespace of its own and bind-mounted
// each source on its target there; the mounts end with the child. Status
// kNoNamespace when no such namespace can be made here.
Outcome RunInNamespace(const std::vector<std::pair<std::string, std::string>>& binds,
                       const std::string& out, const std::function<void()>& body) {
  Outcome outcome;
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(kNoNamespace);
    }
    for (const auto& bind : binds) {
      if (mount(bind.first.c_str(), bind.second.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        _exit(kNoNamespace);
      }
    }
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) != 1) _exit(126);
    close(fd);
    body();
    fflush(stdout);
    _exit(0);
  }
  const kelu_test::Stopwatch clock;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
         clock.Seconds() < kelu_test::HangBound(30)) {
    usleep(20000);
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return outcome;
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  outcome.out = ReadFile(out);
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
  ScratchTree output_;  // outside the tree the program wipes
  const std::string out_ = output_ / "out";
};

TEST_F(MountedNames, AFileMountedOnANameIsReportedFailedAndLeftUntouched) {
  const std::string log = root_ / "log";
  const Outcome run = RunInNamespace({{root_ / "outside/secret", root_ / "tree/file"}}, out_,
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
      RunInNamespace({{root_ / "outside/secret", root_ / "tree/file"}}, out_, [this] {
        const Kelu::WipeResult result = Kelu::WipeFile((root_ / "tree/file").c_str());
        printf("%d %d %s", result.wiped, static_cast<int>(result.content), result.reason.c_str());
      });
  EXPECT_EQ(answer.out, "0 " + std::to_string(static_cast<int>(Kelu::WipeContent::kUntouched)) +
                            " something is mounted there");
  EXPECT_EQ(ReadFile(root_ / "outside/secret"), "outside data");
}

TEST_F(MountedNames, ADirectoryMountedInTheTreeIsNotWalked) {
  const Outcome run = RunInNamespace({{root_ / "outside/dir", root_ / "tree/sub"}}, out_,
                                     Kestrum({root_ / "tree/*", "1", "-s"}));
  if (run.status == kNoNamespace) GTEST_SKIP() << "no private mount namespace can be made here";
  EXPECT_EQ(ReadFile(root_ / "outside/dir/secret"), "outside data");
  EXPECT_TRUE(Contains(run.out, "Not walked: " + root_ / "tree/sub/ (something is mounted there)"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "Wiping: " + root_ / "tree/plain Successfully")) << run.out;
  EXPECT_FALSE(Contains(run.out, "secret")) << run.out;
}

const char kMountedReason[] = "something is mounted there";
const char kUnknownReason[] = "could not tell whether something is mounted there";

// A file bind-mounted into the tree from the same file system (one device
// on both sides) where statx cannot tell the mount: refused as in
// container profiles (ENOSYS, EPERM), where every source of the mount id is
// (no process file system either), and, through the seam, answering without
// a mount id as kernels before 5.8 do. The file outside keeps its content
// and the file is refused with the reason.
TEST_F(MountedNames, AFileBoundFromTheSameFileSystemIsRefusedWhereStatxCannotTell) {
  const std::string log = root_ / "log";
  const struct {
    const char* what;
    std::vector<kelu_test::Refusal> refusals;
    bool noProc;
    const char* reason;
  } kRuns[] = {
      {"statx refused (ENOSYS)", {{SYS_statx, ENOSYS}}, false, kMountedReason},
      {"statx refused (EPERM)", {{SYS_statx, EPERM}}, false, kMountedReason},
      {"every source refused",
       {{SYS_statx, EPERM}, {SYS_name_to_handle_at, EPERM}},
       true,
       kUnknownReason},
  };
  for (const auto& r : kRuns) {
    const Outcome run =
        RunInNamespace({{root_ / "outside/secret", root_ / "tree/file"}}, out_, [&] {
          // A process file system of nothing: no fdinfo to ask.
          if (r.noProc && mount("none", "/proc", "tmpfs", 0, "size=64k") != 0) _exit(kNoNamespace);
          if (!kelu_test::InstallRefusals(r.refusals)) _exit(kNoNamespace);
          Kestrum({root_ / "tree/*", "1", "-logfile:" + log})();
        });
    if (run.status == kNoNamespace) GTEST_SKIP() << "no private mount namespace can be made here";
    EXPECT_EQ(ReadFile(root_ / "outside/secret"), "outside data") << r.what;
    EXPECT_TRUE(Contains(run.out, "Wiping: " + root_ / "tree/file Failed!")) << r.what << run.out;
    EXPECT_TRUE(Contains(run.out, "Wiping: " + root_ / "tree/plain ")) << r.what << run.out;
    EXPECT_TRUE(Contains(ReadFile(log), std::string("@ WipeFile - ") + r.reason))
        << r.what << ReadFile(log);
    // Where no source had an answer, no call failed: the record gives no
    // error number.
    EXPECT_FALSE(Contains(ReadFile(log), "error code")) << r.what << ReadFile(log);
    WriteFile(root_ / "tree/plain", "plain");
  }

  // The routine's own answer where statx gives no mount id, and where
  // nothing else tells either.
  for (const bool anySource : {true, false}) {
    const Outcome answer =
        RunInNamespace({{root_ / "outside/secret", root_ / "tree/file"}}, out_, [&] {
          Kelu::GetDirPosixCalls().statx = kelu_test::StatxWithoutMountId;
          if (!anySource) {
            static char noProc[] = "/nonexistent-proc";
            Kelu::GetProcFsConfig().root = noProc;
            if (!kelu_test::InstallRefusals({{SYS_name_to_handle_at, ENOSYS}})) _exit(kNoNamespace);
          }
          const Kelu::WipeResult result = Kelu::WipeFile((root_ / "tree/file").c_str());
          printf("%d %d %s", result.wiped, static_cast<int>(result.content), result.reason.c_str());
        });
    EXPECT_EQ(answer.out, "0 " + std::to_string(static_cast<int>(Kelu::WipeContent::kUntouched)) +
                              " " + (anySource ? kMountedReason : kUnknownReason));
    EXPECT_EQ(ReadFile(root_ / "outside/secret"), "outside data");
  }
}

// A directory bound into the tree where nothing can tell the mount is not
// walked, and says why; no call failed, so its record gives no error number.
TEST_F(MountedNames, ADirectoryNothingCanTellTheMountOfIsNotWalked) {
  const std::string log = root_ / "log";
  const Outcome run = RunInNamespace({{root_ / "outside/dir", root_ / "tree/sub"}}, out_, [&] {
    if (mount("none", "/proc", "tmpfs", 0, "size=64k") != 0 ||
        !kelu_test::InstallRefusals({{SYS_statx, ENOSYS}, {SYS_name_to_handle_at, ENOSYS}})) {
      _exit(kNoNamespace);
    }
    Kestrum({root_ / "tree/*", "1", "-s", "-logfile:" + log})();
  });
  if (run.status == kNoNamespace) GTEST_SKIP() << "no private mount namespace can be made here";
  EXPECT_EQ(ReadFile(root_ / "outside/dir/secret"), "outside data");
  EXPECT_TRUE(Contains(run.out, "Not walked: " + root_ / "tree/sub/ (" + kUnknownReason + ")"))
      << run.out;
  EXPECT_FALSE(Contains(run.out, "secret")) << run.out;
  const std::string records = ReadFile(log);
  EXPECT_TRUE(Contains(records, "(main) kestrum - directory not walked, its files are not wiped\n"
                                "  dir path = " + root_ / "tree/sub/\n  reason   = " +
                                    kUnknownReason +
                                    "\n  mount id = none of statx, name_to_handle_at and "
                                    "/proc/self/fdinfo gave one\n["))
      << records;
  EXPECT_FALSE(Contains(records, "error code")) << records;
}

// The forking tests above, run with their output sent to a file (so fully
// buffered): a child must not hand back text its parent had buffered.
TEST(ForkingToolTests, PassWithTheirOutputSentToAFile) {
  std::string output;
  const int status =
      kelu_test::RunTestWithEnv("MountedNames.AFileMountedOnANameIsReportedFailedAndLeftUntouched",
                                kelu_test::FreshEnv(), &output, 60, {"--gtest_brief=1"});
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
