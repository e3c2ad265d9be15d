// Test helper: runs one test of the running test program in a fresh process
// under a chosen locale, for what the library settles once per process from
// the environment (the system encoding). The three locales of the conversion
// tests: C (no locale variable at all, as under cron and in many containers),
// Latin-1 (en_US.ISO-8859-1, built here with localedef) and C.UTF-8. A
// locale the machine cannot give is marked unavailable with the reason, for
// the test to skip with. Also the builder of such locales, for tests that
// need others.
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

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>

#include "common/fresh.h"

namespace kelu_test {

// Where locales are built: under CTest a folder of the build tree, where each
// is built once and kept for later runs and other tests (a build takes a
// second or more); else own.
inline std::string LocaleFolder(const std::string& own) {
  const char* build = getenv("KELU_TEST_BINARY_DIR");
  if (build == nullptr || *build == '\0') return own;
  const std::string folder = std::string(build) + "/test-locales";
  mkdir(folder.c_str(), 0755);
  return folder;
}

// Builds the locale <source>.<charmap> from the system's sources
// (localedef -i source -f charmap) into folder, for LOCPATH=folder, unless
// it is there already; true when folder then holds it. Built aside and
// renamed into place: a test that runs at the same time never takes half a
// locale.
inline bool BuildLocale(const std::string& source, const std::string& charmap,
                        const std::string& folder) {
  const std::string made = folder + "/" + source + "." + charmap;
  struct stat st;
  if (stat((made + "/LC_CTYPE").c_str(), &st) == 0) return true;
  const std::string aside = made + ".part" + std::to_string(getpid());
  const std::string command =
      "localedef -i " + source + " -f " + charmap + " '" + aside + "' >/dev/null 2>&1";
  std::fflush(nullptr);
  if (std::system(command.c_str()) != -1 && stat((aside + "/LC_CTYPE").c_str(), &st) == 0) {
    rename(aside.c_str(), made.c_str());  // fails when another test was first
  }
  (void)std::system(("rm -rf '" + aside + "'").c_str());
  return stat((made + "/LC_CTYPE").c_str(), &st) == 0;
}

// Calls each(folder, charmap) for each of the charmaps that source can be
// built in, with LOCPATH=folder finding <source>.<charmap>; the number
// built. A folder of its own (when not under CTest) is removed afterwards.
template <class Each>
int ForEachBuiltLocale(const std::string& source, std::initializer_list<const char*> charmaps,
                       Each each) {
  char own[] = "/tmp/kelu-locXXXXXX";
  const bool made = mkdtemp(own) != nullptr;
  const std::string folder = LocaleFolder(made ? own : std::string());
  int built = 0;
  for (const char* charmap : charmaps) {
    if (folder.empty() || !BuildLocale(source, charmap, folder)) continue;
    ++built;
    each(folder, std::string(charmap));
  }
  if (made) (void)std::system(("rm -rf '" + std::string(own) + "'").c_str());
  return built;
}

// The locales keyword parsers are tried in: the C locale, an English one, and
// the Turkish ones, whose tolower leaves "I" alone (UTF-8) or makes it a
// dotless i and makes 0xDD an "i" (ISO-8859-9).
const std::initializer_list<const char*> kKeywordLocales = {"C", "en_US.UTF-8", "tr_TR.UTF-8",
                                                           "tr_TR.ISO-8859-9"};

// Runs check in a forked child under each locale of names ("C", or
// <source>.<charmap> built by BuildLocale), set with setlocale(LC_ALL); check
// returns 0 when all held, else 10 or more (the child's exit status: 2 and 3
// tell the locale could not be set). Fails the test for each locale where the
// status is not 0; returns the names of those that could not be built,
// comma-separated, for the test to skip with.
//   const std::string missing = RunInLocales(kKeywordLocales, [] { return ...; });
//   if (!missing.empty()) GTEST_SKIP() << "localedef could not build " << missing;
inline std::string RunInLocales(std::initializer_list<const char*> names,
                                const std::function<int()>& check) {
  std::string missing;
  char own[] = "/tmp/kelu-locXXXXXX";
  const bool made = mkdtemp(own) != nullptr;
  const std::string folder = LocaleFolder(made ? own : std::string());
  for (const char* name : names) {
    const std::string locale(name);
    const size_t dot = locale.find('.');
    if (dot != std::string::npos &&
        (folder.empty() ||
         !BuildLocale(locale.substr(0, dot), locale.substr(dot + 1), folder))) {
      missing += (missing.empty() ? "" : ", ") + locale;
      continue;
    }
    const int status = RunInForkedChild([&] {
      if (setenv("LOCPATH", folder.c_str(), 1) != 0) return 2;
      if (setlocale(LC_ALL, name) == nullptr) return 3;
      return check();
    });
    EXPECT_EQ(0, status) << "under the locale " << locale;
  }
  if (made) (void)std::system(("rm -rf '" + std::string(own) + "'").c_str());
  return missing;
}

// The leak checker's options for a process that uses a locale of folder:
// ours, and the suppression (kept in folder) of the list the C library's
// newlocale makes of LOCPATH and never frees, once per process; not a leak
// of the program under test.
inline std::string LocaleLeakOptions(const std::string& folder) {
  const std::string file = folder + "/lsan.supp";
  const std::string aside = file + std::to_string(getpid());
  std::FILE* suppressions = std::fopen(aside.c_str(), "w");
  if (suppressions != nullptr) {
    // Matches the C library's internal name (__argz_add_sep) too.
    std::fputs("leak:argz_add_sep\n", suppressions);
    if (std::fclose(suppressions) == 0) rename(aside.c_str(), file.c_str());
    unlink(aside.c_str());
  }
  const char* options = getenv("LSAN_OPTIONS");
  const std::string ours = options != nullptr && *options ? std::string(options) + ":" : "";
  return ours + "suppressions=" + file;
}

// The locales by name, for value-parameterised tests:
//   INSTANTIATE_TEST_SUITE_P(Locales, Suite, ::testing::ValuesIn(kelu_test::kTestLocales),
//                            kelu_test::TestLocaleName);
const char* const kTestLocales[] = {"C", "Latin1", "Utf8"};

// The locale's name as the name of a parameterised test.
inline std::string TestLocaleName(const ::testing::TestParamInfo<const char*>& info) {
  return info.param;
}

// One of the three locales; a built one lives where LocaleFolder says, in a
// folder of its own (removed with the object) when not under CTest.
class TestLocale {
 public:
  // name: "C", "Latin1" or "Utf8".
  explicit TestLocale(const std::string& name) : name(name) {
    if (name == "Latin1") {
      lang = "en_US.ISO-8859-1";
      locpath = LocaleFolder(std::string());
      if (locpath.empty()) {
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base ? base : "/tmp") + "/kelu-locXXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) locpath = own_ = pattern;
      }
      if (locpath.empty() || !BuildLocale("en_US", "ISO-8859-1", locpath)) {
        available = false;
        why = "localedef or the locale sources for en_US/ISO-8859-1 are missing";
      }
      if (!locpath.empty()) leakOptions_ = LocaleLeakOptions(locpath);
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
    if (!own_.empty()) (void)std::system(("rm -rf '" + own_ + "'").c_str());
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
    if (!leakOptions_.empty()) env.push_back({"LSAN_OPTIONS", leakOptions_});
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

 private:
  // The folder made for this locale alone, removed with it; empty: none.
  std::string own_;
  // LSAN_OPTIONS for a process under a built locale; empty: ours.
  std::string leakOptions_;
};

// Runs test (a test of this program, disabled ones included) in a fresh
// process whose environment is ours without any locale or text-conversion
// variable, then with locale's settings (Env) and the extra settings (an
// empty value leaves the variable unset), and args after the test's own
// arguments. Returns the exit status as WaitBounded does; *output receives
// what the process wrote to its standard output and error.
inline int RunUnderLocale(const std::string& test, const TestLocale& locale, std::string* output,
                          const EnvSettings& extra = EnvSettings(), double seconds = 60,
                          const std::vector<std::string>& args = {}) {
  FreshEnv env{true, {"LC_", "KELU_TEXTCONV_IGNORE_LIST=", "KELU_LIBICU_VER="}, locale.Env()};
  env.set.insert(env.set.end(), extra.begin(), extra.end());
  return RunTestWithEnv(test, env, output, seconds, args);
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_LOCALES_H_
