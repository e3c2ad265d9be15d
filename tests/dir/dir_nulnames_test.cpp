// Paths holding a NUL name no file: every narrow operation of the directory
// services that hands a path to the system refuses such a path with its own
// code, and the existence tests answer false. Nothing named by the part
// before the NUL, which the system would have been handed, is touched.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/snapshot.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/sysfile.h"

namespace {

using Kelu::CDir;
using Kelu::dirExp;
using Kelu::klExp;
using Kelu::stringEx;
using Kelu::sysfileExp;
using kelu_test::S;
using kelu_test::ScopedCwd;
using kelu_test::ScopedEnv;
using kelu_test::Str;
using kelu_test::TempDir;
using kelu_test::WriteText;

// dir + "/" + name + NUL + "x": a path whose part before the NUL names name.
std::string Nul(const TempDir& dir, const std::string& name) {
  // The trailing "x" puts the NUL inside the string rather than at its end, so any call that
  // handed c_str() to the system would reach dir/name, an entry the fixture has made.
  return dir / name + std::string(1, '\0') + "x";
}

// Returns a CDir opened on path with both flags false; every caller passes a directory the fixture
// has already made.
CDir Opened(const std::string& path) {
  CDir dir;
  dir.Open(S(path), false, false);
  return dir;
}

// Gives an empty string when getcwd fails, for example on a path longer than the 4096-byte buffer,
// so that comparison then fails instead of reading garbage.
std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Each test gets a fresh temporary directory whose entries are what the NUL paths would name if
// the part after the NUL were dropped.
class DirNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.path().empty());
    ASSERT_TRUE(WriteText(d_ / "caf", "keep"));
    // Setting the mode explicitly keeps it independent of the umask, so SetAttributes(caf, 0600)
    // reaching the real file would be a visible change.
    ASSERT_EQ(0, chmod((d_ / "caf").c_str(), 0644));
    ASSERT_TRUE(WriteText(d_ / "other", "other"));
    ASSERT_TRUE(WriteText(d_ / "run", "#!/bin/sh\n"));
    // run is executable, so IsExecutable and IsFileInPath would answer true for it if the NUL were
    // ignored.
    ASSERT_EQ(0, chmod((d_ / "run").c_str(), 0755));
    ASSERT_EQ(0, mkdir((d_ / "sub").c_str(), 0755));
    ASSERT_TRUE(WriteText(d_ / "sub/f", "keep"));
    // The empty bak is the held directory of the BackupFile case; a backup written through would
    // appear in it.
    ASSERT_EQ(0, mkdir((d_ / "bak").c_str(), 0755));
  }

  TempDir d_;
};

