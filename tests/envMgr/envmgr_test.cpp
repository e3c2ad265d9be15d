// The environment manager: expansion through a manager, its variables, the
// process-wide functions with and without an installed manager, temporary
// directories and files, and installing managers from several threads.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "dir/dir_test_util.h"
#include "envMgr/envmgr.h"
#include "file/posix_file.h"
#include "misc/envvar.h"
#include "registry/reg_test_util.h"

using namespace Kelu;

namespace {

std::string S(const stringEx& s) { return std::string(s.data(), s.size()); }

CSharedHandle<CEnvMgr> NewMgr(const char* open, const char* close) {
  return CSharedHandle<CEnvMgr>(new CEnvMgr(stringEx(open), stringEx(close)));
}

std::string Expand(CEnvMgr& mgr, const char* text) {
  stringEx s(text);
  mgr.ExpandVars(s);
  return S(s);
}

bool Exists(const std::string& path, bool dir) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

// Every test leaves the process without an installed manager.
class EnvMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnvMgrSetManager(CSharedHandle<CEnvMgr>());
    ::setenv("KT_HOME", "/home/kt", 1);
    ::setenv("KT_BOTH", "from-env", 1);
    ::unsetenv("KT_UNSET");
  }
  void TearDown() override { EnvMgrSetManager(CSharedHandle<CEnvMgr>()); }
};

