// Environment variables and the expansion of references to them.
#include "misc/envvar.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/text.h"

namespace {

using Kelu::ENV_EXPAND_MAX_LENGTH;
using Kelu::ExpandEnvVars;
using Kelu::GetEnvVar;
using Kelu::stringEx;
using kelu_test::Str;
using kelu_test::WStr;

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
  EXPECT_EQ("/home/u", Str(GetEnvVar(text.substr_view(0, 4))));
}

TEST_F(EnvVar, PutAndSetChangeTheEnvironment) {
  {
    stringEx temporary("KELU_PUT=put value");
    EXPECT_TRUE(Kelu::PutEnvVar(temporary));
  }
  EXPECT_EQ("put value", Str(GetEnvVar("KELU_PUT")));
  EXPECT_TRUE(Kelu::SetEnvVar("KELU_SET", "one", true));
  EXPECT_TRUE(Kelu::SetEnvVar("KELU_SET", "two", false));
  EXPECT_EQ("one", Str(GetEnvVar("KELU_SET")));
  EXPECT_TRUE(Kelu::SetEnvVar("KELU_SET", "two", true));
  EXPECT_EQ("two", Str(GetEnvVar("KELU_SET")));
  EXPECT_FALSE(Kelu::SetEnvVar("", "x", true));
  EXPECT_FALSE(Kelu::SetEnvVar("A=B", "x", true));
}

TEST_F(EnvVar, LeadCharAndDelimiters) {
  EXPECT_EQ('$', Kelu::GetEnvVarLeadChar());
  stringEx open("x");
  stringEx close;
  Kelu::GetEnvVarDelimiters(open, close);
  EXPECT_EQ("${", Str(open));
  EXPECT_EQ("}", Str(close));
}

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

TEST_F(EnvVar, NamesWithBlanksAndDigitsAreReadAsWritten) {
  setenv("HO ME", "spaced", 1);
  setenv("9", "nine", 1);
  EXPECT_EQ("spaced", Str(ExpandEnvVars("${HO ME}")));
  EXPECT_EQ("nine!", Str(ExpandEnvVars("$9!")));
  unsetenv("HO ME");
}

TEST_F(EnvVar, ValuesHoldingReferencesAreExpandedByTheNextPass) {
  setenv("A", "$B", 1);
  setenv("B", "x", 1);
  EXPECT_EQ("x", Str(ExpandEnvVars("$A")));
  setenv("C", "${A}-y", 1);
  EXPECT_EQ("x-y", Str(ExpandEnvVars("${C}")));
}

TEST_F(EnvVar, SelfReferenceStopsAfterTheLastPass) {
  setenv("A", "$A", 1);
  EXPECT_EQ("$A", Str(ExpandEnvVars("$A")));
}

TEST_F(EnvVar, GrowingSelfReferenceIsCappedAndLeftUnexpanded) {
  setenv("X", "$X$X", 1);
  setenv("Y", "${Y}${Y}", 1);
  for (const char* in : {"$X", "${Y}"}) {
    const stringEx out = ExpandEnvVars(in);
    EXPECT_LE(out.size(), ENV_EXPAND_MAX_LENGTH) << in;
    EXPECT_GT(out.size(), ENV_EXPAND_MAX_LENGTH / 4) << in;
  }
  // A text already longer than the cap may still be expanded where it does
  // not grow.
  setenv("S", "s", 1);
  std::string big(ENV_EXPAND_MAX_LENGTH + 10, 'a');
  big += "$S";
  const stringEx out = ExpandEnvVars(big.c_str());
  EXPECT_EQ(big.size() - 1, out.size());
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
