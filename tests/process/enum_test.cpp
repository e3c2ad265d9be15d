#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "platform/procfs.h"
#include "process/child_util.h"
#include "process/process.h"
#include "process/procread.h"
#include "process/progpath.h"

namespace {

using Kelu::CProcess;
using Kelu::CTime;
using Kelu::CTimeSpan;
using Kelu::GetProcFsConfig;
using Kelu::PROC_ENTRY;
using Kelu::procExp;
using Kelu::stringEx;
using kelu_test::ChildTest;
using kelu_test::ExpectProcExp;
using kelu_test::kMissingPid;
using kelu_test::Lines;
using kelu_test::ScopedSeam;

// Copies exactly size() characters, so the result compares by value in EXPECT_EQ and find.
std::string S(const stringEx& s) { return std::string(s.c_str(), s.size()); }

std::string SelfExe() {
  char path[PATH_MAX];
  // readlink writes no terminating null, so the returned length bounds the string; on failure (-1)
  // the result is empty.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// An empty handle: what a failed Open leaves.
CProcess EmptyHandle() {
  CProcess handle;
  try {
    // kMissingPid is expected to make Open throw; the exception is swallowed so the handle keeps
    // the state a failed Open leaves, which later tests expect every method to refuse.
    handle.Open(kMissingPid);
  } catch (const procExp&) {
  }
  return handle;
}

// Points the process file system at an empty directory for a scope: a system
// without /proc.
class NoProc {
 public:
  // dir_ is declared before seam_, so the directory exists before the root is pointed at it. The
  // destructor body runs before seam_ restores the root.
  NoProc() : dir_(MakeDir()), seam_(GetProcFsConfig().root, dir_.c_str()) {}
  ~NoProc() { rmdir(dir_.c_str()); }

 private:
  static std::string MakeDir() {
    char name[] = "/tmp/kelu_noprocXXXXXX";
    // mkdtemp fills in the template in place. On failure the root points at a path that does not
    // exist, and the later rmdir simply fails.
    return mkdtemp(name) != nullptr ? name : "/nonexistent";
  }
  std::string dir_;
  ScopedSeam<const char*> seam_;
};

using ProcessEnum = ChildTest;

TEST_F(ProcessEnum, EnumAllProcAppendsTheLivePids) {
  CProcess child = Sleeper();
  // Three negative sentinels show that EnumAllProc appends and returns only the count it added.
  std::vector<int> pids = {-7, -8, -9};
  const int added = CProcess::EnumAllProc(pids);
  ASSERT_EQ(pids.size(), static_cast<size_t>(added) + 3);
  EXPECT_EQ(-7, pids[0]);
  EXPECT_EQ(-9, pids[2]);
  EXPECT_NE(pids.end(), std::find(pids.begin() + 3, pids.end(), getpid()));
  EXPECT_NE(pids.end(), std::find(pids.begin() + 3, pids.end(), child.GetPID()));
  for (size_t i = 3; i < pids.size(); ++i) EXPECT_GT(pids[i], 0);
}

// A stand-in process file system: numbered directories among entries that
// must not count.
class FakeProcRoot {
 public:
  FakeProcRoot() {
    char name[] = "/tmp/kelu_fakeprocXXXXXX";
    if (mkdtemp(name) == nullptr) return;
    root_ = name;
    // The expected list in the test below shows that "007", "+16" and "18x" count as 7, 16 and 18,
    // while "0", "-5", ".17", "abc" and "target" count as none.
    for (const char* dir : {"12", "0", "007", "+16", "18x", ".17", "abc", "-5", "target"}) {
      Make(dir, true);
    }
    Make("15", false);
    Make("file", false);
    Link("target", "13");  // a link to a directory counts as one
    Link("file", "14");    // a link to a file does not
    Link("missing", "19");  // nor does a dangling one
  }
  ~FakeProcRoot() {
    for (const std::string& path : made_) {
      // rmdir fails on files and links, so unlink removes those. It removes a link itself, never
      // its target.
      if (rmdir(path.c_str()) != 0) unlink(path.c_str());
    }
    rmdir(root_.c_str());
  }
  const char* Root() const { return root_.c_str(); }

 private:
  void Make(const std::string& name, bool dir) {
    const std::string path = root_ + "/" + name;
    if (dir) {
      mkdir(path.c_str(), 0700);
    } else {
      FILE* f = fopen(path.c_str(), "w");
      if (f != nullptr) fclose(f);
    }
    // Entries are inserted at the front, so the destructor removes them in reverse order of
    // creation.
    made_.insert(made_.begin(), path);
  }
  void Link(const std::string& target, const std::string& name) {
    const std::string path = root_ + "/" + name;
    symlink(target.c_str(), path.c_str());
    made_.insert(made_.begin(), path);
  }
  std::string root_;
  std::vector<std::string> made_;
};

// readdir that hides each entry's type, as file systems without one do.
struct dirent* UntypedReaddir(DIR* dir) {
  struct dirent* e = readdir(dir);
  // With DT_UNKNOWN the enumeration cannot trust d_type and must learn some other way whether an
  // entry is a directory; both passes must give the same pids.
  if (e != nullptr) e->d_type = DT_UNKNOWN;
  return e;
}

struct dirent* FailingReaddir(DIR*) {
  // A null return with errno set is how readdir reports an error rather than the end of the
  // stream. The message below shows it as error code 9.
  errno = EBADF;
  return nullptr;
}

TEST(ProcessEnumRoot, OnlyNumberedDirectoriesCountWithOrWithoutEntryTypes) {
  FakeProcRoot fake;
  ScopedSeam<const char*> root(GetProcFsConfig().root, fake.Root());
  const std::vector<int> expected = {7, 12, 13, 16, 18};
  for (const bool typed : {true, false}) {
    ScopedSeam<struct dirent* (*)(DIR*)> untyped(
        Kelu::GetDirPosixCalls().readdir, typed ? Kelu::GetDirPosixCalls().readdir : UntypedReaddir);
    // With one sentinel plus 5 ids the size is 6; sorting starts after the sentinel because
    // enumeration order is not fixed.
    std::vector<int> pids(1, -1);
    EXPECT_EQ(5, CProcess::EnumAllProc(pids)) << typed;
    ASSERT_EQ(6u, pids.size());
    EXPECT_EQ(-1, pids[0]);
    std::sort(pids.begin() + 1, pids.end());
    EXPECT_EQ(expected, std::vector<int>(pids.begin() + 1, pids.end())) << typed;
  }
}

TEST(ProcessEnumRoot, AMissingRootAndAFailedReadAreReported) {
  {
    ScopedSeam<const char*> root(GetProcFsConfig().root, "/nonexistent/kelu-proc");
    std::vector<int> pids;
    try {
      CProcess::EnumAllProc(pids);
      ADD_FAILURE() << "no exception";
    } catch (const procExp& e) {
      EXPECT_EQ(23, e.code);
      // The message is matched as a prefix (find returns 0), so lines after these three are
      // allowed. The root is shown with a trailing slash added.
      EXPECT_EQ(0u, S(e.message).find(Lines({"CProcess::EnumAllProc - failed enum process",
                                              "@ CDir::Open - error open dir, not exist",
                                              "  dir to open         = /nonexistent/kelu-proc/"})))
          << S(e.message);
    }
  }
  // Outside the inner scope the root is /proc again; only readdir fails here.
  ScopedSeam<struct dirent* (*)(DIR*)> failing(Kelu::GetDirPosixCalls().readdir, FailingReaddir);
  std::vector<int> pids;
  ExpectProcExp(23,
                Lines({"CProcess::EnumAllProc - failed enum process",
                       "@ PosixReadDir - error enum entries in the directory", "  error code = 9",
                       "  error desc = the argument does not refer to an open directory stream"}),
                [&] { CProcess::EnumAllProc(pids); });
}

TEST_F(ProcessEnum, ModulesOfThisProcessAreDistinctSortedFiles) {
  CProcess self;
  std::vector<stringEx> modules(1, stringEx("kept"));
  const int added = self.EnumAllModules(modules);
  ASSERT_EQ(modules.size(), static_cast<size_t>(added) + 1);
  EXPECT_EQ("kept", S(modules[0]));
  bool program = false;
  bool libc = false;
  for (size_t i = 1; i < modules.size(); ++i) {
    EXPECT_EQ('/', modules[i][0]);
    if (i > 1) {
      // Strictly increasing paths prove both the sort and that no duplicates remain.
      EXPECT_LT(S(modules[i - 1]), S(modules[i]));  // sorted, no duplicates
    }
    if (S(modules[i]) == SelfExe()) program = true;
    if (S(modules[i]).find("/libc.so") != std::string::npos) libc = true;
  }
  EXPECT_TRUE(program);
  EXPECT_TRUE(libc);

  std::vector<stringEx> found;
  // The uppercase pattern finds libc with the flag set. "libc.so*" finds nothing because a
  // wildcard must match the whole path from its leading slash.
  EXPECT_GE(self.FindModulesByWildcard(found, stringEx("*/LIBC.SO*"), true), 1);
  EXPECT_EQ(0, self.FindModulesByWildcard(found, stringEx("libc.so*"), false));

  // By regular expression the match may lie anywhere in the path; case and
  // shorthands as asked; a pattern that does not compile finds nothing.
  const size_t before = found.size();
  EXPECT_GE(self.FindModulesByRegex(found, stringEx("/libc\\.so"), false, false), 1);
  EXPECT_EQ('/', found[before][0]);
  EXPECT_EQ(0, self.FindModulesByRegex(found, stringEx("/LIBC\\.SO"), false, false));
  EXPECT_GE(self.FindModulesByRegex(found, stringEx("/LIBC\\.SO"), false, true), 1);
  const std::vector<stringEx> kept = found;
  // A pattern that fails to compile returns 0 and must not touch found, which the size check
  // against kept confirms.
  EXPECT_EQ(0, self.FindModulesByRegex(found, stringEx("libc[.]so("), false, false));
  EXPECT_EQ(kept.size(), found.size());
  std::vector<stringEx> digits;
  // The third argument turns on shorthands such as \d, so both calls must count the same modules.
  EXPECT_EQ(self.FindModulesByRegex(digits, stringEx("[[:digit:]]"), false, false),
            self.FindModulesByRegex(digits, stringEx("\\d"), true, false));
  // Every module path begins with '/', so an anchored digit can never match.
  EXPECT_EQ(0, self.FindModulesByRegex(digits, stringEx("^\\d"), true, false));
}

TEST_F(ProcessEnum, ModuleByAddressAndByBase) {
  CProcess self;
  // The address of a function in the test program lies in the executable's own mapping.
  const void* code = reinterpret_cast<const void*>(&SelfExe);
  EXPECT_EQ(SelfExe(), S(self.GetModuleFilePathByAny(code)));
  EXPECT_EQ(SelfExe(), S(Kelu::GetCallerModuleFilePath()));

  const char* any = "CProcess::GetModuleFilePathByAny - failed retrive the module's image path";
  ExpectProcExp(17,
                Lines({any, std::string("@ ") + any, "  given address = (nil)",
                       "  error desc    = module not found"}),
                [&] { self.GetModuleFilePathByAny(nullptr); });

  // The region that holds the code starts at a base; one byte further is none.
  std::vector<Kelu::PROC_MAP_ENTRY> map;
  Kelu::ReadProcMap(map, getpid());
  const uint64_t at = reinterpret_cast<uintptr_t>(code);
  for (const Kelu::PROC_MAP_ENTRY& e : map) {
    // Map ranges are half-open: start belongs to the region, end does not.
    if (e.start <= at && at < e.end) {
      const void* base = reinterpret_cast<const void*>(static_cast<uintptr_t>(e.start));
      const void* inside = reinterpret_cast<const void*>(static_cast<uintptr_t>(e.start + 1));
      // Only the exact start of the region names the module; start + 1 is expected to throw code
      // 17.
      EXPECT_EQ(SelfExe(), S(self.GetModuleFilePathByBase(base)));
      try {
        self.GetModuleFilePathByBase(inside);
        ADD_FAILURE() << "found a module at an address that starts none";
      } catch (const procExp& e) {
        EXPECT_EQ(17, e.code);
        EXPECT_NE(std::string::npos, S(e.message).find("  error desc   = module not found"));
      }
    }
  }
}

TEST_F(ProcessEnum, ImagePathsOfThisProcessAndAChild) {
  CProcess self;
  EXPECT_EQ(SelfExe(), S(self.GetBinFilePath()));
  CProcess child = Sleeper();
  // Right after the fork the child may still show the image it was forked from, so the path is
  // polled until it ends in /sleep.
  EXPECT_TRUE(kelu_test::PollUntil([&] {
    const std::string path = S(child.GetBinFilePath());
    return path.size() > 6 && path.substr(path.size() - 6) == "/sleep";
  }));

  // A child that ended has no image; its id is not looked at again.
  CProcess ended = Shell("exit 0");
  ASSERT_TRUE(ended.Wait());
  try {
    ended.GetBinFilePath();
    ADD_FAILURE() << "no exception";
  } catch (const procExp& e) {
    EXPECT_EQ(17, e.code);
    EXPECT_EQ("CProcess::GetBinFilePath - failed retrive the process' image path\n"
              "@ CProcess - the child process has ended\n  process id = " +
                  std::to_string(ended.GetPID()),
              S(e.message));
  }
}

TEST_F(ProcessEnum, ProcessSearchMatchesWholeImagePaths) {
  CProcess child = Sleeper();
  const int pid = child.GetPID();
  // State 'S' means the child is asleep inside sleep, so its image is settled before the search.
  ASSERT_TRUE(kelu_test::PollUntil([&] { return kelu_test::ProcessState(pid) == 'S'; }));
  std::vector<PROC_ENTRY> found(1, PROC_ENTRY{-1, stringEx("kept")});
  const int added = CProcess::FindProcByWildcard(found, stringEx("*/sleep"), false);
  EXPECT_EQ(found.size(), static_cast<size_t>(added) + 1);
  bool seen = false;
  for (size_t i = 1; i < found.size(); ++i) {
    if (found[i].pid == pid) seen = true;
    EXPECT_EQ("/sleep", S(found[i].path).substr(S(found[i].path).size() - 6));
  }
  EXPECT_TRUE(seen);
  std::vector<PROC_ENTRY> none;
  // Without a directory part the pattern cannot match a whole path, and none stays empty.
  EXPECT_EQ(0, CProcess::FindProcByWildcard(none, stringEx("sleep"), false));
  EXPECT_TRUE(none.empty());

  // By regular expression: anywhere in the image path unless anchored.
  std::vector<PROC_ENTRY> byRegex(1, PROC_ENTRY{-1, stringEx("kept")});
  // The fourth argument makes matching case-insensitive; "$" anchors the match at the end of the
  // path.
  EXPECT_GE(CProcess::FindProcByRegex(byRegex, stringEx("/SLEEP$"), false, true), 1);
  EXPECT_EQ("kept", S(byRegex[0].path));
  seen = false;
  for (size_t i = 1; i < byRegex.size(); ++i) {
    if (byRegex[i].pid == pid) seen = true;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(0, CProcess::FindProcByRegex(none, stringEx("/SLEEP$"), false, false));
  // Image paths start with '/', so "^sleep" never matches.
  EXPECT_EQ(0, CProcess::FindProcByRegex(none, stringEx("^sleep"), false, true));
  EXPECT_EQ(0, CProcess::FindProcByRegex(none, stringEx("("), false, true));
  EXPECT_TRUE(none.empty());
}

TEST(ProcessEnumFailures, EmptyHandlesAreRefused) {
  // The null pointers passed below are never used, since each call is expected to fail with code 1
  // first.
  CProcess empty = EmptyHandle();
  std::vector<stringEx> modules;
  ExpectProcExp(1, "CProcess::EnumAllModules - invalid object",
                [&] { empty.EnumAllModules(modules); });
  ExpectProcExp(1, "CProcess::GetModuleFilePathByAny - invalid object",
                [&] { empty.GetModuleFilePathByAny(nullptr); });
  ExpectProcExp(1, "CProcess::GetModuleFilePathByBase - invalid object",
                [&] { empty.GetModuleFilePathByBase(nullptr); });
  ExpectProcExp(1, "CProcess::GetBinFilePath - invalid object", [&] { empty.GetBinFilePath(); });
  ExpectProcExp(1, "CProcess::GetTimes - invalid object",
                [&] { empty.GetTimes(nullptr, nullptr, nullptr, nullptr); });
  uint64_t a = 0;
  uint64_t b = 0;
  ExpectProcExp(1, "CProcess::GetMemUsage - invalid object", [&] { empty.GetMemUsage(a, b); });
  ExpectProcExp(1, "CProcess::GetFileOpenLimits - invalid object",
                [&] { empty.GetFileOpenLimits(a, b); });
}

TEST(ProcessEnumFailures, WithoutProcTheReadersFailAndTheLimitsStillWork) {
  NoProc noProc;
  // An empty mount point lists no process.
  std::vector<int> pids;
  // An empty root is not an error: no entries means zero ids and no exception.
  EXPECT_EQ(0, CProcess::EnumAllProc(pids));
  EXPECT_TRUE(pids.empty());
  CProcess self;
  CTime start;
  try {
    self.GetTimes(&start, nullptr, nullptr, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const procExp& e) {
    EXPECT_EQ(26, e.code);
    EXPECT_EQ(0u, S(e.message).find("CProcess::GetTimes - failed retrive process times\n@ "));
  }
  uint64_t peak = 0;
  uint64_t size = 0;
  try {
    self.GetMemUsage(peak, size);
    ADD_FAILURE() << "no exception";
  } catch (const procExp& e) {
    EXPECT_EQ(19, e.code);
    EXPECT_EQ(0u,
              S(e.message).find(
                  "CProcess::GetMemUsage - failed retrive the process' memory usage status\n@ "));
  }
  uint64_t soft = 0;
  uint64_t hard = 0;
  // The open-file limits are still read without /proc, so they do not depend on it.
  self.GetFileOpenLimits(soft, hard);
  EXPECT_GT(soft, 0u);
  // The program path falls back to the name it is given.
  EXPECT_EQ(S(Kelu::CDir::FindInPath(stringEx("sh"))), S(Kelu::GetProgramFilePath("sh", nullptr)));
  EXPECT_EQ("", S(Kelu::GetCmdLineArgs()));
}

TEST(SystemFigures, CpuTimesAndMemoryAreReported) {
  // Every output pointer may be null.
  Kelu::GetSysCpuTimes(nullptr, nullptr, nullptr);
  Kelu::GetSysMemStatus(nullptr, nullptr, nullptr, nullptr);
  // Each output starts at -1, so a value left unwritten fails the checks below.
  int64_t user = -1;
  int64_t kernel = -1;
  int64_t idle = -1;
  Kelu::GetSysCpuTimes(&user, &kernel, &idle);
  EXPECT_GT(user + kernel + idle, 0);
  EXPECT_GE(user, 0);
  int64_t total = 0;
  int64_t available = 0;
  int64_t totalVirtual = 0;
  int64_t availableVirtual = 0;
  Kelu::GetSysMemStatus(&total, &available, &totalVirtual, &availableVirtual);
  EXPECT_GT(total, 0);
  EXPECT_GT(available, 0);
  EXPECT_LE(available, total);
  // Virtual memory includes physical memory, so its total is at least the physical total.
  EXPECT_GE(totalVirtual, total);
  EXPECT_LE(availableVirtual, totalVirtual);
}

}  // namespace