TEST_F(EnvMgrTest, ExpansionWithPercentMarkers) {
  CEnvMgr mgr(stringEx("%"), stringEx("%"));
  mgr.SetVar("A", "x");
  mgr.SetVar("KT_BOTH", "from-store");
  mgr.SetVar("SELF", "%SELF%");
  mgr.SetVar("HOMECOPY", "$KT_HOME");
  mgr.SetVar("NEST", "<%A%>");
  mgr.SetVar("EMPTY", "");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%A%/%KT_HOME%", "x//home/kt"},
      {"%a%", "x"},                       // stored names ignore case
      {"%KT_BOTH%", "from-store"},        // the manager before the environment
      {"$KT_BOTH", "from-env"},           // "$" references read the environment only
      {"100%%", "100%"},                  // doubled marker: one at the end
      {"100%", "100"},                    // lone marker at the very end goes
      {"%", ""},
      {"%%A%%", "%A%"},
      {"%KT_UNSET%", "%KT_UNSET%"},       // found nowhere: stays
      {"%KT_UNSET%A%", "%KT_UNSET%A"},    // scanning resumes after the close marker
      {"%SELF%", "%SELF%"},
      {"%HOMECOPY%", "/home/kt"},         // the final environment pass
      {"%NEST%%A%", "<x>x"},              // an inserted value expands in the next pass
      {"%EMPTY%|", "|"},                  // a stored empty value still replaces
      {"50%off %A", "50%off %A"},         // no close marker
      {"a%%%A%", "a%x"},
      {"$$%A%", "$x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, Expand(mgr, c.in)) << c.in;
}

TEST_F(EnvMgrTest, ExpansionWithOtherMarkers) {
  CEnvMgr angle(stringEx("<("), stringEx(")>"));
  angle.SetVar("A", "x");
  EXPECT_EQ("x", Expand(angle, "<(A)>"));
  EXPECT_EQ("<A>", Expand(angle, "<A>"));
  EXPECT_EQ("<(A)>", Expand(angle, "<<(A)>"));  // "<<" is one "<", not a reference
  EXPECT_EQ("(A)>/home/kt", Expand(angle, "(A)><(KT_HOME)>"));
  EXPECT_EQ("<(A", Expand(angle, "<(A"));

  // With "${" and "}" the environment pass turns "$$" into "$" and the
  // escape step is skipped.
  CEnvMgr dollar(stringEx("${"), stringEx("}"));
  dollar.SetVar("A", "x");
  EXPECT_EQ("x/$A/$/home/kt", Expand(dollar, "${A}/$$A/$$${KT_HOME}"));

  // Empty markers: only the environment expansion applies.
  CEnvMgr none{stringEx(), stringEx()};
  none.SetVar("A", "x");
  EXPECT_EQ("%A%/%%/home/kt", Expand(none, "%A%/%%$KT_HOME"));
}

// Markers whose open marker begins with its first character twice ("{{",
// "<<") expand: in a run of marker characters the open marker is the run's
// end, the characters before it are escapes, and a doubled character where no
// reference can begin becomes one.
TEST_F(EnvMgrTest, ExpansionWithEveryPairOfMarkers) {
  struct Case {
    const char* open;
    const char* close;
    const char* in;
    const char* out;
  } const cases[] = {
      {"{{", "}}", "{{A}}", "x"},
      {"{{", "}}", "a {{A}} b", "a x b"},
      {"{{", "}}", "{{KT_HOME}}/{{A}}", "/home/kt/x"},
      {"{{", "}}", "{{REF}}", "x"},                  // a value holding a reference
      {"{{", "}}", "{{KT_UNSET}}", "{{KT_UNSET}}"},  // found nowhere: stays as written
      {"{{", "}}", "{{{A}}", "{x"},                  // a lone character before the open marker
      {"{{", "}}", "{{{{A}}", "{x"},                 // an escape before it
      {"{{", "}}", "{{A}} {{ b", "x { b"},           // no close marker follows: an escape
      {"{{", "}}", "{{A", "{A"},
      {"{{", "}}", "a{{{", "a{"},  // a lone one at the very end goes
      {"{{", "}}", "}}{{A}}}}", "}}x}}"},
      {"<<", ">>", "<<A>>", "x"},
      {"<<", ">>", "<<A>><<<<", "x<<"},
      {"<<(", ")>", "<<(A)>", "x"},
      {"<<(", ")>", "<<<(A)>", "<x"},
      {"<<(", ")>", "<<x <<(A)>", "<x x"},
      {"%%", "%%", "%%A%%", "x"},
      {"%%", "%%", "%%A%% 100%%%%", "x 100%%"},
      {"[[[", "]]]", "[[[A]]] [[A]]]", "x [A]]]"},
      // One character, or a different second one: the doubled character
      // comes first.
      {"%", "%", "%%A%%", "%A%"},
      {"%", "%", "a%%%A%", "a%x"},
      {"<(", ")>", "<<(A)>", "<(A)>"},
      {"<(", ")>", "<(REF)>", "x"},
  };
  for (const Case& c : cases) {
    CEnvMgr mgr{stringEx(c.open), stringEx(c.close)};
    mgr.SetVar("A", "x");
    mgr.SetVar("REF", stringEx((std::string(c.open) + "A" + c.close).c_str()));
    EXPECT_EQ(c.out, Expand(mgr, c.in)) << c.open << " " << c.close << ": " << c.in;
  }
}

TEST_F(EnvMgrTest, PassesStopAtSixtyFour) {
  CEnvMgr mgr(stringEx("%"), stringEx("%"));
  mgr.SetVar("GROW", "a%GROW%");
  EXPECT_EQ(std::string(64, 'a') + "%GROW%", Expand(mgr, "%GROW%"));
}

TEST_F(EnvMgrTest, TextsOfAnyOrdinarySizeExpandFully) {
  CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
  mgr->SetVar("WORK", "/srv/projects/kestrum/work");
  const std::string kilobyte(1000, 'v');
  mgr->SetVar("KB", stringEx(kilobyte.c_str()));
  ::setenv("KT_KB", kilobyte.c_str(), 1);
  std::string manyIn, manyOut;
  for (int i = 0; i < 2000; ++i) {
    manyIn += (i % 2 == 0 ? "%KB% " : "$KT_KB ");
    manyOut += kilobyte + " ";
  }
  const std::string script(1200 * 1000, '#');
  const struct {
    const char* what;
    std::string in, out;
  } kCases[] = {
      {"a long text ending in references", script + "\ncd %WORK%/$KT_HOME",
       script + "\ncd /srv/projects/kestrum/work//home/kt"},
      {"two thousand references to a kilobyte", manyIn, manyOut},
  };
  for (const auto& c : kCases) {
    stringEx text(c.in.c_str());
    mgr->ExpandVars(text);
    EXPECT_TRUE(S(text) == c.out) << c.what;
    // The process-wide function, with the manager installed.
    EnvMgrSetManager(mgr);
    stringEx installed(c.in.c_str());
    EnvMgrExpandVars(installed);
    EnvMgrSetManager(CSharedHandle<CEnvMgr>());
    EXPECT_TRUE(S(installed) == c.out) << c.what;
  }
}

TEST_F(EnvMgrTest, RunawayGrowthIsRefusedWholeWithRegExp22) {
  // Each pass doubles the references: unbounded it would need 2^64 copies.
  // The values are padded, so that few lookups reach the bound.
  const std::string pad(4096, '.');
  CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
  mgr->SetVar("B", stringEx((pad + "%B%,%B%").c_str()));
  // Through the final environment pass: a stored value that names a
  // variable of the environment which doubles itself.
  ::setenv("KT_DOUBLE", (pad + "$KT_DOUBLE$KT_DOUBLE").c_str(), 1);
  mgr->SetVar("E", "$KT_DOUBLE");
  const size_t kGrowth = 1 << 20;
  for (const char* in : {"x %B% 100%% $KT_HOME", "%E%-%A%"}) {
    SCOPED_TRACE(in);
    stringEx text(in);
    const reg_test::Failure f = reg_test::CatchReg([&] { mgr->ExpandVars(text, kGrowth); });
    EXPECT_EQ(22, f.code);
    EXPECT_EQ(in, S(text));
    // The same with the manager installed, or with none (the environment's
    // doubling only).
    for (bool installed : {true, false}) {
      EnvMgrSetManager(installed ? mgr : CSharedHandle<CEnvMgr>());
      stringEx again(installed ? in : "$KT_DOUBLE");
      EXPECT_EQ(22, reg_test::CatchReg([&] { EnvMgrExpandVars(again, kGrowth); }).code) << installed;
      EXPECT_EQ(installed ? in : "$KT_DOUBLE", S(again)) << installed;
    }
    EnvMgrSetManager(CSharedHandle<CEnvMgr>());
  }
  stringEx text("%B%");
  EXPECT_EQ("CEnvMgr::ExpandVars - expansion grows the text past its bound\n"
            "  text length  = 3\n"
            "  growth bound = 1048576",
            reg_test::CatchReg([&] { mgr->ExpandVars(text, kGrowth); }).message);
}

// Builds under the sanitizers run several times slower.
using kelu_test::kSlowdown;

// Every step takes time in proportion to its text: doubled markers by the
// hundred thousand, and a variable that doubles itself up to the bound, each
// took seconds when the doubled markers were undone one at a time in place.
TEST_F(EnvMgrTest, ManyDoubledMarkersCostOneCopy) {
  CEnvMgr mgr(stringEx("%"), stringEx("%"));
  // Under a sanitizer a padded value reaches the bound with fewer lookups.
  const std::string pad(kSlowdown > 1 ? 1000 : 0, '.');
  mgr.SetVar("DBL", stringEx((pad + "%DBL%%DBL%").c_str()));
  // The expansion runs on this thread: its processor time, which a loaded
  // machine does not stretch as it stretches the clock's.
  const kelu_test::CpuStopwatch watch;
  stringEx percents(std::string(512 * 1024, '%').c_str());
  mgr.ExpandVars(percents);
  EXPECT_EQ(std::string(256 * 1024, '%'), S(percents));
  stringEx doubling("%DBL%");
  EXPECT_THROW(mgr.ExpandVars(doubling, 1 << 20), regExp);
  const double took = watch.Seconds();
  EXPECT_EQ("%DBL%", S(doubling));
  EXPECT_LT(took, 1.0 * kSlowdown) << "seconds of processor time";
}

TEST_F(EnvMgrTest, ExpandsAViewWithoutTouchingItsMemory) {
  CEnvMgr mgr(stringEx("%"), stringEx("%"));
  mgr.SetVar("A", "x");
  char buffer[] = "%A%!";
  stringEx view(stringEx::ATTACH, buffer, 4);
  mgr.ExpandVars(view);
  EXPECT_EQ("x!", S(view));
  EXPECT_STREQ("%A%!", buffer);
}

TEST_F(EnvMgrTest, StoredValueOfAnotherTypeFails) {
  CEnvMgr mgr(stringEx("%"), stringEx("%"));
  mgr.GetStore().WriteValue("N", uint32_t(7));
  stringEx text("%N%");
  EXPECT_THROW(mgr.ExpandVars(text), regExp);
}

TEST_F(EnvMgrTest, FallbacksWithoutAManager) {
  ASSERT_TRUE(EnvMgrGetManager().IsEmpty());
  stringEx text("%A%/$KT_HOME/$$");
  EnvMgrExpandVars(text);
  EXPECT_EQ("%A%//home/kt/$", S(text));
  EXPECT_EQ("./tmp/", S(EnvMgrGetTempDir()));
  EXPECT_EQ("", S(EnvMgrGetVar("KT_HOME")));
  EXPECT_FALSE(EnvMgrAddVar("A", "x"));
  EnvMgrSetVar("A", "x");
  EnvMgrRemoveVar("A");
  EXPECT_FALSE(EnvMgrIsChanged());
  EXPECT_EQ("", S(EnvMgrGenTempSubDir("sub")));
  EXPECT_EQ("", S(EnvMgrGenTempFileName("sub")));

  kelu_test::TempDir dir;
  CSysFile file;
  file.Open(stringEx((dir / "held").c_str()), FILE_ACCESS_READWRITE, FILE_CREATE_NEW,
            FILE_SHARE_NONE, 0600, 0);
  EXPECT_FALSE(EnvMgrCreateTempFile(file, stringEx(), FILE_ACCESS_WRITE, 0));
  EXPECT_EQ(3u, file.Write("abc", 3));  // still the file it held
  EXPECT_EQ(3, file.GetSize());

  // Installing a manager afterwards starts from an empty store.
  EnvMgrSetManager(NewMgr("%", "%"));
  EXPECT_EQ("", S(EnvMgrGetVar("A")));
  EXPECT_FALSE(EnvMgrIsChanged());
}

TEST_F(EnvMgrTest, ProcessWideVariables) {
  CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
  EnvMgrSetManager(mgr);
  EXPECT_EQ(mgr, EnvMgrGetManager());
  EXPECT_FALSE(EnvMgrIsChanged());

  EXPECT_TRUE(EnvMgrAddVar("Name", "one"));
  EXPECT_TRUE(EnvMgrIsChanged());
  EXPECT_FALSE(EnvMgrAddVar("NAME", "two"));  // present in another case
  EXPECT_EQ("one", S(EnvMgrGetVar("name")));
  EnvMgrSetVar("NAME", "three");
  EXPECT_EQ("three", S(EnvMgrGetVar("Name")));

  // The variables stay out of the process environment and the reads stay
  // out of it.
  EXPECT_EQ("", S(GetEnvVar(stringEx("Name"))));
  EXPECT_EQ("", S(EnvMgrGetVar("KT_HOME")));

  stringEx text("%name%-$KT_HOME");
  EnvMgrExpandVars(text);
  EXPECT_EQ("three-/home/kt", S(text));

  EnvMgrRemoveVar("name");
  EnvMgrRemoveVar("never-set");
  EXPECT_EQ("", S(EnvMgrGetVar("Name")));
  EXPECT_TRUE(EnvMgrIsChanged());  // stays set

  // Uninstalling falls back again; the manager lives on in its own handle.
  EnvMgrSetManager(CSharedHandle<CEnvMgr>());
  EXPECT_FALSE(EnvMgrIsChanged());
  EXPECT_EQ(1, mgr.GetRefCount());
}

TEST_F(EnvMgrTest, InitialStoreIsCopiedAndExpandableValuesExpandOnRead) {
  CFakeRegistry initial;
  initial.WriteValue("Plain", stringEx("$KT_HOME"), false);
  initial.WriteValue("Exp", stringEx("$KT_HOME/x"), true);
  initial.GainSubkey("sub").WriteValue("v", uint32_t(1));
  CSharedHandle<CEnvMgr> mgr(new CEnvMgr(initial, stringEx("%"), stringEx("%")));
  initial.WriteValue("Late", stringEx("no"), false);
  EnvMgrSetManager(mgr);

  EXPECT_EQ("$KT_HOME", S(EnvMgrGetVar("plain")));
  EXPECT_EQ("/home/kt/x", S(EnvMgrGetVar("exp")));
  EXPECT_EQ("", S(EnvMgrGetVar("Late")));
  EXPECT_TRUE(mgr->GetStore().IsSubkeyExist("sub"));
  EXPECT_FALSE(EnvMgrIsChanged());
  // The expansion reads stored values as written; the final pass expands "$".
  CEnvMgr& m = *mgr;
  EXPECT_EQ("/home/kt", Expand(m, "%Plain%"));
}

TEST_F(EnvMgrTest, TemporaryDirectoryChoice) {
  kelu_test::TempDir root;
  const char* saved = getenv("TMPDIR");
  const std::string savedValue = saved ? saved : "";
  ::setenv("TMPDIR", (root.path() + "/sys").c_str(), 1);

  CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
  EnvMgrSetManager(mgr);
  EXPECT_EQ(root.path() + "/sys/", S(EnvMgrGetTempDir()));
  ::setenv("TMPDIR", "/elsewhere", 1);
  EXPECT_EQ(root.path() + "/sys/", S(mgr->GetTempDir()));  // computed once

  // A path with references expands with the manager's markers, made full.
  mgr->SetVar("ROOT", stringEx(root.path().c_str()));
  mgr->SetTempDir("%ROOT%/a/./b/../mine", false);
  EXPECT_EQ(root.path() + "/a/mine/", S(mgr->GetTempDir()));
  mgr->SetTempDir("%ROOT%/ends/", false);
  EXPECT_EQ(root.path() + "/ends/", S(mgr->GetTempDir()));

  // Empty: the default again (TMPDIR as it is now).
  mgr->SetTempDir("", false);
  EXPECT_EQ("/elsewhere/", S(mgr->GetTempDir()));

  if (saved) ::setenv("TMPDIR", savedValue.c_str(), 1); else ::unsetenv("TMPDIR");
}

// Removing a temporary directory that is a link removes the link alone.
TEST_F(EnvMgrTest, RemovingATemporaryDirectoryThatIsALinkKeepsItsTarget) {
  kelu_test::TempDir root;
  const std::string target = root.path() + "/data";
  ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((target + "/sub").c_str(), 0755));
  { std::ofstream(target + "/keep") << "kept"; }
  const std::string link = root.path() + "/tmplink";
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
  mgr->SetTempDir(stringEx(link.c_str()), true);
  struct stat st;
  EXPECT_NE(0, ::lstat(link.c_str(), &st)) << "the link stays";
  EXPECT_TRUE(Exists(target + "/keep", false));
  EXPECT_TRUE(Exists(target + "/sub", true));
  EXPECT_EQ(link + "/", S(mgr->GetTempDir()));
}

