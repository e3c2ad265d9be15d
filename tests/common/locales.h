// Test helper: runs one test of the running test program in a fresh process
// under a chosen locale, for what the library settles once per process from
// the environment (the system encoding). The three locales of the conversion
// tests: C (no locale variable at all, as under cron and in many containers),
// Latin-1 (en_US.ISO-8859-1, built here with localedef into a private
// directory) and C.UTF-8. A locale the machine cannot give is marked
// unavailable with the reason, for the test to skip with.
//
//   TEST_P(Names, AreRefusedUnlessExact) {
//     kelu_test::TestLocale locale(GetParam());
//     if (!locale.available) GTEST_SKIP() << locale.why;
//     std::string output;
//     EXPECT_EQ(0, kelu_test::RunUnderLocale("NamesChild.DISABLED_Check", locale, &output))
//         << output;
//   }
//   INSTANTIATE_TEST_SUITE_P(Locales, Names, ::testing::ValuesIn(kelu_test::kTestLocales),
//                            kelu_test::TestLocaleName);
#ifndef KELU_TESTS_COMMON_LOCALES_H_
#define KELU_TESTS_COMMON_LOCALES_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/fresh.h"

extern char** environ;

namespace kelu_test {

// The locales by name, for value-parameterised tests:
//   INSTANTIATE_TEST_SUITE_P(Locales, Suite, ::testing::ValuesIn(kelu_test::kTestLocales),
//                            kelu_test::TestLocaleName);
const char* const kTestLocales[] = {"C", "Latin1", "Utf8"};

// The locale's name as the name of a parameterised test.
inline std::string TestLocaleName(const ::testing::TestParamInfo<const char*>& info) {
  return info.param;
}

// One of the three locales; a built one lives in a directory removed with the
// object.
class TestLocale {
 public:
  // name: "C", "Latin1" or "Utf8".
  explicit TestLocale(const std::string& name) : name(name) {
    if (name == "Latin1") {
      lang = "en_US.ISO-8859-1";
      const char* base = getenv("TMPDIR");
      std::string pattern =
          std::string(base != nullptr && *base ? base : "/tmp") + "/kelu-locXXXXXX";
      if (mkdtemp(&pattern[0]) != nullptr) locpath = pattern;
      const std::string made = locpath + "/" + lang;
      const std::string command = "localedef -i en_US -f ISO-8859-1 '" + made + "' >/dev/null 2>&1";
      struct stat st;
      std::fflush(nullptr);
      if (locpath.empty() || std::system(command.c_str()) == -1 ||
          stat((made + "/LC_CTYPE").c_str(), &st) != 0) {
        available = false;
        why = "localedef or the locale sources for en_US/ISO-8859-1 are missing";
      }
      // The C library's newlocale never frees the list it makes of LOCPATH
      // (once per process here): not a leak of the program under test.
      std::FILE* suppressions = std::fopen((locpath + "/lsan.supp").c_str(), "w");
      if (suppressions != nullptr) {
        std::fputs("leak:__argz_add_sep\n", suppressions);
        std::fclose(suppressions);
      }
    } else if (name == "Utf8") {
      lang = "C.UTF-8";
      locale_t probe = newlocale(LC_CTYPE_MASK, lang.c_str(), static_cast<locale_t>(0));
      if (probe == static_cast<locale_t>(0)) {
        available = false;
        why = "the C library has no C.UTF-8 locale";
      } else {
        freelocale(probe);
      }
    }
  }
  ~TestLocale() {
    if (!locpath.empty()) (void)std::system(("rm -rf '" + locpath + "'").c_str());
  }
  TestLocale(const TestLocale&) = delete;
  TestLocale& operator=(const TestLocale&) = delete;

  // The environment settings of a process under this locale (an empty value
  // unsets the variable): LANG, LOCPATH, no LC_ALL, LC_CTYPE or LANGUAGE,
  // and for a built locale the leak checker's suppressions of the C
  // library's leak.
  EnvSettings Env() const {
    EnvSettings env = {
        {"LANG", lang}, {"LOCPATH", locpath}, {"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANGUAGE", ""}};
    if (!locpath.empty()) {
      const char* options = getenv("LSAN_OPTIONS");
      std::string value = options != nullptr && *options ? std::string(options) + ":" : "";
      env.push_back({"LSAN_OPTIONS", value + "suppressions=" + locpath + "/lsan.supp"});
    }
    return env;
  }

  // "C", "Latin1" or "Utf8".
  std::string name;
  // The value of LANG; empty: LANG unset.
  std::string lang;
  // The value of LOCPATH; empty: unset.
  std::string locpath;
  bool available = true;
  // Why the locale is not available.
  std::string why;
};

// Runs test (a test of this program, disabled ones included) in a fresh
// process whose environment is ours without any locale or text-conversion
// variable, then with locale's settings (Env) and the extra settings (an
// empty value leaves the variable unset). Returns the exit status as
// WaitBounded does; *output receives what the process wrote to its standard
// output and error.
inline int RunUnderLocale(const std::string& test, const TestLocale& locale, std::string* output,
                          const EnvSettings& extra = EnvSettings(), double seconds = 60) {
  FreshEnv env{true, {"LC_", "KELU_TEXTCONV_IGNORE_LIST=", "KELU_LIBICU_VER="}, locale.Env()};
  env.set.insert(env.set.end(), extra.begin(), extra.end());
  return RunTestWithEnv(test, env, output, seconds);
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_LOCALES_H_