TEST_F(DirNames, HoldingANulAreRefusedWithTheOperationsCodeAndTouchNothing) {
  const std::string caf = Nul(d_, "caf");
  const std::string sub = Nul(d_, "sub");
  const std::string fresh = Nul(d_, "new");
  const std::string other = d_ / "other";
  // Relative names resolve against the directory, and a search of the
  // command path looks there too.
  ScopedCwd cwd(d_.path());
  ASSERT_TRUE(cwd.ok());
  ScopedEnv path("PATH", d_.path().c_str());

  struct Case {
    const char* where;
    bool dirClass;  // dirExp, else sysfileExp (the whole-file forms)
    // The numeric code the refusal must carry; each operation has its own, for example 14 for both
    // RemoveFile forms and 16 for both TransferFile forms.
    int code;
    std::function<void()> call;
  };
  const Case kCases[] = {
      {"CDir::Open", true, 3, [&] { CDir().Open(S(sub), false, false); }},
      {"CDir::Open", true, 3, [&] { CDir().Open(S(sub), true, true); }},
      {"CDir::Open", true, 3, [&] { CDir().Open(S(fresh), true, false); }},
      {"CDir::Open", true, 3,
       [&] {
         std::vector<stringEx> out;
         // The NUL sits in the pattern's directory part, so the expected "CDir::Open" prefix shows
         // that the refusal comes from opening sub, not from the listing.
         stringEx pattern = S("sub" + std::string(1, '\0') + "x/*");
         Opened(d_.path()).GetAllFiles(out, pattern, false, true, false);
       }},
      {"CDir::MakeDir", true, 8, [&] { CDir::MakeDir(S(fresh), true); }},
      {"CDir::MakeDir", true, 8, [&] { CDir::MakeDir(S(sub + "/deeper"), true); }},
      {"CDir::MakeDir", true, 8,
       [&] { Opened(d_.path()).MakeDirHere(S("new" + std::string(1, '\0')), false); }},
      {"CDir::GetAttributes", true, 4, [&] { CDir::GetAttributes(S(caf)); }},
      {"CDir::SetAttributes", true, 5, [&] { CDir::SetAttributes(S(caf), 0600); }},
      {"CDir::SetPwd", true, 13, [&] { CDir::SetPwd(S(sub)); }},
      {"CDir::RemoveFile", true, 14, [&] { CDir::RemoveFile(S(caf)); }},
      {"CDir::RemoveFile", true, 14,
       [&] { Opened(d_.path()).RemoveFileHere(S("caf" + std::string(1, '\0'))); }},
      {"CDir::ForceRemoveFile", true, 14, [&] { CDir::ForceRemoveFile(S(caf), false); }},
      {"CDir::TransferFile", true, 16,
       [&] { CDir::TransferFile(S(caf), S(d_ / "moved"), false, false, true); }},
      {"CDir::TransferFile", true, 16,
       [&] { CDir::TransferFile(S(other), S(caf), true, false, true); }},
      {"CDir::ForceTransferFile", true, 16,
       [&] { CDir::ForceTransferFile(S(other), S(caf), false, true, false, true); }},
      {"CDir::DuplicateFile", true, 15,
       [&] { CDir::DuplicateFile(S(caf), S(d_ / "copy"), false, false); }},
      {"CDir::DuplicateFile", true, 15,
       [&] { CDir::DuplicateFile(S(other), S(caf), true, false); }},
      {"CDir::MakeHardLink", true, 24, [&] { CDir::MakeHardLink(S(d_ / "hard"), S(caf)); }},
      {"CDir::MakeHardLink", true, 24, [&] { CDir::MakeHardLink(S(caf), S(other)); }},
      {"CDir::MakeSymbolicLink", true, 23,
       [&] { CDir::MakeSymbolicLink(S(d_ / "soft"), S(caf), stringEx(), stringEx(), stringEx()); }},
      {"CDir::MakeSymbolicLink", true, 23,
       [&] { CDir::MakeSymbolicLink(S(caf), S(other), stringEx(), stringEx(), stringEx()); }},
      {"CDir::MakeSymbolicLink", true, 23,
       [&] {
         // Here the NUL path is the fifth argument rather than either link name, and it must still
         // be refused with 23.
         CDir::MakeSymbolicLink(S(d_ / "script"), S(other), stringEx(), stringEx(), S(sub));
       }},
      {"CDir::MakeSymbolicLink", true, 23,
       [&] {
         // The NUL is in the third argument, which is no path of the tree, and the call must still
         // be refused.
         CDir::MakeSymbolicLink(S(d_ / "script"), S(other), S("a" + std::string(1, '\0')),
                                stringEx(), stringEx());
       }},
      {"CDir::RemoveDir", true, 9, [&] { CDir::RemoveDir(S(sub), true, true); }},
      {"CDir::DuplicateDir", true, 10,
       [&] { CDir::DuplicateDir(S(sub), S(d_ / "copydir"), true, true, true, false); }},
      {"CDir::DuplicateDir", true, 10,
       [&] { CDir::DuplicateDir(S(d_ / "sub"), S(fresh), true, true, true, false); }},
      {"CDir::TransferDir", true, 11,
       [&] { CDir::TransferDir(S(sub), S(d_ / "moveddir"), true); }},
      {"CDir::TransferDir", true, 11,
       [&] { CDir::TransferDir(S(d_ / "sub"), S(fresh), true); }},
      {"CDir::FindInPath", true, 7,
       [&] { CDir::FindInPath(S("caf" + std::string(1, '\0') + "x")); }},
      {"CDir::BackupFile", true, 15,
       [&] { Opened(d_ / "bak").BackupFile(S(caf), 3, false); }},
      {"CSysFile::Open", false, 4,
       [&] { CDir::WriteFile(S(caf), S("new"), false, false); }},
      {"CSysFile::Open", false, 4,
       [&] {
         stringEx out;
         CDir::ReadFile(S(caf), out);
       }},
  };
  // Taken once, before any case runs: a change made by one case fails that case and every case
  // after it.
  const std::string before = kelu_test::TreeSnapshot(d_.path());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.where);
    bool thrown = false;
    bool dirClass = false;
    int code = 0;
    std::string message;
    // dirExp and sysfileExp are caught first; any other klExp counts as a failure of its own, and
    // anything else escapes the test.
    try {
      c.call();
    } catch (const dirExp& e) {
      thrown = dirClass = true;
      code = e.code;
      message = Str(e.message);
    } catch (const sysfileExp& e) {
      thrown = true;
      code = e.code;
      message = Str(e.message);
    } catch (const klExp& e) {
      ADD_FAILURE() << "another exception: " << Str(e.message);
    }
    EXPECT_TRUE(thrown) << "the path was passed on";
    EXPECT_EQ(c.dirClass, dirClass);
    EXPECT_EQ(c.code, code);
    // The message must begin with the operation's name and " - ", for example "CDir::Open - ".
    EXPECT_EQ(0u, message.find(std::string(c.where) + " - ")) << message;
    EXPECT_NE(std::string::npos, message.find("the name holds a NUL character")) << message;
    // The offending name must not be copied raw into the message.
    EXPECT_EQ(std::string::npos, message.find('\0')) << message;
    EXPECT_EQ(before, kelu_test::TreeSnapshot(d_.path())) << "something was changed";
    // After every case, including SetPwd, the working directory must still be the one ScopedCwd
    // set.
    EXPECT_EQ(d_.path(), Cwd());
  }
}

TEST_F(DirNames, HoldingANulNameNothingThatExists) {
  // The directory is opened before PATH changes; IsFileInPath then searches only d_, where run
  // exists without the NUL.
  const CDir held = Opened(d_.path());
  ScopedEnv path("PATH", d_.path().c_str());
  const std::string nul(1, '\0');
  EXPECT_FALSE(CDir::IsFileExist(S(Nul(d_, "caf"))));
  EXPECT_FALSE(CDir::IsDirExist(S(Nul(d_, "sub"))));
  EXPECT_FALSE(CDir::IsExecutable(S(Nul(d_, "run"))));
  EXPECT_FALSE(CDir::IsFileInPath(S("run" + nul)));
  EXPECT_FALSE(held.IsSubFileExist(S("caf" + nul)));
  EXPECT_FALSE(held.IsSubDirExist(S("sub" + nul + "x")));
  // A name of a directory that holds a NUL is no directory: split as text.
  stringEx dir = S(Nul(d_, "sub"));
  // For d_/sub, a NUL and "x", the last slash is the one before "sub", so the result is d_
  // followed by "/".
  CDir::GetPathDir(dir);
  EXPECT_EQ(d_.path() + "/", Str(dir));
}

}  // namespace
