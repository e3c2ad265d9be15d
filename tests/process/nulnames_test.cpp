// The texts of a child holding a NUL (an argument, the working directory, an
// environment assignment, the user name) are refused with procExp 2 before
// anything starts: the system would take the part before the NUL, another
// file, directory, value or user. A NUL between the arguments of a command
// line stays what the tokenizer makes of it, a blank.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cmdline/cmdline.h"
#include "common/snapshot.h"
#include "common/text.h"
#include "process/child.h"
#include "process/process.h"
#include "process/procread.h"

namespace {

using Kelu::CProcess;
using Kelu::fileExp;
using Kelu::klExp;
using Kelu::procExp;
using Kelu::stringEx;
using kelu_test::S;
using kelu_test::Str;

// Reads the whole file. A path that cannot be opened gives "<missing>", which no expected content
// equals, so a missing file fails the comparison with a readable value.
std::string Content(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Joins the two parts around one NUL byte. std::string(1, '\0') is needed because a literal
// holding \0 would end the text there. WithNul("ab", "x") has size 4, and the part before its NUL
// is "ab".
std::string WithNul(const std::string& before, const std::string& after) {
  return before + std::string(1, '\0') + after;
}

// Each test gets a fresh directory holding caf, with content "keep", and an empty sub, so any
// write a cut name would cause shows in the tree snapshot.
class ChildNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing X's of this array in place, so pattern then names the
    // directory it created.
    char pattern[] = "/tmp/kelu-nulchildXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    std::ofstream(dir_ + "/caf") << "keep";
    ASSERT_EQ(0, mkdir((dir_ + "/sub").c_str(), 0700));
    // A child switched to nobody may pass through and write in sub.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0711));
    ASSERT_EQ(0, chmod((dir_ + "/sub").c_str(), 0777));
  }
  // The mkdtemp name holds no quote, so the single quotes keep the path one shell word; the
  // command's result is cast away.
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
};

TEST_F(ChildNames, HoldingANulAreRefusedBeforeAnythingStarts) {
  const std::vector<stringEx> none;
  // Each command, cut at its NUL, would write over caf or write in sub.
  const std::string toCaf = "/bin/sh -c 'echo new > " + WithNul(dir_ + "/caf", "x'");
  const std::string here = "/bin/sh -c 'echo new > here'";
  struct Case {
    const char* what;
    const char* where;
    std::function<int(CProcess&)> start;
  };
  // what labels the trace; where is the function name that the refusal message must begin with,
  // followed by " - ".
  const Case kCases[] = {
      {"argument", "CProcess::Create",
       [&](CProcess& c) { return c.Create(S(toCaf), stringEx(), none, -1, false, false); }},
      {"escaped argument", "CProcess::Create",
       [&](CProcess& c) {
         // The blanks are escaped instead of quoted, and the NUL comes right after a backslash, so
         // the tokenizer meets it as an escaped character; it must still be refused.
         return c.Create(S("/bin/sh -c echo\\ new\\ >" + dir_ + "/caf\\" + WithNul("", "x")),
                         stringEx(), none, -1, false, false);
       }},
      {"work dir", "CProcess::Create",
       [&](CProcess& c) {
         // Cut at the NUL, the working directory would be sub, where here would be written.
         return c.Create(S(here), S(WithNul(dir_ + "/sub", "x")), none, -1, false, false);
       }},
      {"environment", "CProcess::Create",
       [&](CProcess& c) {
         // The NUL sits in the value of the assignment; cut there, KELU_T would name caf.
         return c.Create(S("/bin/sh -c 'echo new > \"$KELU_T\"'"), stringEx(),
                         {S("KELU_T=" + WithNul(dir_ + "/caf", "x"))}, -1, false, false);
       }},
      {"user", "CProcess::Create",
       [&](CProcess& c) {
         // The user-name overload: cut at the NUL, the user would be nobody, running here in sub,
         // which SetUp opened to other users.
         return c.Create(S(WithNul("nobody", "x")), stringEx(), stringEx(), S(here),
                         S(dir_ + "/sub"), none, -1, false, false);
       }},
      {"pipes", "CProcess::Create",
       [&](CProcess& c) {
         Kelu::CPipe out, in;
         return c.Create(out, in, S(toCaf), stringEx(), none, -1, false, false);
       }},
      {"PosixFork", "PosixFork",
       [&](CProcess&) {
         // The bare fork path is expected to report under its own name, not CProcess::Create.
         return Kelu::PosixFork(S(toCaf), stringEx(), none, -1, false, false, stringEx(),
                                nullptr, nullptr, nullptr);
       }},
      {"RunCommand", "CProcess::Create",
       [&](CProcess&) {
         // RunCommand's refusal is expected to begin with CProcess::Create as well.
         Kelu::byteEx out, err;
         return Kelu::RunCommand(S(toCaf), out, err, false, stringEx(), -1, none);
       }},
  };
  // Taken once, so every case is compared with this state: a write in one case fails that case and
  // each one after it.
  const std::string before = kelu_test::TreeSnapshot(dir_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CProcess child;
    std::string failure;
    int code = 0;
    try {
      // If the call returns instead of throwing, code stays 0 and failure stays empty, so the
      // checks below fail for this case.
      const int pid = c.start(child);
      // Started after all: wait for it, so that what it did shows.
      if (child.GetPID() != pid) child.__SetPid(pid);
      child.Wait();
    } catch (const procExp& e) {
      failure = Str(e.message);
      code = e.code;
    } catch (const klExp& e) {
      // Any other klExp also leaves code at 0; it is reported on its own so that its message
      // shows.
      ADD_FAILURE() << "another exception: " << Str(e.message);
    }
    EXPECT_EQ(2, code);
    // find returning 0 means the message begins with the function name and " - ".
    EXPECT_EQ(0u, failure.find(std::string(c.where) + " - ")) << failure;
    EXPECT_NE(std::string::npos, failure.find("the name holds a NUL character")) << failure;
    // The message must not carry the NUL itself.
    EXPECT_EQ(std::string::npos, failure.find('\0')) << failure;
    EXPECT_EQ(before, kelu_test::TreeSnapshot(dir_)) << "another file was written";
  }
}

