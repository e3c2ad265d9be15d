// The wide texts of a child (command line, working directory, environment,
// user) reach the system exactly or not at all, and names a program is given
// read back as wide text open the files they name, under the C, Latin-1 and
// UTF-8 locales, each in a fresh process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "TextConv/sysconv.h"
#include "cmdline/cmdline.h"
#include "common/locales.h"
#include "common/text.h"
#include "file/sysfile.h"
#include "misc/envvar.h"
#include "process/child.h"
#include "process/process.h"
#include "process/progpath.h"

namespace {

using Kelu::CProcess;
using Kelu::procExp;
using Kelu::wstringEx;
using kelu_test::Str;

std::string Content(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::wstring Wide(const std::string& narrow) { return std::wstring(narrow.begin(), narrow.end()); }

// Starts a child with start (which returns its pid) and waits for it: its
// exit code, or -1 with *failure holding the message of a refusal.
int RunChild(const std::function<int(CProcess&)>& start, std::string* failure) {
  CProcess child;
  try {
    const int pid = start(child);
    if (child.GetPID() != pid) child.__SetPid(pid);
  } catch (const procExp& e) {
    *failure = Str(e.message);
    EXPECT_EQ(2, e.code);
    return -1;
  }
  EXPECT_TRUE(child.Wait());
  return child.GetExitCode();
}

TEST(WideChildTextsChild, DISABLED_NameOnlyTheirOwnThings) {
  const std::string locale = getenv("KELU_TEST_LOCALE");
  const std::string dir = getenv("KELU_TEST_DIR");
  ASSERT_EQ(locale == "Utf8"     ? "UTF-8"
            : locale == "Latin1" ? "ISO-8859-1"
                                 : "ANSI_X3.4-1968",
            Str(Kelu::GetSysDefaultEncName()));
  const bool exact = locale != "C";
  const std::string accent = locale == "Utf8" ? "\xC3\xA9" : "\xE9";
  const std::wstring wideDir = Wide(dir);
  const std::vector<wstringEx> none;

  struct Case {
    const char* what;
    std::function<int(CProcess&)> start;
    std::string lost;   // the file a lossy conversion would write
    std::string exact;  // the file the exact text writes
  };
  const Case kCases[] = {
      {"command line",
       [&](CProcess& c) {
         return c.Create(wstringEx((L"/bin/sh -c 'echo x > caf\u00e9'")),
                         wstringEx(wideDir.c_str()), none, -1, false, false);
       },
       dir + "/caf", dir + "/caf" + accent},
      {"work dir",
       [&](CProcess& c) {
         return c.Create(wstringEx(L"/bin/sh -c 'echo x > here'"),
                         wstringEx((wideDir + L"/sub\u00e9").c_str()), none, -1, false, false);
       },
       dir + "/sub/here", dir + "/sub" + accent + "/here"},
      {"environment",
       [&](CProcess& c) {
         return c.Create(wstringEx(L"/bin/sh -c 'echo \"$KELU_E\" > env'"),
                         wstringEx(wideDir.c_str()),
                         std::vector<wstringEx>{wstringEx(L"KELU_E=caf\u00e9")}, -1, false, false);
       },
       "", dir + "/env"},
      {"PosixFork",
       [&](CProcess&) {
         return Kelu::PosixFork(wstringEx((L"/bin/sh -c 'echo x > fork\u00e9'")),
                                wstringEx(wideDir.c_str()), none, -1, false, false, wstringEx(),
                                nullptr, nullptr, nullptr);
       },
       dir + "/fork", dir + "/fork" + accent},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string failure;
    const int code = RunChild(c.start, &failure);
    if (exact) {
      EXPECT_EQ(0, code) << failure;
      EXPECT_NE("<missing>", Content(c.exact));
    } else {
      EXPECT_EQ(-1, code);
      EXPECT_NE(std::string::npos, failure.find("failed convert the child's text")) << failure;
      EXPECT_NE(std::string::npos, failure.find("U+00E9 at ")) << failure;
      EXPECT_EQ("<missing>", Content(c.exact));
    }
    if (!c.lost.empty()) {
      EXPECT_EQ("<missing>", Content(c.lost)) << "another text was used";
    }
  }
  EXPECT_EQ(exact ? "caf" + accent + "\n" : "<missing>", Content(dir + "/env"));

  // The user: nobody + e acute is nobody's account name without its accent.
  if (geteuid() == 0) {
    std::string failure;
    const int code = RunChild(
        [&](CProcess& c) {
          return c.Create(wstringEx(L"nobody\u00e9"), wstringEx(), wstringEx(),
                          wstringEx(L"/bin/sh -c 'id -u > u/user'"), wstringEx(wideDir.c_str()),
                          none, -1, false, false);
        },
        &failure);
    // Where the name is exact, no such user exists: the child's set-up fails.
    EXPECT_EQ(exact ? 255 : -1, code) << failure;
    EXPECT_EQ("<missing>", Content(dir + "/u/user"));
  }
}

class WideChildTexts : public ::testing::TestWithParam<const char*> {};

TEST_P(WideChildTexts, NameOnlyTheirOwnThingsOrAreRefused) {
  kelu_test::TestLocale locale(GetParam());
  if (!locale.available) GTEST_SKIP() << locale.why;
  char pattern[] = "/tmp/kelu-childXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string dir = pattern;
  for (const char* sub : {"/sub", "/sub\xE9", "/sub\xC3\xA9", "/u"}) {
    ASSERT_EQ(0, mkdir((dir + sub).c_str(), 0700));
  }
  // A child switched to nobody may pass through and write in u.
  ASSERT_EQ(0, chmod(dir.c_str(), 0711));
  ASSERT_EQ(0, chmod((dir + "/u").c_str(), 0777));
  std::string output;
  EXPECT_EQ(0, kelu_test::RunUnderLocale(
                   "WideChildTextsChild.DISABLED_NameOnlyTheirOwnThings", locale, &output,
                   {{"KELU_TEST_DIR", dir}, {"KELU_TEST_LOCALE", locale.name}}))
      << output;
  (void)std::system(("rm -rf '" + dir + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Locales, WideChildTexts, ::testing::ValuesIn(kelu_test::kTestLocales),
                         kelu_test::TestLocaleName);

// What the file of a wide name holds, opened through the wide entry point;
// "<refused>" when it is not opened.
std::string WideContent(const wstringEx& path) {
  try {
    Kelu::CSysFile file;
    file.Open(path, O_RDONLY, 0, 0, 0, 0);
    char block[64];
    const uint64_t n = file.Read(block, sizeof(block));
    return std::string(block, n);
  } catch (const Kelu::sysfileExp& e) {
    return "<refused> " + Str(e.message);
  }
}

// The names of the test's files: UTF-8 and Latin-1 bytes of "cafe" with an
// acute accent. "caf" is what dropping the bytes a locale cannot decode made
// of both.
const char kUtf8Name[] = "caf\xC3\xA9";
const char kLatinName[] = "caf\xE9";

TEST(WideNamesReadBackChild, DISABLED_OpenTheFilesTheyName) {
  const std::string dir = getenv("KELU_TEST_DIR");
  // The last two arguments name the files (the folder holds no blank).
  wstringEx line;
  Kelu::GetCmdLineArgs(line);
  const size_t last = line.rfind(L' ');
  const size_t before = line.rfind(L' ', last - 1);
  ASSERT_NE(wstringEx::npos, before);
  EXPECT_EQ("utf-8", WideContent(line.substr(before + 1, last - before - 1)));
  EXPECT_EQ("latin-1", WideContent(line.substr(last + 1)));
  // The wide line's entries are the arguments' bytes.
  Kelu::CCmdLineParser parser("-", ":=", 1);
  ASSERT_TRUE(parser.ParseCmdLine(line, false));
  const uint32_t params = parser.GetParamCount();
  ASSERT_LE(2u, params);
  EXPECT_EQ(dir + "/" + kUtf8Name, Str(parser.GetParam(params - 2)));
  EXPECT_EQ(dir + "/" + kLatinName, Str(parser.GetParam(params - 1)));
  // The same names through the environment.
  EXPECT_EQ("utf-8", WideContent(Kelu::GetEnvVar(wstringEx(L"KELU_TARGET_UTF8"))));
  EXPECT_EQ("latin-1", WideContent(Kelu::GetEnvVar(wstringEx(L"KELU_TARGET_LATIN"))));
  EXPECT_EQ("latin-1", WideContent(Kelu::ExpandEnvVars(wstringEx(L"$KELU_TARGET_LATIN"))));
}

class WideNamesReadBack : public ::testing::TestWithParam<const char*> {};

TEST_P(WideNamesReadBack, OpenTheFilesTheyNameUnderEveryLocale) {
  kelu_test::TestLocale locale(GetParam());
  if (!locale.available) GTEST_SKIP() << locale.why;
  char pattern[] = "/tmp/kelu-namesXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string dir = pattern;
  const struct {
    std::string name;
    const char* content;
  } kFiles[] = {{kUtf8Name, "utf-8"}, {kLatinName, "latin-1"}, {"caf", "another file"}};
  for (const auto& f : kFiles) {
    std::ofstream(dir + "/" + f.name) << f.content;
  }
  const std::string utf8 = dir + "/" + kUtf8Name;
  const std::string latin = dir + "/" + kLatinName;
  std::string output;
  EXPECT_EQ(0, kelu_test::RunUnderLocale("WideNamesReadBackChild.DISABLED_OpenTheFilesTheyName",
                                         locale, &output,
                                         {{"KELU_TEST_DIR", dir},
                                          {"KELU_TARGET_UTF8", utf8},
                                          {"KELU_TARGET_LATIN", latin}},
                                         60, {utf8, latin}))
      << output;
  (void)std::system(("rm -rf '" + dir + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Locales, WideNamesReadBack, ::testing::ValuesIn(kelu_test::kTestLocales),
                         kelu_test::TestLocaleName);

}  // namespace