TEST_F(EnvMgrTest, TemporaryNamesAreNewAndExclusive) {
  kelu_test::TempDir root;
  CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
  mgr->SetTempDir(stringEx((root.path() + "/t").c_str()), false);
  EnvMgrSetManager(mgr);
  const std::string base = root.path() + "/t/";

  // Two levels of subpath made below the temporary directory, then a new
  // directory inside them.
  const std::string sub = S(EnvMgrGenTempSubDir("one/two"));
  EXPECT_EQ(0u, sub.find(base + "one/two/")) << sub;
  EXPECT_TRUE(Exists(sub, true));
  EXPECT_NE(sub, S(EnvMgrGenTempSubDir("one/two")));

  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    const std::string name = S(EnvMgrGenTempFileName(stringEx()));
    EXPECT_EQ(0u, name.find(base)) << name;
    EXPECT_TRUE(Exists(name, false));
    names.insert(name);
  }
  EXPECT_EQ(20u, names.size());

  // CreateTempFile closes what the object held and opens a new file there.
  CSysFile file;
  file.Open(stringEx((root / "old").c_str()), FILE_ACCESS_READWRITE, FILE_CREATE_NEW,
            FILE_SHARE_NONE, 0600, 0);
  EXPECT_TRUE(EnvMgrCreateTempFile(file, "files", FILE_ACCESS_READWRITE, 0));
  EXPECT_EQ(0, file.GetSize());
  EXPECT_EQ(4u, file.Write("data", 4));
  EXPECT_EQ(4, file.GetSize());
  file.Close();

  // Remove: the tree goes; the next name makes the directory again.
  mgr->SetTempDir(stringEx((root.path() + "/t").c_str()), true);
  EXPECT_FALSE(Exists(base, true));
  const std::string again = S(mgr->GenTempFileName(stringEx()));
  EXPECT_TRUE(Exists(again, false));
}

