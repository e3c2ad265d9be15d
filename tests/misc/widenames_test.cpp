// Wide variable names, values and commands reach the system exactly or not at
// all, under the C, Latin-1 and UTF-8 locales, each in a fresh process.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "TextConv/sysconv.h"
#include "common/locales.h"
#include "common/text.h"
#include "misc/envvar.h"
#include "misc/sysutil.h"

namespace {

using Kelu::wstringEx;
using kelu_test::Str;
using kelu_test::WStr;

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "<unset>";
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(WideEnvNamesChild, DISABLED_ChangeOnlyTheirOwnVariable) {
  const std::string locale = getenv("KELU_TEST_LOCALE");
  const std::string dir = getenv("KELU_TEST_DIR");
  const bool c = locale == "C";
  const std::string encoding = Str(Kelu::GetSysDefaultEncName());
  ASSERT_EQ(locale == "Utf8"     ? "UTF-8"
            : locale == "Latin1" ? "ISO-8859-1"
                                 : "ANSI_X3.4-1968",
            encoding);
  // The system form of PATH\u00e9 where it has one.
  const char* accented = locale == "Utf8" ? "PATH\xC3\xA9" : "PATH\xE9";
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv(accented, "accented", 1);

  // Read: never another variable's value.
  EXPECT_EQ(c ? L"" : L"accented", WStr(Kelu::GetEnvVar(wstringEx(L"PATH\u00e9"))));
  EXPECT_EQ(c ? L"${PATH\u00e9}" : L"accented",
            WStr(Kelu::ExpandEnvVars(wstringEx(L"${PATH\u00e9}"))));

  // Set and put: never another variable, never another value.
  errno = 0;
  EXPECT_EQ(!c, Kelu::SetEnvVar(wstringEx(L"PATH\u00e9"), wstringEx(L"/evil"), true));
  if (c) {
    EXPECT_EQ(EILSEQ, errno);
  }
  EXPECT_EQ(!c, Kelu::PutEnvVar(wstringEx(L"PATH\u00e9=/evil/put")));
  EXPECT_EQ("/usr/bin:/bin", Env("PATH"));
  EXPECT_EQ(c ? "accented" : "/evil/put", Env(accented));
  errno = 0;
  EXPECT_EQ(!c, Kelu::SetEnvVar(wstringEx(L"KELU_VALUE"), wstringEx(L"/bin:/tmp/caf\u00e9"), true));
  if (c) {
    EXPECT_EQ(EILSEQ, errno);
  }
  EXPECT_EQ(c                  ? "<unset>"
            : locale == "Utf8" ? "/bin:/tmp/caf\xC3\xA9"
                               : "/bin:/tmp/caf\xE9",
            Env("KELU_VALUE"));
  // A value read as wide text and set again keeps every byte, whether the
  // locale decodes it or not.
  const char* const bytes = "caf\xC3\xA9 caf\xE9 \xFF";
  setenv("KELU_BYTES", bytes, 1);
  EXPECT_TRUE(
      Kelu::SetEnvVar(wstringEx(L"KELU_COPY"), Kelu::GetEnvVar(wstringEx(L"KELU_BYTES")), true));
  EXPECT_EQ(bytes, Env("KELU_COPY"));
  EXPECT_TRUE(Kelu::PutEnvVar(wstringEx(L"KELU_COPY=") + Kelu::ExpandEnvVars(wstringEx(L"$KELU_BYTES"))));
  EXPECT_EQ(bytes, Env("KELU_COPY"));

  // The euro sign is in neither C nor Latin-1.
  EXPECT_EQ(locale == "Utf8", Kelu::SetEnvVar(wstringEx(L"KELU_\u20ac"), wstringEx(L"x"), true));
  EXPECT_EQ("<unset>", Env("KELU_"));

  // A command runs as given or not at all.
  const std::wstring wideDir(dir.begin(), dir.end());
  errno = 0;
  const int status =
      Kelu::ExecSysCmd(wstringEx((L"echo x > '" + wideDir + L"/caf\u00e9'").c_str()));
  if (c) {
    EXPECT_EQ(-1, status);
    EXPECT_EQ(EILSEQ, errno);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_FALSE(Exists(dir + "/caf")) << "another command ran";
  EXPECT_EQ(!c, Exists(dir + "/" + (locale == "Utf8" ? "caf\xC3\xA9" : "caf\xE9")));
}

class WideEnvNames : public ::testing::TestWithParam<const char*> {};

TEST_P(WideEnvNames, ChangeOnlyTheirOwnVariableOrAreRefused) {
  kelu_test::TestLocale locale(GetParam());
  if (!locale.available) GTEST_SKIP() << locale.why;
  char pattern[] = "/tmp/kelu-envXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string dir = pattern;
  std::string output;
  EXPECT_EQ(0, kelu_test::RunUnderLocale(
                   "WideEnvNamesChild.DISABLED_ChangeOnlyTheirOwnVariable", locale, &output,
                   {{"KELU_TEST_DIR", dir}, {"KELU_TEST_LOCALE", locale.name}}))
      << output;
  (void)std::system(("rm -rf '" + dir + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Locales, WideEnvNames, ::testing::ValuesIn(kelu_test::kTestLocales),
                         kelu_test::TestLocaleName);

}  // namespace
