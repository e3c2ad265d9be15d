// Run-time loading of shared libraries.
#include "TextConv/dllloader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TextConv/conv_test_util.h"
#include "TextConv/posix_textconv.h"
#include "common/locales.h"

namespace {

using Kelu::CDllLoader;
using Kelu::dlllExp;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Str;

// The message of the loader's failure for the three parts.
template <class S>
std::string LoadFailure(const S& name, const S& version, const S& extension) {
  // Builds a loader that is expected to fail and returns the text of its exception; a load that
  // succeeds is reported as a failure and yields an empty string, on which the callers' own checks
  // fail as well.
  try {
    CDllLoader loader(name, version, extension);
  } catch (dlllExp& e) {
    // Code 1 marks a failed load, including a name refused before any file is tried.
    EXPECT_EQ(1, e.code);
    return Str(e.message);
  }
  ADD_FAILURE() << "loaded";
  return "";
}

std::string Head(const std::string& message) {
  // Keeps the message up to the system's own error description, whose wording the tests check only
  // by prefix; with no description the whole message is kept.
  return message.substr(0, message.find("  sys error desc = "));
}

TEST(DllLoader, EmptyNameOpensTheGlobalScope) {
  // The global scope opens although a version and an extension are given, and it resolves the
  // process's own symbols such as dlopen.
  CDllLoader global(stringEx(), stringEx("1"), stringEx("so"));
  EXPECT_NE(nullptr, global.GetProc("iconv_open"));
  EXPECT_NE(nullptr, global.GetProc("dlopen"));
}

TEST(DllLoader, JoinsNameExtensionAndVersionAndRetriesWithLib) {
  const char* const kOpenable[][3] = {
      {"icuuc", "72", "so"},       // icuuc.so.72, then libicuuc.so.72
      {"libicuuc", "72", "so"},    // tried once, as given
      {"libicuuc.so.72", "", ""},  // unchanged
      {"libicuuc.so", "72", ""},   // name, dot, version
  };
  // Every form must reach the same library, shown by the versioned symbol ucnv_open_72 that ICU
  // 72's common library exports.
  for (const auto& parts : kOpenable) {
    std::unique_ptr<CDllLoader> loader;
    // ASSERT ends the loop if construction throws, before loader is dereferenced.
    ASSERT_NO_THROW(
        loader.reset(new CDllLoader(stringEx(parts[0]), stringEx(parts[1]), stringEx(parts[2]))))
        << parts[0];
    EXPECT_NE(nullptr, loader->GetProc("ucnv_open_72"));
  }
}

TEST(DllLoader, FailureNamesTheLastFileTriedInTextAndHex) {
  // "iconv" gets the "lib" retry, so libiconv.so is the last file tried and the one named; the hex
  // code is the path's bytes, two digits each, with no separators.
  EXPECT_EQ(
      "CDllLoader::CDllLoader - error loading dynamic library\n"
      "  dll path       = libiconv.so\n"
      "  path hex code  = 6C696269636F6E762E736F\n",
      Head(LoadFailure(stringEx("iconv"), stringEx(), stringEx("so"))));
  const std::string message = LoadFailure(stringEx("iconv"), stringEx(), stringEx("so"));
  EXPECT_NE(std::string::npos, message.find("  sys error desc = libiconv.so: cannot open"))
      << message;
  // Names that begin with "/", "." or "lib" are tried once, unchanged.
  EXPECT_NE(std::string::npos, LoadFailure(stringEx("/no/such/x"), stringEx(), stringEx("so"))
                                   .find("dll path       = /no/such/x.so\n"));
  EXPECT_NE(
      std::string::npos,
      LoadFailure(stringEx("./x"), stringEx("1"), stringEx()).find("dll path       = ./x.1\n"));
  EXPECT_NE(std::string::npos, LoadFailure(stringEx("libnothere"), stringEx(), stringEx())
                                   .find("dll path       = libnothere\n"));
}

TEST(DllLoader, NameHoldingANulIsRefusedNotLoadedAsThePartBeforeIt) {
  // Each joined name, cut at its NUL, names a library that loads (or, for a
  // bare NUL, the program's global scope).
  const std::string nul(1, '\0');
  // The NUL sits in the name, the version or the extension in turn; the last row is a name that is
  // only a NUL.
  const std::string kParts[][3] = {
      {"libicuuc.so.72" + nul + "x", "", ""},
      {"libicuuc", "72" + nul + "x", "so"},
      {"libicuuc", "72", "so" + nul},
      {nul, "", ""},
  };
  for (const auto& parts : kParts) {
    SCOPED_TRACE(parts[0].size());
    const std::string message = LoadFailure(kelu_test::S(parts[0]), kelu_test::S(parts[1]),
                                            kelu_test::S(parts[2]));
    EXPECT_EQ(0u, message.find("CDllLoader::CDllLoader - ")) << message;
    EXPECT_NE(std::string::npos, message.find("the name holds a NUL character")) << message;
    EXPECT_EQ(std::string::npos, message.find('\0')) << message;
  }
}

TEST(DllLoader, MissingProcThrowsCode3AndLeavesTheLoaderUsable) {
  CDllLoader loader(stringEx("libicuuc.so.72"), stringEx(), stringEx());
  try {
    loader.GetProc("ucnv_open_3_8");
    FAIL() << "found";
  } catch (dlllExp& e) {
    EXPECT_EQ(3, e.code);
    const std::string message = Str(e.message);
    EXPECT_EQ(0u, message.find("CDllLoader::GetProc - error get the address of specific proc\n"
                               "  proc name      = ucnv_open_3_8\n"
                               "  sys error desc = "))
        << message;
  }
  // A missing symbol leaves the library open: another lookup on the same loader still succeeds.
  EXPECT_NE(nullptr, loader.GetProc("ucnv_close_72"));
}

// Makes dlclose fail for the scope.
class FailingClose {
 public:
  // Replaces the dlclose entry of the process-wide call table with one that always fails, keeping
  // the old entry so the destructor can restore it; loaders closed outside this object's lifetime
  // use the saved call.
  FailingClose() : saved_(Kelu::GetTextConvPosixCalls().dlclose) {
    Kelu::GetTextConvPosixCalls().dlclose = [](void*) { return -1; };
  }
  ~FailingClose() { Kelu::GetTextConvPosixCalls().dlclose = saved_; }