// A temporary directory shared by all (sticky, writable by everyone, as /tmp
// is): a subpath the manager makes there is private to the caller, and a
// subpath another user planted first (a link, a directory of its own, or a
// directory others may write to) is refused instead of used.
TEST_F(EnvMgrTest, ASubpathInASharedDirectoryIsTheCallersPrivateDirectory) {
  kelu_test::TempDir root;
  const std::string shared = root / "shared";
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
  const std::string victim = root / "victim";
  ASSERT_EQ(0, ::mkdir(victim.c_str(), 0700));
  CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
  mgr->SetTempDir(stringEx(shared.c_str()), false);

  struct Call {
    const char* name;
    std::function<std::string(const char*)> make;
  };
  const Call kCalls[] = {
      {"GenTempFileName", [&](const char* sub) { return S(mgr->GenTempFileName(sub)); }},
      {"GenTempSubDir", [&](const char* sub) { return S(mgr->GenTempSubDir(sub)); }},
      {"CreateTempFile",
       [&](const char* sub) {
         CSysFile file;
         mgr->CreateTempFile(file, sub, FILE_ACCESS_READWRITE, 0);
         const std::string path = S(file.GetFilePath());
         file.Close();
         return path;
       }},
  };
  const bool asRoot = ::geteuid() == 0;
  int round = 0;
  for (const Call& call : kCalls) {
    const std::string tag = std::string(call.name) + std::to_string(round++);
    // Made by the manager: each level private.
    const std::string made = tag + "/inner";
    const std::string path = call.make(made.c_str());
    EXPECT_EQ(0u, path.find(shared + "/" + made + "/")) << path;
    struct stat st;
    for (const std::string& level : {shared + "/" + tag, shared + "/" + made}) {
      ASSERT_EQ(0, ::lstat(level.c_str(), &st)) << level;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
      EXPECT_EQ(0700u, st.st_mode & 07777) << level;
    }
    // An existing private directory of the caller's is used.
    EXPECT_EQ(0u, call.make(made.c_str()).find(shared + "/" + made + "/"));

    // Planted first: refused with the directory failure, nothing made.
    const std::string link = shared + "/" + tag + "link";
    ASSERT_EQ(0, ::symlink(victim.c_str(), link.c_str()));
    const std::string open = shared + "/" + tag + "open";
    ASSERT_EQ(0, ::mkdir(open.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(open.c_str(), 0777));
    std::vector<std::string> planted = {link, open};
    if (asRoot) {
      const std::string foreign = shared + "/" + tag + "foreign";
      ASSERT_EQ(0, ::mkdir(foreign.c_str(), 0700));
      ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
      planted.push_back(foreign);
    }
    for (const std::string& plant : planted) {
      const std::string sub = plant.substr(shared.size() + 1);
      const kelu_test::Thrown t = kelu_test::CatchDirExp([&] { call.make(sub.c_str()); });
      EXPECT_EQ(8, t.code) << plant << " " << t.message;
      EXPECT_EQ(0u, t.message.find("CDir::MakeDir - failed making directory\n")) << t.message;
      const kelu_test::Thrown deeper =
          kelu_test::CatchDirExp([&] { call.make((sub + "/deeper").c_str()); });
      EXPECT_EQ(8, deeper.code) << plant;
    }
    DIR* d = ::opendir(victim.c_str());
    ASSERT_NE(nullptr, d);
    int entries = 0;
    while (struct dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
    ::closedir(d);
    EXPECT_EQ(0, entries) << "something was made in the link's target";
  }
}

// Another user of a directory writable by all puts a link to its own file
// under a name that was just created exclusively.
std::string g_victim;
int SwapInLinkAfterCreate(int dirFd, const char* name, int flags, mode_t mode) {
  const int fd = ::openat(dirFd, name, flags, mode);
  if (fd >= 0 && (flags & O_CREAT) && (flags & O_EXCL)) {
    const std::string link = std::string(name) + ".link";
    if (::symlinkat(g_victim.c_str(), dirFd, link.c_str()) != 0 ||
        ::renameat(dirFd, link.c_str(), dirFd, name) != 0) {
      ADD_FAILURE() << "could not plant the link";
    }
  }
  return fd;
}

TEST_F(EnvMgrTest, ATemporaryFileIsTheOneCreatedNotWhatItsNameLaterNames) {
  kelu_test::TempDir root;
  g_victim = root / "victim";
  {
    std::ofstream victim(g_victim);
    victim << "kept";
  }
  CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
  mgr->SetTempDir(stringEx((root.path() + "/t").c_str()), false);
  mgr->GetTempDir();
  CSysFile file;
  for (const int access : {FILE_ACCESS_READWRITE, FILE_ACCESS_WRITE}) {
    {
      kelu_test::ScopedSeam<int (*)(int, const char*, int, mode_t)> seam(
          GetFilePosixCalls().openat, SwapInLinkAfterCreate);
      ASSERT_TRUE(mgr->CreateTempFile(file, stringEx(), access, 0));
    }
    EXPECT_EQ(4u, file.Write("data", 4));
    file.Close();
    std::ifstream victim(g_victim);
    std::string content;
    victim >> content;
    EXPECT_EQ("kept", content);
  }
}

// Sets the file-creation mask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }

 private:
  mode_t before_;
};

// What the second user (nobody) could open of paths: one letter per path, 'y'
// opened, 'n' refused; "skip" when this process cannot become that user.
std::string OpenedByNobody(const std::vector<std::string>& paths) {
  if (::geteuid() != 0) return "skip";
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (::write(ends[1], fd >= 0 ? "y" : "n", 1) != 1) _exit(3);
    }
    _exit(0);
  }
  ::close(ends[1]);
  std::string seen;
  char c;
  while (::read(ends[0], &c, 1) == 1) seen.push_back(c);
  ::close(ends[0]);
  const int status = kelu_test::WaitBounded(pid, pid, 30);
  return status == 0 ? seen : "probe status " + std::to_string(status);
}

