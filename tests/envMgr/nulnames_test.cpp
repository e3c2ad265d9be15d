// Temporary paths of the environment manager holding a NUL are refused as the
// directory services refuse them, and the directory named by the part before
// the NUL is neither made, used nor removed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "common/snapshot.h"
#include "envMgr/envmgr.h"
#include "file/sysfile.h"

namespace {

using namespace Kelu;

// Copies the stringEx by its size and not up to a terminator, so a NUL inside the name reaches the
// messages and comparisons intact.
std::string Str(const stringEx& s) { return std::string(s.data(), s.size()); }
// Builds the stringEx from data and size, so the NUL that WithNul places in the middle stays part
// of the name.
stringEx S(const std::string& s) { return stringEx(s.data(), s.size()); }

std::string WithNul(const std::string& before, const std::string& after) {
  // The NUL is added as a one-character std::string, because concatenating the literal "\0" would
  // add nothing; WithNul("new", "x") yields five characters: n, e, w, NUL, x.
  return before + std::string(1, '\0') + after;
}

TEST(EnvMgrTempNames, HoldingANulAreRefusedAndNameNoOtherDirectory) {
  char pattern[] = "/tmp/kelu_nulenv_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string dir = pattern;
  ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0700));
  std::ofstream(dir + "/sub/f") << "keep";

  struct Case {
    const char* what;
    const char* where;
    int code;
    std::function<void(CEnvMgr&)> call;
  };
  // The last case puts the NUL right after dir + "/sub", a real directory that holds a file, so
  // removing the part before the NUL would show in the snapshot.
  const Case kCases[] = {
      {"GenTempSubDir", "CDir::MakeDir", 8,
       [](CEnvMgr& m) { m.GenTempSubDir(S(WithNul("new", "x"))); }},
      {"GenTempFileName", "CDir::MakeDir", 8,
       [](CEnvMgr& m) { m.GenTempFileName(S(WithNul("sub", "x/deeper"))); }},
      {"CreateTempFile", "CDir::MakeDir", 8,
       [](CEnvMgr& m) {
         CSysFile file;
         m.CreateTempFile(file, S(WithNul("new", "")), FILE_ACCESS_WRITE, 0);
       }},
      {"SetTempDir with removal", "CDir::RemoveDir", 9,
       [&](CEnvMgr& m) { m.SetTempDir(S(WithNul(dir + "/sub", "x")), true); }},
  };
  // The snapshot is taken once, before any case runs, and every case is compared with it, so a
  // directory that any case makes, changes or removes is caught.
  const std::string before = kelu_test::TreeSnapshot(dir);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh manager for each case, pointed at dir without removal, keeps one case's temporary
    // state from reaching the next.
    CEnvMgr mgr(stringEx("%"), stringEx("%"));
    mgr.SetTempDir(S(dir), false);
    std::string message;
    // The code stays 0 when nothing is thrown, so a call that quietly succeeds fails the first
    // expectation.
    int code = 0;
    try {
      c.call(mgr);
    } catch (const dirExp& e) {
      message = Str(e.message);
      code = e.code;
    }
    EXPECT_EQ(c.code, code);
    // Position 0 means the message begins with the refusing function's name followed by " - ".
    EXPECT_EQ(0u, message.find(std::string(c.where) + " - ")) << message;
    EXPECT_NE(std::string::npos, message.find("the name holds a NUL character")) << message;
    EXPECT_EQ(before, kelu_test::TreeSnapshot(dir)) << "another directory was touched";
  }
  (void)system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
