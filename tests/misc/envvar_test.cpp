// Environment variables and the expansion of references to them.
#include "misc/envvar.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/text.h"

namespace {

using Kelu::ExpandEnvVars;
using Kelu::GetEnvVar;
using Kelu::stringEx;
using kelu_test::Str;
using kelu_test::WStr;

// Each test starts with HOME set to a known value, EMPTYVAR set but empty and NOPE unset, whatever
// the real environment holds. Variables that single tests set, such as the KELU_ ones, A and B,
// are not undone and stay for later tests.
class EnvVar : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", "/home/u", 1);
    setenv("EMPTYVAR", "", 1);
    unsetenv("NOPE");
  }
};

TEST_F(EnvVar, GetEnvVarReadsTheEnvironment) {
  EXPECT_EQ("/home/u", Str(GetEnvVar("HOME")));
  EXPECT_TRUE(GetEnvVar("NOPE").empty());
  EXPECT_TRUE(GetEnvVar("EMPTYVAR").empty());
  EXPECT_TRUE(GetEnvVar("").empty());
  // A view without a terminator behind it is read up to its end.
  const stringEx text("HOMEX");
  // The view is "HOME" inside "HOMEX". Reading past its end would look up "HOMEX", which is unset,
  // so the answer shows that the length of the view bounds the name.
  EXPECT_EQ("/home/u", Str(GetEnvVar(text.substr_view(0, 4))));
}

TEST_F(EnvVar, PutAndSetChangeTheEnvironment) {
  {
    stringEx temporary("KELU_PUT=put value");
    EXPECT_TRUE(Kelu::PutEnvVar(temporary));
  }
  // The string handed to PutEnvVar has already been destroyed here, yet the value still reads
  // back.
  EXPECT_EQ("put value", Str(GetEnvVar("KELU_PUT")));
  EXPECT_TRUE(Kelu::SetEnvVar("KELU_SET", "one", true));
  // With overwrite false, an existing value is kept and the call still reports success.
  EXPECT_TRUE(Kelu::SetEnvVar("KELU_SET", "two", false));
  EXPECT_EQ("one", Str(GetEnvVar("KELU_SET")));
  EXPECT_TRUE(Kelu::SetEnvVar("KELU_SET", "two", true));
  EXPECT_EQ("two", Str(GetEnvVar("KELU_SET")));
  // A name that is empty or holds '=' is refused.
  EXPECT_FALSE(Kelu::SetEnvVar("", "x", true));
  EXPECT_FALSE(Kelu::SetEnvVar("A=B", "x", true));
}

TEST_F(EnvVar, LeadCharAndDelimiters) {
  EXPECT_EQ('$', Kelu::GetEnvVarLeadChar());
  // open starts non-empty, so the result shows that the delimiters replace its contents rather
  // than being appended.
  stringEx open("x");
  stringEx close;
  Kelu::GetEnvVarDelimiters(open, close);
  EXPECT_EQ("${", Str(open));
  EXPECT_EQ("}", Str(close));
}

// A bare name runs as far as the name can, so "$HOMEbin" looks up HOMEbin, which is unset. Unset
// and empty variables are both left as written. "$$" gives one "$", and the text after it is not
// expanded. An unclosed "${" is kept as it stands.
TEST_F(EnvVar, ExpandReplacesSetReferencesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } const kCases[] = {
      {"$HOME/bin", "/home/u/bin"},
      {"${HOME}bin", "/home/ubin"},
      {"$HOMEbin", "$HOMEbin"},
      {"$NOPE and ${NOPE}", "$NOPE and ${NOPE}"},
      {"$EMPTYVAR and ${EMPTYVAR}", "$EMPTYVAR and ${EMPTYVAR}"},
      {"$$HOME", "$HOME"},
      {"$${HOME}", "${HOME}"},
      // The marker engine keeps a lone "$" at the very end.
      {"cost 5$", "cost 5$"},
      {"cost 5$$", "cost 5$"},
      {"${HOME", "${HOME"},
      {"${HO ME}", "${HO ME}"},
      {"", ""},
      {"no reference", "no reference"},
      {"$", "$"},
      {"a$-b", "a$-b"},
      {"$HOME$HOME", "/home/u/home/u"},
      {"x${HOME}y$HOME", "x/home/uy/home/u"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.out, Str(ExpandEnvVars(c.in))) << c.in;
}