// Two NULs separate /bin/sh, -c and the quoted script. Read as blanks, they give /bin/sh -c 'echo
// new > out' run in sub, which must write sub/out.
TEST_F(ChildNames, ANulBetweenArgumentsStaysABlank) {
  CProcess child;
  child.Create(S(WithNul("/bin/sh", "-c") + std::string(1, '\0') + "'echo new > out'"),
               S(dir_ + "/sub"), std::vector<stringEx>(), -1, false, false);
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(0, child.GetExitCode());
  EXPECT_EQ("new\n", Content(dir_ + "/sub/out"));
}

TEST_F(ChildNames, HoldingANulNeitherSwitchNorReplaceTheProcess) {
  // Each runs in a child of the test, which either call would change for good.
  struct Case {
    const char* what;
    const char* where;
    std::function<void()> call;
  };
  const std::string toCaf = "echo new > " + WithNul(dir_ + "/caf", "x");
  const Case kCases[] = {
      {"SwitchUser", "SwitchUser", [] { Kelu::SwitchUser(S(WithNul("nobody", "x"))); }},
      {"PosixExec", "PosixExec",
       [&] {
         // PosixExec takes the parsed /bin/sh, -c and a script whose target name holds the NUL.
         Kelu::CCmdLineParser parser(stringEx("-"), stringEx(":"), 1);
         parser.Parse(std::vector<stringEx>{S("/bin/sh"), S("-c"), S(toCaf)});
         Kelu::PosixExec(parser);
       }},
  };
  const std::string before = kelu_test::TreeSnapshot(dir_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Read before the fork so that the child can check that the refused call left its effective
    // user as it was.
    const uid_t uid = geteuid();
    // Flushes the stdio buffers, so text buffered before the fork is not written a second time by
    // the child.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // 1 stays if the call returns without throwing; 2 marks a procExp with the wrong code or
      // text, or a changed user; 3 marks any other exception.
      int status = 1;
      try {
        c.call();
      } catch (const procExp& e) {
        const std::string text = Str(e.message);
        status = e.code == 2 && text.find(std::string(c.where) + " - ") == 0 &&
                         text.find("the name holds a NUL character") != std::string::npos &&
                         geteuid() == uid
                     ? 0
                     : 2;
      } catch (...) {
        status = 3;
      }
      // _exit ends the child without running atexit handlers or flushing stdio again.
      _exit(status);
    }
    int status = -1;
    // The parent waits for this one child; only a normal exit with status 0 passes.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(before, kelu_test::TreeSnapshot(dir_)) << "another file was written";
  }
}

TEST_F(ChildNames, ALinkNameHoldingANulIsNotRead) {
  // The link points at /bin/sh, so a name cut at the NUL would resolve. The read must fail with
  // fileExp 35 and leave out, which held "old", empty.
  ASSERT_EQ(0, symlink("/bin/sh", (dir_ + "/lnk").c_str()));
  stringEx out("old");
  try {
    Kelu::PosixReadLink(out, S(WithNul(dir_ + "/lnk", "x")));
    ADD_FAILURE() << "the link was read: " << Str(out);
  } catch (const fileExp& e) {
    EXPECT_EQ(35, e.code);
    EXPECT_NE(std::string::npos, Str(e.message).find("the name holds a NUL character"))
        << Str(e.message);
  }
  EXPECT_EQ("", Str(out));
}

}  // namespace
