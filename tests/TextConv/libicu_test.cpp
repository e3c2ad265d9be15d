// The ICU back end. The library is loaded once per process, so every case that
// loads it runs in a fresh process.
#include "TextConv/libicu.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "TextConv/conv_test_util.h"
#include "TextConv/convfuncs.h"
#include "TextConv/internal/icusuffix.h"
#include "TextConv/internal/tables.h"
#include "TextConv/libiconv.h"
#include "TextConv/posix_textconv.h"
#include "TextConv/sysconv.h"

// ICU's converter, a C type of the global namespace.
struct UConverter;

namespace {

using Kelu::CTextLibIcu;
using Kelu::klExp;
using Kelu::stringEx;
using Kelu::TTextConv;
using Kelu::wstringEx;
using kelu_test::Hex;
using kelu_test::Report;
using kelu_test::RunChild;
using kelu_test::S;
using kelu_test::Str;
using kelu_test::W;

TEST(LibIcu, SymbolSuffixFollowsTheVersion) {
  struct Case {
    const char* version;
    const char* suffix;
  } const kCases[] = {
      {"38", "_3_8"}, {"44", "_4_4"},  {"4.2", "_4_._2"}, {"48", "_4_8"},    {"49", "_49"},
      {"72", "_72"},  {"100", "_100"}, {"7", "_7"},       {"72a", "_7_2_a"}, {"", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.suffix, Str(Kelu::textconv::IcuSymbolSuffix(stringEx(c.version)))) << c.version;
  }
}

// Reports the outcome of opening name: the converter's name, or the code and
// message of the failure.
std::unique_ptr<TTextConv> OpenAndReport(const std::string& key, const stringEx& name) {
  try {
    std::unique_ptr<TTextConv> conv(new CTextLibIcu(name));
    Report(key, "opened " + Str(static_cast<CTextLibIcu*>(conv.get())->GetEncodingName()));
    return conv;
  } catch (klExp& e) {
    Report(key, std::to_string(e.code) + " " + Hex(e.message));
    return nullptr;
  }
}

std::string HexOf(const std::string& text) { return Hex(S(text)); }

TEST(LibIcuChild, DISABLED_Converts) {
  std::unique_ptr<TTextConv> utf8 = OpenAndReport("utf8", stringEx("UTF-8"));
  if (!utf8) return;
  wstringEx wide(L"x");
  utf8->AppendMBtoWC(wide, S("\xC3\xA9\xF0\x9F\x98\x80"));
  Report("to-wide", Hex(wide));
  stringEx narrow("x");
  utf8->AppendWCtoMB(narrow, wide);
  Report("to-utf8", Hex(narrow));
  stringEx untouched("x");
  utf8->AppendWCtoMB(untouched, wstringEx());
  Report("empty", Hex(untouched));

  std::unique_ptr<TTextConv> byPage(new CTextLibIcu(1252u));
  Report("cp1252", Str(static_cast<CTextLibIcu*>(byPage.get())->GetEncodingName()));
  stringEx euro;
  byPage->AppendWCtoMB(euro, W(L"\u20AC\u00E9"));
  Report("cp1252-bytes", Hex(euro));

  // ICU substitutes what it cannot convert: its substitution byte in
  // windows-1252, U+FFFD for a broken UTF-8 sequence.
  stringEx substituted;
  byPage->AppendWCtoMB(substituted, W(L"a\u4E2Db"));
  Report("cp1252-substitute", Hex(substituted));
  wstringEx replaced;
  utf8->AppendMBtoWC(replaced, S("a\xFF" "b"));
  Report("utf8-replacement", Hex(replaced));

  std::unique_ptr<TTextConv> cyrillic = OpenAndReport("ansi-cyrillic", stringEx("ANSI-Cyrillic"));
  std::unique_ptr<TTextConv> clone(cyrillic->Clone());
  Report("clone", Str(static_cast<CTextLibIcu*>(clone.get())->GetEncodingName()));
  wstringEx ya;
  clone->AppendMBtoWC(ya, S("\xFF"));
  Report("clone-converts", Hex(ya));

  OpenAndReport("unknown-with-cp", stringEx("EBCDIC-Korean"));
  OpenAndReport("unknown", stringEx("NO-SUCH-ENCODING"));
  Report("available", CTextLibIcu::IsLibAvailable() ? "yes" : "no");
}

TEST(LibIcuChild, DISABLED_DefaultVersionIsNotFound) {
  Report("available", CTextLibIcu::IsLibAvailable() ? "yes" : "no");
  OpenAndReport("first", stringEx("UTF-8"));
  OpenAndReport("second", stringEx("UTF-8"));
  CTextLibIcu::SetLibVersion(stringEx("72"));
  Report("available-72", CTextLibIcu::IsLibAvailable() ? "yes" : "no");
  OpenAndReport("after-version", stringEx("UTF-8"));
}

TEST(LibIcuChild, DISABLED_ConfiguredPath) {
  CTextLibIcu::SetLibPath(stringEx("/usr/lib/x86_64-linux-gnu/libicuuc"));
  OpenAndReport("path", stringEx("UTF-8"));
}

TEST(LibIcu, ConvertsThroughTheRealLibraryWithVersion72) {
  auto facts = RunChild("LibIcuChild.DISABLED_Converts", {{"KELU_LIBICU_VER", "72"}});
  EXPECT_EQ("opened UTF-8", facts["utf8"]);
  EXPECT_EQ("78 E9 1F600", facts["to-wide"]);  // the pair comes back as one character
  EXPECT_EQ("78 78 C3 A9 F0 9F 98 80", facts["to-utf8"]);
  EXPECT_EQ("78", facts["empty"]);
  EXPECT_EQ("windows-1252", facts["cp1252"]);
  EXPECT_EQ("80 E9", facts["cp1252-bytes"]);
  EXPECT_EQ("61 1A 62", facts["cp1252-substitute"]);
  EXPECT_EQ("61 FFFD 62", facts["utf8-replacement"]);
  EXPECT_EQ("opened windows-1251", facts["ansi-cyrillic"]);
  EXPECT_EQ("windows-1251", facts["clone"]);
  EXPECT_EQ("44F", facts["clone-converts"]);
  const std::string unknown = facts["unknown-with-cp"];
  EXPECT_EQ(0u, unknown.find("3 " + HexOf("CTextLibIcu::CTextLibIcu - failed init encoding "
                                          "convertion\n"
                                          "  encoding name = EBCDIC-Korean (windows-20833)\n"
                                          "  error number  = ")))
      << unknown;
  EXPECT_EQ(0u, facts["unknown"].find("1 " + HexOf("TTextConv::EncToCP - ")));
  EXPECT_EQ("yes", facts["available"]);
}

// Every back end converts the same texts holding units past U+10FFFF (and
// negative ones), two lone surrogate units in a row, and UTF-8 that reads as
// a unit past U+10FFFF. The process runs under C.UTF-8, the locale
// converter's encoding.
TEST(LibIcuChild, DISABLED_UnitsBeyondUnicode) {
  if (!Kelu::IsSysDefaultUTF8()) {
    Report("locale", "none");
    return;
  }
  std::unique_ptr<TTextConv> icu = OpenAndReport("icu", stringEx("UTF-8"));
  if (!icu) return;
  std::unique_ptr<TTextConv> iconv(new Kelu::CTextLibIConv(stringEx("UTF-8")));
  std::unique_ptr<TTextConv> locale(Kelu::textconv::NewLocaleConv());
  const wchar_t path[] = {'.', '.', 0x11002F, 'e', 't', 'c', 0x210000, 'x'};
  const wchar_t negative[] = {'a', static_cast<wchar_t>(0xFFFFFFFFu),
                              static_cast<wchar_t>(0x80000000u), 'b'};
  const wchar_t surrogates[] = {'a', 0xD83D, 0xDE00, 'b'};
  const std::pair<const char*, TTextConv*> kBackEnds[] = {
      {"icu", icu.get()}, {"iconv", iconv.get()}, {"locale", locale.get()}};
  for (const auto& b : kBackEnds) {
    const std::string name = b.first;
    stringEx narrow;
    b.second->AppendWCtoMB(narrow, wstringEx(path, sizeof(path) / sizeof(path[0])));
    Report(name + "-path", Hex(narrow));
    narrow.clear();
    b.second->AppendWCtoMB(narrow, wstringEx(negative, sizeof(negative) / sizeof(negative[0])));
    Report(name + "-negative", Hex(narrow));
    narrow.clear();
    b.second->AppendWCtoMB(narrow, wstringEx(surrogates, 4));
    Report(name + "-surrogates", Hex(narrow));
    wstringEx wide;
    b.second->AppendMBtoWC(wide, S("a\xF4\x90\x80\x80"
                                   "b"));
    Report(name + "-read", Hex(wide));
  }
}

// No back end turns such a unit into another character ("/" and NUL among
// them), nor pairs two surrogate units into one character: each drops them
// or writes its substitute, as for other broken input.
TEST(LibIcu, UnitsBeyondUnicodeAndLoneSurrogatesAreNoCharactersInAnyBackEnd) {
  auto facts = RunChild("LibIcuChild.DISABLED_UnitsBeyondUnicode",
                        {{"KELU_LIBICU_VER", "72"}, {"LANG", "C.UTF-8"}, {"LC_ALL", ""}});
  if (facts["locale"] == "none") GTEST_SKIP() << "no C.UTF-8 locale";
  ASSERT_EQ("opened UTF-8", facts["icu"]);
  const struct {
    const char* key;
    const char* hex;
  } kExpected[] = {
      // ICU writes U+FFFD, libiconv drops, the locale converter writes "?".
      {"icu-path", "2E 2E EF BF BD 65 74 63 EF BF BD 78"},
      {"iconv-path", "2E 2E 65 74 63 78"},
      {"locale-path", "2E 2E 3F 65 74 63 3F 78"},
      {"icu-negative", "61 EF BF BD EF BF BD 62"},
      {"iconv-negative", "61 62"},
      {"locale-negative", "61 3F 3F 62"},
      {"icu-surrogates", "61 EF BF BD EF BF BD 62"},
      {"iconv-surrogates", "61 62"},
      {"locale-surrogates", "61 3F 3F 62"},
      // F4 90 80 80 would be 0x110000: broken UTF-8 to every reader.
      {"icu-read", "61 FFFD FFFD FFFD FFFD 62"},
      {"iconv-read", "61 62"},
      {"locale-read", "61 3F 3F 3F 3F 62"},
  };
  for (const auto& e : kExpected) EXPECT_EQ(e.hex, facts[e.key]) << e.key;
}

// Texts converted one by one and appended to one output, then the whole
// output read back; and each text read back on its own.
TEST(LibIcuChild, DISABLED_AppendedTexts) {
  const std::wstring first = L"\u0414\u0430 ";
  const std::wstring second = L"caf\u00e9 \u4e2d";
  for (const char* name : {"BOCU-1", "csBOCU-1", "SCSU"}) {
    std::unique_ptr<TTextConv> conv = OpenAndReport(name, stringEx(name));
    if (!conv) continue;
    stringEx alone;
    conv->AppendWCtoMB(alone, W(first));
    stringEx joined;
    conv->AppendWCtoMB(joined, W(first));
    Report(std::string(name) + "-first", joined == alone ? "as alone" : Hex(joined));
    const size_t split = joined.size();
    conv->AppendWCtoMB(joined, W(second));
    wstringEx whole;
    conv->AppendMBtoWC(whole, joined);
    Report(std::string(name) + "-joined", Hex(whole));
    wstringEx each;
    conv->AppendMBtoWC(each, joined.substr(0, split));
    stringEx secondAlone;
    conv->AppendWCtoMB(secondAlone, W(second));
    conv->AppendMBtoWC(each, secondAlone);
    Report(std::string(name) + "-each", Hex(each));
  }
}

TEST(LibIcu, Bocu1TextsAppendedOneByOneReadBackAsOne) {
  auto facts = RunChild("LibIcuChild.DISABLED_AppendedTexts", {{"KELU_LIBICU_VER", "72"}});
  const std::string joined = "414 430 20 63 61 66 E9 20 4E2D";
  for (const char* name : {"BOCU-1", "csBOCU-1"}) {
    ASSERT_EQ(std::string("opened ") + name, facts[name]);
    EXPECT_EQ("as alone", facts[std::string(name) + "-first"]) << name;
    EXPECT_EQ(joined, facts[std::string(name) + "-joined"]) << name;
    EXPECT_EQ(joined, facts[std::string(name) + "-each"]) << name;
  }
  // SCSU is kept as ICU writes it: each text reads back on its own.
  ASSERT_EQ("opened SCSU", facts["SCSU"]);
  EXPECT_EQ(joined, facts["SCSU-each"]);
}

TEST(LibIcu, DefaultVersionFailsOnceThenEarlyFaultUntilReconfigured) {
  auto facts = RunChild("LibIcuChild.DISABLED_DefaultVersionIsNotFound", {{"KELU_LIBICU_VER", ""}});
  EXPECT_EQ("no", facts["available"]);
  EXPECT_EQ(0u, facts["first"].find(
                    "3 " + HexOf("CTextLibIcu::__AddRef - failed load dynamic library\n"
                                 "@ CDllLoader::CDllLoader - error loading dynamic library\n"
                                 "  dll path       = libicuuc.so.38\n")))
      << facts["first"];
  EXPECT_EQ("3 " + HexOf("CTextLibIcu::__AddRef - libicu could not be loaded (early fault)"),
            facts["second"]);
  EXPECT_EQ("yes", facts["available-72"]);
  EXPECT_EQ("opened UTF-8", facts["after-version"]);
}

TEST(LibIcu, ConfiguredPathGetsTheSoExtension) {
  auto facts = RunChild("LibIcuChild.DISABLED_ConfiguredPath", {{"KELU_LIBICU_VER", "72"}});
  // The path is opened as path + ".so", the development link to the library.
  EXPECT_EQ("opened UTF-8", facts["path"]);
}

// ---------------------------------------------------------------------------
// Conversion failures: ICU's conversion functions replaced by ones that fail.
// ---------------------------------------------------------------------------

typedef int32_t UErrorCode;
void* (*realSym)(void*, const char*);

// Of the replaced functions' own types, which a sanitizer checks at each call
// through a pointer. Sizing fails with U_FILE_ACCESS_ERROR (4).
int32_t FailingFromUChars(UConverter*, char*, int32_t, const uint16_t*, int32_t, UErrorCode* error) {
  *error = 4;
  return 0;
}
// Sizing works (3 units); the converting call reports U_BUFFER_OVERFLOW_ERROR.
int32_t FailingToUChars(UConverter*, uint16_t* dest, int32_t, const char*, int32_t, UErrorCode* error) {
  *error = 15;
  return dest == nullptr ? 3 : 0;
}

void* SymWithFailingConversions(void* handle, const char* name) {
  if (std::string(name) == "ucnv_fromUChars_72") return reinterpret_cast<void*>(FailingFromUChars);
  if (std::string(name) == "ucnv_toUChars_72") return reinterpret_cast<void*>(FailingToUChars);
  return realSym(handle, name);
}

TEST(LibIcuChild, DISABLED_ConversionFailures) {
  realSym = Kelu::GetTextConvPosixCalls().dlsym;
  Kelu::GetTextConvPosixCalls().dlsym = SymWithFailingConversions;
  CTextLibIcu conv(stringEx("UTF-8"));
  stringEx narrow("old");
  try {
    conv.AppendWCtoMB(narrow, W(L"abc"));
    Report("to-narrow", "converted");
  } catch (Kelu::libicuExp& e) {
    Report("to-narrow", std::to_string(e.code) + " " + Hex(e.message));
  }
  Report("narrow-after", Str(narrow));
  wstringEx wide(L"old");
  try {
    conv.AppendMBtoWC(wide, S("abc"));
    Report("to-wide", "converted");
  } catch (Kelu::libicuExp& e) {
    Report("to-wide", std::to_string(e.code) + " " + Hex(e.message));
  }
  Report("wide-after", Hex(wide));

  // The conversion functions fall back on byte-wise copies (ICU is the back
  // end of this process).
  Report("back-end", kelu_test::BackEnd(Kelu::GetThreadUTF8Conv()));
  Report("w2u", Hex(Kelu::WStrToUTF8Str(W(L"H\u00E9\u20AC"))));
  Report("u2w", Hex(Kelu::UTF8StrToWStr(S("\xC3\xA9"))));
  stringEx appended("x");
  Kelu::AppendWStrToSysStr(appended, W(L"\u20AC"));
  Report("append", Hex(appended));
  wstringEx assigned(L"old");
  Kelu::ConvSysStrToWStr(assigned, S("\xE9"));
  Report("assign", Hex(assigned));
}

TEST(LibIcu, ConversionFailuresThrowCode4AndTheFunctionsFallBack) {
  auto facts =
      RunChild("LibIcuChild.DISABLED_ConversionFailures", {{"KELU_LIBICU_VER", "72"},
                                                           {"KELU_TEXTCONV_IGNORE_LIST", "ICONV"},
                                                           {"LANG", "C.UTF-8"},
                                                           {"LC_ALL", ""}});
  EXPECT_EQ("4 " + HexOf("CTextLibIcu::WCtoMB - failed retrive dest size\n"
                         "  error code = 4\n"
                         "  error desc = U_FILE_ACCESS_ERROR"),
            facts["to-narrow"]);
  EXPECT_EQ("old", facts["narrow-after"]);
  EXPECT_EQ("4 " + HexOf("CTextLibIcu::AppendMBtoWC - failed converting string\n"
                         "  error code = 15\n"
                         "  error desc = U_BUFFER_OVERFLOW_ERROR"),
            facts["to-wide"]);
  EXPECT_EQ(Hex(W(L"old")), facts["wide-after"]);
  EXPECT_EQ("icu", facts["back-end"]);
  EXPECT_EQ("48 E9 AC", facts["w2u"]);
  EXPECT_EQ("FFFFFFC3 FFFFFFA9", facts["u2w"]);
  EXPECT_EQ("78 AC", facts["append"]);
  EXPECT_EQ("FFFFFFE9", facts["assign"]);
}

// ---------------------------------------------------------------------------
// A converter that outlives the exit handlers still closes, and the last one
// closes the library.
// ---------------------------------------------------------------------------

TTextConv* lateIcu = nullptr;
TTextConv* lateIconv = nullptr;

void DestroyLate() {
  stringEx text;
  lateIcu->AppendWCtoMB(text, W(L"\u00E9"));
  lateIconv->AppendWCtoMB(text, W(L"\u00E9"));
  delete lateIcu;
  delete lateIconv;
  // Reports after gtest's own output; the parent reads the whole stream.
  Report("late", Hex(text));
}

TEST(LibIcuChild, DISABLED_ConverterOutlivesExitHandlers) {
  std::atexit(DestroyLate);  // registered first, so it runs last
  lateIcu = new CTextLibIcu(stringEx("UTF-8"));
  lateIconv = new Kelu::CTextLibIConv(stringEx("UTF-8"));
}

TEST(LibIcu, ConverterDestroyedAfterTheExitHandlersStillCloses) {
  auto facts =
      RunChild("LibIcuChild.DISABLED_ConverterOutlivesExitHandlers", {{"KELU_LIBICU_VER", "72"}});
  EXPECT_EQ("C3 A9 C3 A9", facts["late"]);
}

}  // namespace
