// Wide file names reach the system exactly or not at all: every wide opening
// operation of the file component, under the C, Latin-1 and UTF-8 locales,
// each in a fresh process.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TextConv/convfuncs.h"
#include "TextConv/sysconv.h"
#include "common/locales.h"
#include "file/cfile.h"
#include "file/file_test_util.h"
#include "file/mapping.h"
#include "file/sysfile.h"

namespace {

using Kelu::CCFile;
using Kelu::CFileMapping;
using Kelu::CSysFile;
using Kelu::klExp;
using Kelu::wstringEx;
using kelu_test::ReadFile;
using kelu_test::Str;
using kelu_test::WriteFile;

using namespace Kelu;  // the FILE_* constants

// The directory the parent made, with the files caf and secret (both holding
// "keep") and the directory sub.
std::string Dir() {
  const char* dir = getenv("KELU_TEST_DIR");
  return dir != nullptr ? dir : "";
}

std::wstring Wide(const std::string& narrow) { return std::wstring(narrow.begin(), narrow.end()); }

struct EntryPoint {
  const char* name;
  int refusedCode;
  std::function<void(const wstringEx&)> open;
};

TEST(WideFileNamesChild, DISABLED_OpenOnlyTheirOwnFile) {
  const std::string dir = Dir();
  ASSERT_FALSE(dir.empty());
  const std::string encoding = Str(Kelu::GetSysDefaultEncName());
  const std::string locale = getenv("KELU_TEST_LOCALE");
  ASSERT_EQ(locale == "Utf8"     ? "UTF-8"
            : locale == "Latin1" ? "ISO-8859-1"
                                 : "ANSI_X3.4-1968",
            encoding);

  const EntryPoint kEntryPoints[] = {
      {"CSysFile::Open", 4,
       [](const wstringEx& path) {
         CSysFile file;
         file.Open(path, FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS, 0, 0666, 0);
       }},
      {"CSysFile::OpenAsGiven", 4,
       [](const wstringEx& path) {
         CSysFile file;
         file.OpenAsGiven(path, FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS, 0, 0666, 0);
       }},
      {"CCFile::Open", 4, [](const wstringEx& path) { CCFile().Open(path.c_str(), L"w"); }},
      {"CCFile::Open", 4, [](const wstringEx& path) { CCFile().Open(path, wstringEx(L"w")); }},
      {"CFileMapping::CFileMapping", 25,
       [](const wstringEx& path) { CFileMapping mapping(path.c_str(), FILE_MAP_READWRITE); }},
      {"CFileMapping::CFileMapping", 25,
       [](const wstringEx& path) { CFileMapping mapping(path, FILE_MAP_READWRITE); }},
  };
  // Each name with the file that a lossy conversion would open instead, and
  // where the name has an exact form: "\u00e9" in Latin-1 and UTF-8 (the
  // file is created), "\u20ac" in UTF-8 only (there is no such directory).
  const struct {
    std::wstring name;
    std::string lost;
    bool exact;
    bool exists;
  } kNames[] = {
      {Wide(dir) + L"/caf\u00e9", "caf", locale != "C", true},
      {Wide(dir) + L"/sub/.\u20ac./secret", "secret", locale == "Utf8", false},
  };
  for (const auto& n : kNames) {
    for (const EntryPoint& e : kEntryPoints) {
      SCOPED_TRACE(std::string(e.name) + " " + n.lost);
      std::string failure;
      int code = 0;
      try {
        e.open(wstringEx(n.name.c_str()));
      } catch (const klExp& x) {
        failure = Str(x.message);
        code = x.code;
      }
      const std::string refusal = std::string(e.name) + " - failed convert the file ";
      if (!n.exact) {
        EXPECT_EQ(e.refusedCode, code);
        EXPECT_EQ(0u, failure.find(refusal)) << failure;
        EXPECT_NE(std::string::npos, failure.find(" has no exact form in " + encoding)) << failure;
      } else if (n.exists) {
        EXPECT_EQ("", failure);
      } else {
        EXPECT_EQ(e.refusedCode, code);
        EXPECT_EQ(std::string::npos, failure.find(refusal)) << failure;
      }
      EXPECT_EQ("keep", ReadFile(dir + "/" + n.lost)) << "another file was opened";
    }
  }
  // Only the name itself was created, under its exact system form.
  const std::string created = locale == "Utf8" ? "caf\xC3\xA9" : "caf\xE9";
  EXPECT_EQ(locale == "C" ? "<missing>" : "", ReadFile(dir + "/" + created));
}

class WideFileNames : public ::testing::TestWithParam<const char*> {};

TEST_P(WideFileNames, OpenOnlyTheirOwnFileOrAreRefused) {
  kelu_test::TestLocale locale(GetParam());
  if (!locale.available) GTEST_SKIP() << locale.why;
  kelu_test::ScratchDir dir;
  WriteFile(dir.File("caf"), "keep");
  WriteFile(dir.File("secret"), "keep");
  ASSERT_EQ(0, mkdir(dir.File("sub").c_str(), 0700));
  std::string output;
  EXPECT_EQ(0, kelu_test::RunUnderLocale(
                   "WideFileNamesChild.DISABLED_OpenOnlyTheirOwnFile", locale, &output,
                   {{"KELU_TEST_DIR", dir.path()}, {"KELU_TEST_LOCALE", locale.name}}))
      << output;
}

INSTANTIATE_TEST_SUITE_P(Locales, WideFileNames, ::testing::ValuesIn(kelu_test::kTestLocales),
                         kelu_test::TestLocaleName);

}  // namespace