// In a temporary directory shared by all, with the usual mask 022, the
// manager's files and directories are its user's alone, whatever the subpath.
TEST_F(EnvMgrTest, TemporaryFilesAndDirectoriesAreTheOwnersAlone) {
  ScopedUmask mask(022);
  kelu_test::TempDir root;
  ASSERT_EQ(0, ::chmod(root.path().c_str(), 0755));
  const std::string shared = root / "shared";
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
  CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
  mgr->SetTempDir(stringEx(shared.c_str()), false);
  EnvMgrSetManager(mgr);

  std::vector<std::string> made;
  for (const char* sub : {"", "sub"}) {
    const std::string name = S(mgr->GenTempFileName(sub));
    CSysFile file;
    ASSERT_TRUE(mgr->CreateTempFile(file, sub, FILE_ACCESS_WRITE, 0));
    EXPECT_EQ(6u, file.Write("secret", 6));
    const std::string created = S(file.GetFilePath());
    file.Close();
    CSysFile viaHolder;
    ASSERT_TRUE(EnvMgrCreateTempFile(viaHolder, sub, FILE_ACCESS_READWRITE, 0));
    const std::string held = S(viaHolder.GetFilePath());
    viaHolder.Close();
    for (const std::string& path : {name, created, held, S(EnvMgrGenTempFileName(sub))}) {
      struct stat st;
      ASSERT_EQ(0, ::stat(path.c_str(), &st)) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_EQ(0600u, st.st_mode & 07777) << sub << ": " << path;
      made.push_back(path);
    }
    for (const std::string& path : {S(mgr->GenTempSubDir(sub)), S(EnvMgrGenTempSubDir(sub))}) {
      struct stat st;
      ASSERT_EQ(0, ::stat(path.c_str(), &st)) << path;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
      EXPECT_EQ(0700u, st.st_mode & 07777) << sub << ": " << path;
      made.push_back(path);
    }
  }
  const std::string opened = OpenedByNobody(made);
  if (opened == "skip") {
    std::cout << "[  SKIPPED ] the second user's try: this process cannot become nobody\n";
    return;
  }
  EXPECT_EQ(std::string(made.size(), 'n'), opened);
}

