// The system encoding, the choice of back end and the per-process choices,
// each set of environment variables in a fresh process.
#include "TextConv/sysconv.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TextConv/conv_test_util.h"
#include "TextConv/convfuncs.h"
#include "TextConv/libiconv.h"

namespace {

using Kelu::stringEx;
using Kelu::TTextConv;
using Kelu::wstringEx;
using kelu_test::BackEnd;
using kelu_test::Hex;
using kelu_test::Report;
using kelu_test::S;
using kelu_test::Str;
using kelu_test::W;

// Ordered name/value pairs handed to the child process as its environment.
typedef std::vector<std::pair<std::string, std::string>> Env;
typedef std::map<std::string, std::string> Facts;

// The prefix lets the same facts be reported twice in one child, before and after the environment
// changes.
void ReportFacts(const std::string& prefix) {
  Report(prefix + "enc", Str(Kelu::GetSysDefaultEncName()));
  Report(prefix + "is-utf8", Kelu::IsSysDefaultUTF8() ? "yes" : "no");
  Report(prefix + "cp", std::to_string(Kelu::GetSysDefaultCodePage()));
  Report(prefix + "locale", Str(Kelu::GetSysLocaleName()));
  TTextConv* utf8 = Kelu::GetThreadUTF8Conv();
  TTextConv* sys = Kelu::GetThreadSysConv();
  Report(prefix + "sys", BackEnd(sys));
  Report(prefix + "utf8", BackEnd(utf8));
  // Comparing the pointers tells whether one converter serves both roles, as it does when the
  // system encoding is UTF-8.
  Report(prefix + "shared", sys == utf8 ? "yes" : "no");
  Report(prefix + "w2s", Hex(Kelu::WStrToSysStr(W(L"H\u00E9\u20AC"))));
  Report(prefix + "s2w", Hex(Kelu::SysStrToWStr(S("\xE9"))));
  Report(prefix + "u2s", Hex(Kelu::UTF8StrToSysStr(S("a\xC3\xA9"))));
}

TEST(SysConvChild, DISABLED_Facts) {
  ReportFacts("");
  // Nothing read once is read again.
  setenv("LANG", "C", 1);
  setenv("KELU_TEXTCONV_IGNORE_LIST", "ICONV,ICU,ISOC", 1);
  Kelu::ReleaseThreadConverters();
  ReportFacts("later-");
}

// Facts of a fresh process with the locale and conversion variables as given
// (all others of them unset).
Facts FactsWith(const Env& given) {
  // Every variable starts empty so nothing of the parent's environment leaks in. A given name
  // overwrites its entry, and a name missing from this list is dropped without notice.
  Env env = {{"LANG", ""},
             {"LC_ALL", ""},
             {"LC_CTYPE", ""},
             {"KELU_TEXTCONV_IGNORE_LIST", ""},
             {"KELU_LIBICU_VER", ""}};
  for (const auto& kv : given) {
    for (auto& e : env) {
      if (e.first == kv.first) e.second = kv.second;
    }
  }
  Facts facts = kelu_test::RunChild("SysConvChild.DISABLED_Facts", env);
  return facts;
}

TEST(SysConv, Utf8ProcessConvertsThroughLibiconvWithOneSharedConverter) {
  Facts f = FactsWith({{"LANG", "C.UTF-8"}});
  EXPECT_EQ("UTF-8", f["enc"]);
  EXPECT_EQ("yes", f["is-utf8"]);
  EXPECT_EQ("65001", f["cp"]);
  EXPECT_EQ("C", f["locale"]);
  EXPECT_EQ("iconv", f["sys"]);
  EXPECT_EQ("iconv", f["utf8"]);
  EXPECT_EQ("yes", f["shared"]);
  EXPECT_EQ("48 C3 A9 E2 82 AC", f["w2s"]);
  // 0xE9 alone is no UTF-8 character, so it becomes 0xDC00 plus the byte: 0xDCE9.
  EXPECT_EQ("DCE9", f["s2w"]);  // a byte UTF-8 cannot decode keeps its escape unit
  EXPECT_EQ("61 C3 A9", f["u2s"]);
  // Changing the environment later changes nothing.
  EXPECT_EQ("UTF-8", f["later-enc"]);
  EXPECT_EQ("iconv", f["later-sys"]);
  EXPECT_EQ("48 C3 A9 E2 82 AC", f["later-w2s"]);
}

TEST(SysConv, CLocaleProcessHasAsciiSystemText) {
  Facts f = FactsWith({{"LANG", "C"}});
  // The C locale reports ASCII under this name and code page 20127, so system and UTF-8 text need
  // separate converters.
  EXPECT_EQ("ANSI_X3.4-1968", f["enc"]);
  EXPECT_EQ("no", f["is-utf8"]);
  EXPECT_EQ("20127", f["cp"]);
  EXPECT_EQ("iconv", f["sys"]);
  EXPECT_EQ("iconv", f["utf8"]);
  EXPECT_EQ("no", f["shared"]);
  EXPECT_EQ("48", f["w2s"]);  // libiconv drops what ASCII cannot hold
  EXPECT_EQ("DCE9", f["s2w"]);
  EXPECT_EQ("61", f["u2s"]);
}

TEST(SysConv, IgnoreListSwitchesBackEndsOff) {
  // Rows vary separators (",", "|", ";", "/", spaces) and letter case, and entries such as "foo"
  // and "MSW" are ignored. ICU counts only when a version that loads is given; in the C row UTF-8
  // text falls to plain while system text keeps the locale converter.
  struct Case {
    const char* lang;
    const char* list;
    const char* icuVersion;
    const char* sys;
    const char* utf8;
  } const kCases[] = {
      {"C.UTF-8", "", "", "iconv", "iconv"},
      {"C.UTF-8", "ICONV|ICU", "", "locale", "locale"},
      {"C.UTF-8", "ICONV,ICU,ISOC", "", "plain", "plain"},
      {"C.UTF-8", "iconv ; foo", "72", "icu", "icu"},
      {"C.UTF-8", "iconv ; foo", "", "locale", "locale"},  // ICU 38 is not there
      {"C.UTF-8", "icu; IConv/ isoc ", "72", "plain", "plain"},
      {"C.UTF-8", "MSW", "", "iconv", "iconv"},
      {"C", "ICONV|ICU", "", "locale", "plain"},
  };
  for (const Case& c : kCases) {
    Facts f = FactsWith({{"LANG", c.lang},
                         {"KELU_TEXTCONV_IGNORE_LIST", c.list},
                         {"KELU_LIBICU_VER", c.icuVersion}});
    EXPECT_EQ(c.sys, f["sys"]) << c.lang << " [" << c.list << "]";
    EXPECT_EQ(c.utf8, f["utf8"]) << c.lang << " [" << c.list << "]";
  }
}

TEST(SysConv, PlainSystemConverterCastsBytes) {
  Facts f = FactsWith({{"LANG", "C.UTF-8"}, {"KELU_TEXTCONV_IGNORE_LIST", "ICONV,ICU,ISOC"}});
  // Each wide unit is cast to one byte: H stays 48, é (0xE9) becomes E9, and € (0x20AC) keeps only
  // its low byte AC.
  EXPECT_EQ("48 E9 AC", f["w2s"]);
  // A byte that does not read as a character (0xFFFFFFE9) keeps its escape unit.
  EXPECT_EQ("DCE9", f["s2w"]);
  EXPECT_EQ("61 C3 A9", f["u2s"]);  // a UTF-8 system only copies
}

TEST(SysConv, LocaleNameComesFromLangThenLcCtypeThenLcAll) {
  // Rows show LC_CTYPE winning over LC_ALL, the codeset and @modifier cut off, surrounding spaces
  // trimmed, and en_US when nothing is set.
  struct Case {
    Env env;
    const char* name;
  } const kCases[] = {
      {{{"LANG", "de_DE.UTF-8@euro"}}, "de_DE"},
      {{{"LC_CTYPE", "fr_FR.ISO8859-1"}, {"LC_ALL", "C"}}, "fr_FR"},
      {{{"LC_ALL", " it_IT "}}, "it_IT"},
      {{}, "en_US"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.name, FactsWith(c.env)["locale"]);
}

TEST(SysConv, UnknownLocaleLeavesTheCurrentEncoding) {
  Facts f = FactsWith({{"LANG", "xx_YY.UTF-8"}});
  // The name is still taken from LANG, but with no such locale the encoding stays the C locale's
  // ASCII.
  EXPECT_EQ("ANSI_X3.4-1968", f["enc"]);
  EXPECT_EQ("xx_YY", f["locale"]);
}

TEST(SysConvChild, DISABLED_CreateTextConv) {
  // Adds the encoding name only for a libiconv converter; other back ends show just their kind.
  auto name = [](const Kelu::CSharedHandle<TTextConv>& conv) {
    auto* iconv = dynamic_cast<Kelu::CTextLibIConv*>(conv.Get());
    return BackEnd(conv.Get()) + (iconv ? " " + Str(iconv->GetEncodingName()) : "");
  };
  // A nonzero code page wins over the name: 65001 gives UTF-8 although KOI8-R is named.
  Report("65001-koi8", name(Kelu::CreateTextConv(65001, stringEx("KOI8-R"))));
  // With neither page nor name, and likewise for an unknown name below, the plain converter comes
  // back rather than an exception.
  Report("0-empty", name(Kelu::CreateTextConv(0, stringEx())));
  Report("sys-cp-wins",
         name(Kelu::CreateTextConv(Kelu::GetSysDefaultCodePage(), stringEx("KOI8-R"))));
  Report("koi8", name(Kelu::CreateTextConv(0, stringEx("KOI8-R"))));
  Report("cp1252", name(Kelu::CreateTextConv(1252, stringEx())));
  Report("unknown", name(Kelu::CreateTextConv(0, stringEx("NO-SUCH"))));
  Report("utf8-name", name(Kelu::CreateTextConv(0, stringEx("utf-8"))));
  // A "CP" name stands for its code page: the process converters first, then
  // a back end opened by code page, whatever the letter case.
  for (const char* cp : {"CP65001", "cp65001", "CP20127", "cp28591"}) {
    const Kelu::CSharedHandle<TTextConv> conv = Kelu::CreateTextConv(0, stringEx(cp));
    stringEx bytes;
    conv->AppendWCtoMB(bytes, W(L"\u00E9\u2014\u65E5"));
    Report(cp, name(conv) + ": " + Hex(bytes));
  }
}

TEST(SysConv, CreateTextConvPrefersTheProcessConverters) {
  Facts ascii = kelu_test::RunChild("SysConvChild.DISABLED_CreateTextConv",
                                    {{"LANG", "C"}, {"LC_ALL", ""}, {"LC_CTYPE", ""}});
  EXPECT_EQ("iconv UTF-8", ascii["65001-koi8"]);
  EXPECT_EQ("plain", ascii["0-empty"]);
  // Under LANG=C the system code page is 20127, so the ASCII converter comes back instead of
  // KOI8-R.
  EXPECT_EQ("iconv ANSI_X3.4-1968", ascii["sys-cp-wins"]);
  EXPECT_EQ("iconv KOI8-R", ascii["koi8"]);
  EXPECT_EQ("iconv CP1252", ascii["cp1252"]);
  EXPECT_EQ("plain", ascii["unknown"]);
  EXPECT_EQ("iconv UTF-8", ascii["utf8-name"]);
  EXPECT_EQ("iconv UTF-8: C3 A9 E2 80 94 E6 97 A5", ascii["CP65001"]);
  EXPECT_EQ("iconv UTF-8: C3 A9 E2 80 94 E6 97 A5", ascii["cp65001"]);
  // None of the three characters fits ASCII. All are dropped, and the call, having produced
  // nothing, writes a single "?" (3F).
  EXPECT_EQ("iconv ANSI_X3.4-1968: 3F", ascii["CP20127"]);
  // ISO-8859-1 keeps only é, as E9, and drops the dash and 日.
  EXPECT_EQ("iconv ISO-8859-1: E9", ascii["cp28591"]);

  Facts utf8 = kelu_test::RunChild("SysConvChild.DISABLED_CreateTextConv",
                                   {{"LANG", "C.UTF-8"}, {"LC_ALL", ""}, {"LC_CTYPE", ""}});
  EXPECT_EQ("iconv UTF-8", utf8["65001-koi8"]);
  // Under C.UTF-8 the system code page is 65001, so the same call yields UTF-8.
  EXPECT_EQ("iconv UTF-8", utf8["sys-cp-wins"]);
  EXPECT_EQ("iconv UTF-8: C3 A9 E2 80 94 E6 97 A5", utf8["CP65001"]);
}

}  // namespace