// The braced form takes everything up to "}", blank included. The bare "$9" stops at "!", giving
// "nine!". "HO ME" is unset again afterwards, so "${HO ME}" keeps no value for later tests.
TEST_F(EnvVar, NamesWithBlanksAndDigitsAreReadAsWritten) {
  setenv("HO ME", "spaced", 1);
  setenv("9", "nine", 1);
  EXPECT_EQ("spaced", Str(ExpandEnvVars("${HO ME}")));
  EXPECT_EQ("nine!", Str(ExpandEnvVars("$9!")));
  unsetenv("HO ME");
}

// Each pass expands once. "$A" becomes "$B" and then "x". "${C}" becomes "${A}-y", then "$B-y",
// then "x-y", because "-" ends the name B.
TEST_F(EnvVar, ValuesHoldingReferencesAreExpandedByTheNextPass) {
  setenv("A", "$B", 1);
  setenv("B", "x", 1);
  EXPECT_EQ("x", Str(ExpandEnvVars("$A")));
  setenv("C", "${A}-y", 1);
  EXPECT_EQ("x-y", Str(ExpandEnvVars("${C}")));
}

// The value of A is its own reference, so no pass changes the text and the expansion ends with
// "$A".
TEST_F(EnvVar, SelfReferenceStopsAfterTheLastPass) {
  setenv("A", "$A", 1);
  EXPECT_EQ("$A", Str(ExpandEnvVars("$A")));
}

// The second case grows to 2000 × 1001 = 2,002,000 characters. It must not be refused, so errno
// stays clear of E2BIG.
TEST_F(EnvVar, TextsOfAnyOrdinarySizeExpandFully) {
  setenv("KELU_WORKDIR", "/srv/projects/kestrum/work", 1);
  const std::string kilobyte(1000, 'v');
  setenv("KELU_KB", kilobyte.c_str(), 1);
  std::string manyIn, manyOut;
  for (int i = 0; i < 2000; ++i) {
    manyIn += (i % 2 == 0 ? "$KELU_KB " : "${KELU_KB} ");
    manyOut += kilobyte + " ";
  }
  const std::string script(1200 * 1000, '#');
  struct Case {
    const char* what;
    std::string in, out;
  } const kCases[] = {
      {"a long text ending in a reference", script + "\ncd $KELU_WORKDIR",
       script + "\ncd /srv/projects/kestrum/work"},
      {"two thousand references to a kilobyte", manyIn, manyOut},
  };
  for (const Case& c : kCases) {
    // errno is cleared first, so a value left from earlier calls cannot pass or fail the check.
    errno = 0;
    EXPECT_TRUE(Str(ExpandEnvVars(c.in.c_str())) == c.out) << c.what;
    EXPECT_EQ(0, errno) << c.what;
    stringEx result;
    EXPECT_TRUE(ExpandEnvVars(stringEx(c.in.c_str()), result)) << c.what;
    EXPECT_EQ(c.out.size(), result.size()) << c.what;
  }
  const std::wstring wide(manyIn.begin(), manyIn.end());
  EXPECT_EQ(manyOut.size(), ExpandEnvVars(Kelu::wstringEx(wide.c_str())).size());
}