// Sets the store's expansion mode for a scope.
class ScopedExpandMode {
 public:
  explicit ScopedExpandMode(int32_t mode) : before_(RegExpandMode) { RegExpandMode = mode; }
  ~ScopedExpandMode() { RegExpandMode = before_; }

 private:
  int32_t before_;
};

TEST_F(EnvMgrTest, StoreExpansionModeOneGoesThroughTheManager) {
  CFakeRegistry store;
  store.WriteValue("Exp", stringEx("%ROOT%/$KT_HOME"), true);
  store.WriteValue("Plain", stringEx("%ROOT%"), false);
  store.GainSubkey("a\\b").WriteValue("deep", stringEx("%ROOT%/d"), true);
  CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
  mgr->SetVar("ROOT", "/srv");
  mgr->GetStore().WriteValue("SelfRef", stringEx("%ROOT%/y"), true);

  const struct {
    int32_t mode;
    bool installed;
    const char* exp;       // the expandable value read with expansion
    const char* fallback;  // a missing value's expandable default
    const char* deep;      // an expandable value read by key path
  } kCases[] = {
      {0, true, "%ROOT%//home/kt", "%ROOT%:/home/kt", "%ROOT%/d"},
      {1, true, "/srv//home/kt", "/srv:/home/kt", "/srv/d"},
      {1, false, "%ROOT%//home/kt", "%ROOT%:/home/kt", "%ROOT%/d"},
      {2, true, "%ROOT%//home/kt", "%ROOT%:/home/kt", "%ROOT%/d"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " installed " << c.installed);
    EnvMgrSetManager(c.installed ? mgr : CSharedHandle<CEnvMgr>());
    ScopedExpandMode mode(c.mode);
    stringEx out;
    store.ReadValue("exp", out, true);
    EXPECT_EQ(c.exp, S(out));
    store.ReadValue("exp", out, false);
    EXPECT_EQ("%ROOT%/$KT_HOME", S(out));
    store.ReadValue("plain", out, true);
    EXPECT_EQ("%ROOT%", S(out));
    store.ReadValue("missing", out, stringEx("%ROOT%:$KT_HOME"), true, true);
    EXPECT_EQ(c.fallback, S(out));
    store.ReadSubkeyValue("A\\B", "deep", out, stringEx(), false, true);
    EXPECT_EQ(c.deep, S(out));
  }
  // The manager's own variables: the read holds the manager while the
  // expansion takes it again.
  EnvMgrSetManager(mgr);
  ScopedExpandMode mode(1);
  EXPECT_EQ("/srv/y", S(EnvMgrGetVar("selfref")));
}

