// The wide texts of a child (command line, working directory, environment,
// user) reach the system exactly or not at all, under the C, Latin-1 and UTF-8
// locales, each in a fresh process.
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
#include "common/locales.h"
#include "common/text.h"
#include "process/child.h"
#include "process/process.h"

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

}  // namespace
