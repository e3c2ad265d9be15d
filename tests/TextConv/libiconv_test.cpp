// The libiconv back end over the C library's iconv (found in the program's
// global scope on this platform).
#include "TextConv/libiconv.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <string>

#include "TextConv/conv_test_util.h"
#include "TextConv/posix_textconv.h"

namespace {

using Kelu::CTextLibIConv;
using Kelu::libiconvExp;
using Kelu::stringEx;
using Kelu::tconvExp;
using Kelu::TTextConv;
using Kelu::wstringEx;
using kelu_test::Hex;
using kelu_test::S;
using kelu_test::Str;
using kelu_test::W;
using kelu_test::WStr;

std::unique_ptr<CTextLibIConv> Open(const char* name) {
  return std::unique_ptr<CTextLibIConv>(new CTextLibIConv(stringEx(name)));
}

std::wstring ToWide(TTextConv& conv, const std::string& in) {
  wstringEx out;
  conv.AppendMBtoWC(out, S(in));
  return WStr(out);
}

std::string ToNarrow(TTextConv& conv, const std::wstring& in) {
  stringEx out;
  conv.AppendWCtoMB(out, W(in));
  return Str(out);
}

TEST(LibIConv, Utf8RoundTripIncludingNulAndAstralCharacters) {
  auto conv = Open("UTF-8");
  // The explicit lengths 16 and 10 keep the embedded NUL, where the constructors would otherwise
  // stop; U+1F600 takes four UTF-8 bytes but one wide unit, so the wide count of 10 assumes a
  // 32-bit wchar_t.
  const std::string utf8("a\0caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 16);
  const std::wstring wide(L"a\0caf\u00E9 \u20AC \U0001F600", 10);
  EXPECT_EQ(wide, ToWide(*conv, utf8));
  EXPECT_EQ(utf8, ToNarrow(*conv, wide));
}

TEST(LibIConv, UnitsPastUnicodeNeverBecomeInvalidUtf8) {
  auto conv = Open("UTF-8");
  // Each value lies above U+10FFFF. Such a unit is dropped silently, both between other characters
  // and as the whole input, where the result is empty rather than "?".
  const wchar_t beyond[] = {0x110000, 0x3F10AC82, 0x7FFFFFFF, static_cast<wchar_t>(0xFFAF8912u)};
  for (wchar_t unit : beyond) {
    SCOPED_TRACE(unit);
    EXPECT_EQ("ab", ToNarrow(*conv, std::wstring(L"a") + unit + L"b"));
    EXPECT_EQ("", ToNarrow(*conv, std::wstring(1, unit)));
  }
  // The boundary itself still converts: U+10FFFF is the last value that encodes.
  EXPECT_EQ("\xF4\x8F\xBF\xBF", ToNarrow(*conv, std::wstring(1, 0x10FFFF)));
}

TEST(LibIConv, Utf8PastUnicodeNeverBecomesWideUnits) {
  auto conv = Open("UTF-8");
  // Both sequences would decode past U+10FFFF. They vanish without a "?" because the same call
  // produced the surrounding letters.
  EXPECT_EQ(L"ab", ToWide(*conv, "a\xF4\xB4\xB4\xB4" "b"));
  EXPECT_EQ(L"ab", ToWide(*conv, "a\xF7\xBF\xBF\xBF" "b"));
  EXPECT_EQ(std::wstring(1, 0x10FFFF), ToWide(*conv, "\xF4\x8F\xBF\xBF"));
}

TEST(LibIConv, AppendsBehindOldTextAndEmptyInputChangesNothing) {
  auto conv = Open("UTF-8");
  wstringEx wide(L"x");
  // An empty input must not add the "?" that a call producing nothing otherwise adds.
  conv->AppendMBtoWC(wide, stringEx());
  conv->AppendMBtoWC(wide, S("y"));
  EXPECT_EQ(L"xy", WStr(wide));
  stringEx narrow("x");
  conv->AppendWCtoMB(narrow, wstringEx());
  EXPECT_EQ("x", Str(narrow));
  // The size check rules out a terminator or other hidden byte appended behind "x".
  EXPECT_EQ(1u, narrow.size());
}

TEST(LibIConv, Cp1252ByCodePageAndByTableName) {
  std::unique_ptr<CTextLibIConv> byPage(new CTextLibIConv(1252u));
  // Code page 1252 resolves to the libiconv name CP1252, in which the euro sign is 0x80 and é is
  // 0xE9.
  EXPECT_EQ("CP1252", Str(byPage->GetEncodingName()));
  EXPECT_EQ("\x80\xE9", ToNarrow(*byPage, L"\u20AC\u00E9"));
  EXPECT_EQ(L"\u20AC\u00E9", ToWide(*byPage, "\x80\xE9"));

  // libiconv does not know the table's own name, so CP + its code page is used.
  auto byName = Open("ansi-latini");
  EXPECT_EQ("CP1252", Str(byName->GetEncodingName()));
  // The clone keeps the resolved name, not the table's name.
  std::unique_ptr<TTextConv> clone(byName->Clone());
  EXPECT_EQ("CP1252", Str(static_cast<CTextLibIConv*>(clone.get())->GetEncodingName()));
  EXPECT_EQ("\x80", ToNarrow(*clone, L"\u20AC"));

  // CP28591 is unknown to libiconv; the table's name of 28591 is taken.
  std::unique_ptr<CTextLibIConv> latin1(new CTextLibIConv(28591u));
  EXPECT_EQ("ISO-8859-1", Str(latin1->GetEncodingName()));
}

TEST(LibIConv, UnknownEncodingsThrow) {
  try {
    // Code 3 marks a failed open. The message gives the requested name and, in parentheses, the
    // libiconv name built from its code page.
    Open("EBCDIC-Korean");
    FAIL() << "opened";
  } catch (libiconvExp& e) {
    EXPECT_EQ(3, e.code);
    EXPECT_EQ(
        "CTextLibIConv::CTextLibIConv - failed init encoding convertion\n"
        "  encoding name = EBCDIC-Korean (CP20833)",
        Str(e.message));
  }
  try {
    // A bare code page has no table name, so the message lists the page and the derived CP name
    // only.
    new CTextLibIConv(99999u);
    FAIL() << "opened";
  } catch (libiconvExp& e) {
    EXPECT_EQ(3, e.code);
    EXPECT_EQ(
        "CTextLibIConv::CTextLibIConv - failed init encoding convertion\n"
        "  code page     = 99999\n"
        "  encoding name = CP99999",
        Str(e.message));
  }
  try {
    // The table lookup fails first, with tconvExp code 1. Catching libiconvExp first makes the
    // test fail if the back end wrapped that error.
    Open("NO-SUCH-ENCODING");
    FAIL() << "opened";
  } catch (libiconvExp&) {
    FAIL() << "the table's failure is passed on unchanged";
  } catch (tconvExp& e) {
    EXPECT_EQ(1, e.code);
  }
}

TEST(LibIConv, UnconvertibleInputIsDroppedOrReplaced) {
  auto ascii = Open("ASCII");
  EXPECT_EQ("ab", ToNarrow(*ascii, L"a\u00E9\u20ACb"));
  EXPECT_EQ(L"ab", ToWide(*ascii,
                          "a\xE9"
                          "b"));

  auto utf8 = Open("UTF-8");
  // Invalid bytes inside the text are dropped; a call that produces nothing
  // adds one "?" and skips one byte.
  EXPECT_EQ(L"ab", ToWide(*utf8,
                          "a\xFF"
                          "b"));
  EXPECT_EQ(L"a??", ToWide(*utf8, "a\xE2\x82"));
  EXPECT_EQ(L"?", ToWide(*utf8, "\xFF"));
  // A lone surrogate cannot be written in UTF-8.
  EXPECT_EQ("?", ToNarrow(*utf8, std::wstring(1, static_cast<wchar_t>(0xD800))));
}

TEST(LibIConv, LongTextConvertsInSeveralCallsInOrder) {
  auto conv = Open("UTF-8");
  std::wstring wide;
  std::string utf8;
  // Each round adds 3 wide units and 6 UTF-8 bytes, 9000 and 18000 in all. The result is only
  // whole if every piece produced across the calls is appended in order.
  for (int i = 0; i < 3000; ++i) {
    wide += L"\u00E9x\u20AC";
    utf8 += "\xC3\xA9x\xE2\x82\xAC";
  }
  EXPECT_EQ(wide, ToWide(*conv, utf8));
  EXPECT_EQ(utf8, ToNarrow(*conv, wide));
}

TEST(LibIConv, StatefulEncodingEndsInItsInitialState) {
  auto jis = Open("ISO-2022-JP");
  // The text leaves ASCII with ESC $ B and returns with ESC ( B, so it ends in the initial shift
  // state.
  const std::string kNihon = "\x1B$BF|K\\\x1B(B";
  EXPECT_EQ(kNihon, ToNarrow(*jis, L"\u65E5\u672C"));
  // Each text is complete on its own: a second call starts afresh.
  stringEx twice;
  jis->AppendWCtoMB(twice, W(L"\u65E5\u672C"));
  jis->AppendWCtoMB(twice, W(L"\u65E5\u672C"));
  // Two calls give exactly two copies: the second writes its own opening escape rather than
  // relying on state left by the first.
  EXPECT_EQ(kNihon + kNihon, Str(twice));
  // The trailing "a" reads as ASCII only because the closing escape restored the initial state.
  EXPECT_EQ(L"\u65E5\u672Ca", ToWide(*jis, kNihon + "a"));
}

TEST(LibIConv, ClonesAreIndependentConverters) {
  auto jis = Open("ISO-2022-JP");
  std::unique_ptr<TTextConv> clone(jis->Clone());
  std::unique_ptr<TTextConv> byName(jis->CreateByName(stringEx("UTF-8")));
  std::unique_ptr<TTextConv> byPage(jis->CreateByCodePage(1252));
  EXPECT_EQ("\x1B$BF|\x1B(B", ToNarrow(*clone, L"\u65E5"));
  EXPECT_EQ("\xC3\xA9", ToNarrow(*byName, L"\u00E9"));
  EXPECT_EQ("\xE9", ToNarrow(*byPage, L"\u00E9"));
}

TEST(LibIConv, LibraryStaysLoadedWhenThePathChanges) {
  auto before = Open("UTF-8");
  CTextLibIConv::SetLibPath(stringEx("/no/such/libiconv.so"));
  // The library loaded for "before" stays in use and the new path is not tried, so availability
  // stays true and new converters still open.
  EXPECT_TRUE(CTextLibIConv::IsLibAvailable());
  auto after = Open("UTF-8");
  EXPECT_EQ(L"\u00E9", ToWide(*after, "\xC3\xA9"));
  // An empty path restores default loading, as the third step of the load-failure child shows, so
  // later tests in this process are unaffected.
  CTextLibIConv::SetLibPath(stringEx());
}

// ---------------------------------------------------------------------------
// Loading failures, each in a fresh process.
// ---------------------------------------------------------------------------

void ReportFailure(const char* key, const char* name) {
  try {
    // Constructing and deleting at once is enough to trigger loading. The outcome goes to the
    // parent as "opened" or as code and hex message.
    delete new CTextLibIConv(stringEx(name));
    kelu_test::Report(key, "opened");
  } catch (Kelu::klExp& e) {
    kelu_test::Report(key, std::to_string(e.code) + ":" + Hex(e.message));
  }
}

void* NoLibrary(const char*, int) { return nullptr; }

// The DISABLED_ prefix keeps gtest from running this in the normal pass. RunChild starts it in its
// own process, since the load outcome is remembered per process.
TEST(LibIConvChild, DISABLED_LoadFailureIsRemembered) {
  auto& calls = Kelu::GetTextConvPosixCalls();
  void* (*realOpen)(const char*, int) = calls.dlopen;
  calls.dlopen = NoLibrary;
  ReportFailure("first", "UTF-8");
  // Restoring dlopen alone does not retry: "second" gets the short early-fault message. Only
  // SetLibPath clears the remembered failure, so "third" opens.
  calls.dlopen = realOpen;
  ReportFailure("second", "UTF-8");
  CTextLibIConv::SetLibPath(stringEx());
  ReportFailure("third", "UTF-8");
}

// Makes every symbol lookup fail. The expected message shows iconv_open is the first one asked
// for.
void* NoApi(void*, const char*) { return nullptr; }

TEST(LibIConvChild, DISABLED_MissingApi) {
  Kelu::GetTextConvPosixCalls().dlsym = NoApi;
  ReportFailure("first", "UTF-8");
}

// iconv_close that closes the descriptor but reports a failure.
void* (*realSym)(void*, const char*);
int (*realClose)(void*);
// Really closes the descriptor before returning -1, so only the error path is exercised.
int FailingClose(void* desc) {
  realClose(desc);
  return -1;
}
void* SymWithFailingClose(void* handle, const char* name) {
  // Every other symbol goes to the real lookup. For iconv_close the real function is kept for
  // FailingClose and the wrapper is handed out instead.
  if (std::strcmp(name, "iconv_close") != 0) return realSym(handle, name);
  realClose = reinterpret_cast<int (*)(void*)>(realSym(handle, name));
  return reinterpret_cast<void*>(FailingClose);
}

TEST(LibIConvChild, DISABLED_FailedClose) {
  // The real dlsym must be saved before the hook is installed, because SymWithFailingClose
  // forwards to it.
  realSym = Kelu::GetTextConvPosixCalls().dlsym;
  Kelu::GetTextConvPosixCalls().dlsym = SymWithFailingClose;
  CTextLibIConv* conv = new CTextLibIConv(stringEx("UTF-8"));
  try {
    delete conv;
    kelu_test::Report("close", "quiet");
  } catch (libiconvExp& e) {
    kelu_test::Report("close", std::to_string(e.code) + ":" + Str(e.message));
  }
  try {
    // The same failed close during unwinding from throw 1 must stay quiet; a destructor throwing
    // then would end the process through std::terminate.
    CTextLibIConv unwinding(stringEx("UTF-8"));
    throw 1;
  } catch (int) {
    kelu_test::Report("unwinding", "quiet");
  }
}

std::string HexOf(const std::string& text) { return Hex(S(text)); }

TEST(LibIConv, FirstLoadFailureReportsTheCauseLaterOnesTheEarlyFault) {
  auto facts = kelu_test::RunChild("LibIConvChild.DISABLED_LoadFailureIsRemembered", {});
  const std::string first = facts["first"];
  const std::string head = "3:" + HexOf(
                                      "CTextLibIConv::__AddRef - failed load dynamic library\n"
                                      "@ CDllLoader::CDllLoader - error loading dynamic library\n");
  // Only the start is compared, since the rest of the message carries the library path and system
  // error text.
  EXPECT_EQ(0u, first.find(head)) << first;
  EXPECT_EQ("3:" + HexOf("CTextLibIConv::__AddRef - libiconv could not be loaded (early fault)"),
            facts["second"]);
  EXPECT_EQ("opened", facts["third"]);
}

TEST(LibIConv, MissingFunctionsAreReportedAsSuch) {
  auto facts = kelu_test::RunChild("LibIConvChild.DISABLED_MissingApi", {});
  const std::string head =
      "3:" + HexOf(
                 "CTextLibIConv::__AddRef - failed locate iconv api\n"
                 "@ CDllLoader::GetProc - error get the address of specific proc\n"
                 "  proc name      = iconv_open\n");
  EXPECT_EQ(0u, facts["first"].find(head)) << facts["first"];
}

TEST(LibIConv, FailedCloseThrowsCode5UnlessUnwinding) {
  auto facts = kelu_test::RunChild("LibIConvChild.DISABLED_FailedClose", {});
  // Code 5 marks the failed release of the conversion descriptor.
  EXPECT_EQ("5:CTextLibIConv::~CTextLibIConv - failed release lib iconv's convertion descriptor",
            facts["close"]);
  EXPECT_EQ("quiet", facts["unwinding"]);
}

}  // namespace