TEST_F(EnvMgrTest, ModeOneReadsOfTheManagersStoreBesideItsUpdates) {
  // One thread reads an expandable value of the manager's own store through a
  // handle while another adds and sets variables through the process-wide
  // functions (holder, then store): the reads must not expand under the
  // store's locks, or the two take the same two locks in opposite orders.
  CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
  mgr->SetVar("ROOT", "/srv");
  CFakeRegistry store = mgr->GetStore();
  store.WriteValue("SelfRef", stringEx("%ROOT%/y"), true);
  EnvMgrSetManager(mgr);
  ScopedExpandMode mode(1);
  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      EnvMgrAddVar("C", "c");
      EnvMgrSetVar("D", stringEx(std::to_string(i).c_str()));
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 20000; ++i) {
      stringEx out;
      store.ReadValue("SelfRef", out, true);
      if (S(out) != "/srv/y") bad.fetch_add(1);
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(0, bad.load());
}

TEST_F(EnvMgrTest, InstallingAndUsingFromSeveralThreads) {
  // Writers replace the manager while readers expand, read and make names;
  // each reader sees one whole manager: A and B always belong together.
  kelu_test::TempDir root;
  const stringEx tempDir((root.path() + "/").c_str());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        if (i % 50 == 49) {
          EnvMgrSetManager(CSharedHandle<CEnvMgr>());
          continue;
        }
        CSharedHandle<CEnvMgr> mgr = NewMgr("%", "%");
        const std::string v = std::to_string(w * 1000 + i);
        mgr->SetVar("A", stringEx(v.c_str()));
        mgr->SetVar("B", stringEx(v.c_str()));
        mgr->SetTempDir(tempDir, false);
        EnvMgrSetManager(mgr);
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        stringEx text("%A%=%B%");
        EnvMgrExpandVars(text);
        const std::string s = S(text);
        const size_t eq = s.find('=');
        if (s != "%A%=%B%" && (eq == std::string::npos || s.substr(0, eq) != s.substr(eq + 1)))
          bad.fetch_add(1);
        EnvMgrGetVar("A");
        EnvMgrIsChanged();
        const std::string dir = S(EnvMgrGetTempDir());
        if (dir != "./tmp/" && dir != S(tempDir)) bad.fetch_add(1);
        EnvMgrAddVar("C", "c");
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop.store(true);
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(0, bad.load());
}

}  // namespace
