#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/child.h"
#include "string/bytex.h"

namespace {

using Kelu::byteEx;
using Kelu::RunCommand;
using Kelu::stringEx;

std::string Text(const byteEx& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct Result {
  std::string out;
  std::string err;
  int code;
};

Result Collect(const std::string& commandLine, const std::string& workDir = "",
               const std::vector<stringEx>& env = {}) {
  byteEx out;
  byteEx err;
  // Buffers that held data before: only the child's output is left in them.
  out.assign(reinterpret_cast<const unsigned char*>("old"), 3);
  err.assign(reinterpret_cast<const unsigned char*>("old"), 3);
  const int code = RunCommand(stringEx(commandLine.c_str()), out, err, false,
                              stringEx(workDir.c_str()), -1, env);
  return Result{Text(out), Text(err), code};
}

TEST(RunCommand, CollectsBothStreamsAndTheExitCode) {
  const struct {
    std::string commandLine;
    Result expected;
  } kCases[] = {
      {"echo hello", {"hello\n", "", 0}},
      {"/bin/sh -c 'echo oops >&2; exit 2'", {"", "oops\n", 2}},
      {"/bin/sh -c 'echo a; echo b >&2; echo c'", {"a\nc\n", "b\n", 0}},
      {"/nonexistent/kelu-prog", {"", "", 255}},
      {"/bin/sh -c 'kill -KILL $$'", {"", "", 9}},
      // The child's input is empty and closed: cat ends at once.
      {"cat", {"", "", 0}},
  };
  for (const auto& c : kCases) {
    const Result r = Collect(c.commandLine);
    EXPECT_EQ(c.expected.out, r.out) << c.commandLine;
    EXPECT_EQ(c.expected.err, r.err) << c.commandLine;
    EXPECT_EQ(c.expected.code, r.code) << c.commandLine;
  }
}

TEST(RunCommand, WorkingFolderAndEnvironmentReachTheChild) {
  const Result r = Collect("/bin/sh -c 'pwd; echo $KELU_R'", "/tmp", {stringEx("KELU_R=set")});
  EXPECT_EQ("/tmp\nset\n", r.out);
  EXPECT_EQ(0, r.code);
}

TEST(RunCommand, LargeOutputOnBothStreamsArrivesWholeWithoutDeadlock) {
  // Each stream far beyond what a pipe holds, in both orders and interleaved:
  // a collector that waited on one stream while the child is blocked on the
  // other would hang here.
  const size_t kBytes = 1 << 20;
  const struct {
    const char* script;
  } kCases[] = {
      {"head -c 1048576 /dev/zero | tr '\\\\0' o; head -c 1048576 /dev/zero | tr '\\\\0' e >&2"},
      {"head -c 1048576 /dev/zero | tr '\\\\0' e >&2; head -c 1048576 /dev/zero | tr '\\\\0' o"},
      {"i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr '\\\\0' o; "
       "head -c 65536 /dev/zero | tr '\\\\0' e >&2; i=$((i+1)); done"},
  };
  for (const auto& c : kCases) {
    const Result r = Collect(std::string("/bin/sh -c \"") + c.script + "\"");
    EXPECT_EQ(0, r.code) << c.script;
    EXPECT_EQ(std::string(kBytes, 'o'), r.out) << c.script;
    EXPECT_EQ(std::string(kBytes, 'e'), r.err) << c.script;
  }
}

TEST(RunCommand, OutputThatComesLateIsWaitedFor) {
  const Result r = Collect("/bin/sh -c 'sleep 1; echo late'");
  EXPECT_EQ("late\n", r.out);
  EXPECT_EQ(0, r.code);
}

}  // namespace