// After n passes, KELU_X holds about 4096 × (2^n − 1) padding, so the bound of 1 << 20 is crossed
// within a few passes. A refused expansion gives back the input exactly: the "$$" and the trailing
// "$" are not collapsed, "junk" is replaced, and the in-place call leaves its string untouched.
TEST_F(EnvVar, RunawayGrowthIsRefusedWholeWithASign) {
  // Values that double the text at every pass (padded, so that few lookups
  // reach the bound).
  const std::string pad(4096, '.');
  setenv("KELU_X", (pad + "$KELU_X$KELU_X").c_str(), 1);
  setenv("KELU_Y", (pad + "${KELU_Y}${KELU_Y}").c_str(), 1);
  setenv("KELU_S", "s", 1);
  for (const char* in : {"a $KELU_S $$ $KELU_X", "${KELU_S}${KELU_Y}$"}) {
    stringEx result("junk");
    EXPECT_FALSE(ExpandEnvVars(stringEx(in), result, 1 << 20)) << in;
    EXPECT_EQ(in, Str(result)) << in;
    stringEx same(in);
    EXPECT_FALSE(ExpandEnvVars(same, same, 1 << 20)) << in;
    EXPECT_EQ(in, Str(same)) << in;
    Kelu::wstringEx wide;
    const std::string narrow(in);
    EXPECT_FALSE(ExpandEnvVars(Kelu::wstringEx(std::wstring(narrow.begin(), narrow.end()).c_str()),
                               wide, 1 << 20))
        << in;
  }
  // The bound is on what the expansion adds, over all its passes: reached
  // exactly, it holds. "$KELU_G" (7) becomes "$KELU_S$KELU_S" (14), then "ss".
  setenv("KELU_G", "$KELU_S$KELU_S", 1);
  stringEx result;
  // The first pass adds 7 characters (7 to 14). The second pass shrinks the text to "ss", so the
  // growth is 7: it holds at a bound of 7 and is refused at 6.
  EXPECT_TRUE(ExpandEnvVars(stringEx("$KELU_G"), result, 7));
  EXPECT_EQ("ss", Str(result));
  EXPECT_FALSE(ExpandEnvVars(stringEx("$KELU_G"), result, 6));
  EXPECT_EQ("$KELU_G", Str(result));
  // The form without a growth says so through errno, at its own bound.
  errno = 0;
  // The one-argument form returns the input unexpanded and reports the refusal only through errno.
  EXPECT_EQ("$KELU_X", Str(ExpandEnvVars("$KELU_X")));
  EXPECT_EQ(E2BIG, errno);
}

TEST_F(EnvVar, WideFormsConvertAtTheSystemBoundary) {
  EXPECT_EQ(L"/home/u", WStr(GetEnvVar(Kelu::wstringEx(L"HOME"))));
  EXPECT_TRUE(GetEnvVar(Kelu::wstringEx(L"NOPE")).empty());
  {
    Kelu::wstringEx temporary(L"KELU_WPUT=wide");
    EXPECT_TRUE(Kelu::PutEnvVar(temporary));
  }
  EXPECT_EQ("wide", Str(GetEnvVar("KELU_WPUT")));
  EXPECT_TRUE(Kelu::SetEnvVar(Kelu::wstringEx(L"KELU_WSET"), Kelu::wstringEx(L"v"), true));
  EXPECT_EQ("v", Str(GetEnvVar("KELU_WSET")));
  Kelu::wstringEx open;
  Kelu::wstringEx close;
  Kelu::GetEnvVarDelimiters(open, close);
  EXPECT_EQ(L"${", WStr(open));
  EXPECT_EQ(L"}", WStr(close));
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } const kCases[] = {
      {L"$HOME/bin", L"/home/u/bin"},     {L"${HOME}bin", L"/home/ubin"}, {L"$$HOME", L"$HOME"},
      {L"$HOME\u00e9", L"/home/u\u00e9"}, {L"$NOPE", L"$NOPE"},           {L"", L""},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.out, WStr(ExpandEnvVars(Kelu::wstringEx(c.in))));
}

}  // namespace