 private:
  int (*saved_)(void*);
};

TEST(DllLoader, FailedCloseThrowsCode2UnlessUnwinding) {
  FailingClose failing;
  // The global scope needs no library file, so only the close can fail.
  CDllLoader* loader = new CDllLoader(stringEx(), stringEx(), stringEx());
  try {
    delete loader;  // the memory is freed although the destructor throws
    FAIL() << "no exception";
  } catch (dlllExp& e) {
    EXPECT_EQ(2, e.code);
    EXPECT_EQ(0u, Str(e.message).find("CDllLoader::~CDllLoader - error release dynamic library\n"
                                      "  sys error desc = "));
  }
  try {
    // Destroyed while the thrown int unwinds: its failed close must not throw, since a second
    // exception would call std::terminate; reaching the empty catch is the check.
    CDllLoader unwinding{stringEx(), stringEx(), stringEx()};
    throw 7;
  } catch (int) {
  }
}

TEST(DllLoader, WideNamesOpenTheSameFiles) {
  // Wide parts are joined and retried with "lib" as narrow ones are.
  CDllLoader icu(wstringEx(L"icuuc"), wstringEx(L"72"), wstringEx(L"so"));
  EXPECT_NE(nullptr, icu.GetProc("ucnv_open_72"));
  CDllLoader global{wstringEx(), wstringEx(), wstringEx()};
  EXPECT_NE(nullptr, global.GetProc("iconv"));
}

TEST(DllLoader, WideFailureShowsTheJoinedNameAndItsWideBytes) {
  std::string expectedHex;
  // Builds the expected dump: the test takes wchar_t as four bytes in little-endian order, so each
  // character shows as its own byte followed by three zero bytes, eight characters of eight digits
  // each.
  for (char c : std::string("iconv.so")) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%02X000000", static_cast<unsigned char>(c));
    expectedHex += buf;
  }
  ASSERT_EQ(64u, expectedHex.size());
  EXPECT_EQ(
      "CDllLoader::CDllLoader - error loading dynamic library\n"
      "  dll path       = iconv.so\n"
      "  path hex code  = " +
          expectedHex + "\n",
      Head(LoadFailure(wstringEx(L"iconv"), wstringEx(), wstringEx(L"so"))));
}

// Opens the wide name libm\u00e9.so.6, which under the C locale would lose
// its last character and name the C library's mathematics.
TEST(DllLoaderChild, DISABLED_WideNameWithoutExactForm) {
  // Runs only in a child under a locale chosen by the parent; it reports "loaded" or the error
  // code followed by a hex dump of the message.
  try {
    CDllLoader loader(wstringEx(L"libm\u00e9"), wstringEx(L"6"), wstringEx(L"so"));
    kelu_test::Report("outcome", "loaded");
  } catch (dlllExp& e) {
    kelu_test::Report("outcome", std::to_string(e.code) + " " + kelu_test::Hex(e.message));
  }
}

class DllLoaderUnder : public ::testing::TestWithParam<const char*> {};

TEST_P(DllLoaderUnder, WideNameWithoutAnExactSystemFormIsRefusedNotLoadedUnderAnother) {
  // Skips where the locale is not installed, giving the reason TestLocale found.
  kelu_test::TestLocale locale(GetParam());
  if (!locale.available) GTEST_SKIP() << locale.why;
  auto facts =
      kelu_test::RunChild("DllLoaderChild.DISABLED_WideNameWithoutExactForm", locale.Env());
  // Under C the e acute cannot be converted exactly, so the loader refuses with code 1 before
  // trying any file, and the message shows the name escaped and the position of that character.
  if (locale.name == "C") {
    EXPECT_EQ("1 " + kelu_test::Hex(
                         stringEx("CDllLoader::CDllLoader - failed convert the library name to the "
                                  "system encoding\n"
                                  "  dll path = libm\\u00E9.so.6\n"
                                  "  reason   = U+00E9 at 4 has no exact form in ANSI_X3.4-1968")),
              facts["outcome"]);
  } else {
    // The name converts exactly; no such library exists.
    EXPECT_EQ(0u, facts["outcome"].find(
                      "1 " + kelu_test::Hex(stringEx(
                                 "CDllLoader::CDllLoader - error loading dynamic library\n"))))
        << facts["outcome"];
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, DllLoaderUnder, ::testing::ValuesIn(kelu_test::kTestLocales),
                         kelu_test::TestLocaleName);

}  // namespace
