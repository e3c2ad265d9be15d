// The conversion functions.
#include "TextConv/convfuncs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/conv_test_util.h"
#include "TextConv/sysconv.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Hex;
using kelu_test::Report;
using kelu_test::S;
using kelu_test::Str;
using kelu_test::W;
using kelu_test::WStr;

// kUtf8 is the UTF-8 form of kWide, as the first test checks; the last character lies outside the
// Basic Multilingual Plane.
const char kUtf8[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
const wchar_t kWide[] = L"a\u00E9\u20AC\U0001F600";

TEST(ConvFuncs, Utf8AndWideInAllThreeForms) {
  EXPECT_EQ(kWide, WStr(Kelu::UTF8StrToWStr(S(kUtf8))));
  EXPECT_EQ(kUtf8, Str(Kelu::WStrToUTF8Str(W(kWide))));

  wstringEx wide(L"x");
  Kelu::AppendUTF8ToWStr(wide, S(kUtf8));
  EXPECT_EQ(std::wstring(L"x") + kWide, WStr(wide));
  // The Conv forms replace the output, so the x and the text appended to it are gone.
  Kelu::ConvUTF8ToWStr(wide, S("b"));
  EXPECT_EQ(L"b", WStr(wide));

  stringEx narrow("x");
  Kelu::AppendWStrToUTF8(narrow, W(kWide));
  EXPECT_EQ(std::string("x") + kUtf8, Str(narrow));
  Kelu::ConvWStrToUTF8(narrow, W(L"b"));
  EXPECT_EQ("b", Str(narrow));
}

TEST(ConvFuncs, EmptyInputKeepsAppendOutputAndEmptiesAssignOutput) {
  wstringEx wide(L"x");
  Kelu::AppendUTF8ToWStr(wide, stringEx());
  Kelu::AppendSysStrToWStr(wide, stringEx());
  EXPECT_EQ(L"x", WStr(wide));
  Kelu::ConvSysStrToWStr(wide, stringEx());
  EXPECT_TRUE(wide.empty());

  stringEx narrow("x");
  Kelu::AppendWStrToSysStr(narrow, wstringEx());
  Kelu::AppendSysStrToUTF8(narrow, stringEx());
  Kelu::AppendUTF8ToSysStr(narrow, stringEx());
  EXPECT_EQ("x", Str(narrow));
  Kelu::ConvUTF8ToSysStr(narrow, stringEx());
  EXPECT_TRUE(narrow.empty());
  EXPECT_TRUE(Kelu::WStrToSysStr(wstringEx()).empty());
  EXPECT_TRUE(Kelu::SysStrToUTF8Str(stringEx()).empty());
}

TEST(ConvFuncs, SystemTextRoundTripsAscii) {
  EXPECT_EQ("plain text 123", Str(Kelu::WStrToSysStr(W(L"plain text 123"))));
  EXPECT_EQ(L"plain text 123", WStr(Kelu::SysStrToWStr(S("plain text 123"))));
  EXPECT_EQ("plain", Str(Kelu::WStrToTStr(W(L"plain"))));
  stringEx out;
  Kelu::ConvWStrToTStr(out, W(L"ab"));
  Kelu::AppendWStrToTStr(out, W(L"c"));
  EXPECT_EQ("abc", Str(out));
}

TEST(ConvFuncs, LibraryTextIsCopiedUnchanged) {
  // The explicit length keeps the NUL and the bytes after it; bytes such as 0xFF that are not
  // valid UTF-8 must still pass through unchanged.
  const std::string bytes("\xFF\x80 odd \0 bytes", 13);
  EXPECT_EQ(bytes, Str(Kelu::TStrToSysStr(S(bytes))));
  stringEx same = S(bytes);
  // Input and output are the same object here.
  Kelu::ConvTStrToSysStr(same, same);
  EXPECT_EQ(bytes, Str(same));
  stringEx out("x");
  Kelu::AppendTStrToSysStr(out, S("yz"));
  // The source is the output itself: the result shows it was read as "xyz" before the append,
  // giving "xyzxyz".
  Kelu::AppendTStrToSysStr(out, out);
  EXPECT_EQ("xyzxyz", Str(out));
}

TEST(ConvFuncs, AssignFormsTakeTheirOutputAsInput) {
  stringEx text("abc");
  Kelu::ConvUTF8ToSysStr(text, text);
  EXPECT_EQ("abc", Str(text));
  Kelu::ConvSysStrToUTF8(text, text);
  EXPECT_EQ("abc", Str(text));
  Kelu::AppendSysStrToUTF8(text, text);
  EXPECT_EQ("abcabc", Str(text));
}

// ---------------------------------------------------------------------------
// Between UTF-8 and system text, in processes with a chosen system encoding.
// ---------------------------------------------------------------------------

TEST(ConvFuncsChild, DISABLED_Between) {
  // Runs only in a child started by Between, under the LANG it chooses; each Report is one fact
  // the parent reads back.
  stringEx out("x");
  wstringEx scratch(L"scratch");
  // scratch is the wide buffer the conversion may pass through; reporting it afterwards shows
  // whether the system text went through wide characters.
  Kelu::AppendSysStrToUTF8(out, S("abc"), scratch);
  Report("append", Str(out));
  Report("scratch-after-append", Hex(scratch));
  stringEx copy("old");
  // Invalid UTF-8; only the UTF-8 run checks this result, which is the bytes copied unchanged.
  Kelu::ConvUTF8ToSysStr(copy, S("\xFF\xC3"));
  Report("conv-invalid", Hex(copy));
  stringEx converted("old");
  Kelu::ConvUTF8ToSysStr(converted, S("a\xC3\xA9"), scratch);
  Report("conv", Hex(converted));
  Report("scratch", Hex(scratch));
  Report("to-utf8", Hex(Kelu::SysStrToUTF8Str(S("a\xE9"))));
}

std::map<std::string, std::string> Between(const char* lang) {
  // An empty value unsets LC_ALL and LC_CTYPE, which would otherwise take precedence over LANG and
  // decide the child's encoding.
  auto facts = kelu_test::RunChild("ConvFuncsChild.DISABLED_Between",
                                   {{"LANG", lang}, {"LC_ALL", ""}, {"LC_CTYPE", ""}});
  return facts;
}

TEST(ConvFuncs, Utf8SystemOnlyCopiesAndLeavesTheScratchAlone) {
  auto f = Between("C.UTF-8");
  // With a UTF-8 system encoding each conversion is a copy: the invalid bytes and the lone E9 pass
  // unchanged, and scratch keeps its old units.
  EXPECT_EQ("xabc", f["append"]);
  EXPECT_EQ(Hex(W(L"scratch")), f["scratch-after-append"]);
  EXPECT_EQ("FF C3", f["conv-invalid"]);
  EXPECT_EQ("61 C3 A9", f["conv"]);
  EXPECT_EQ(Hex(W(L"scratch")), f["scratch"]);
  EXPECT_EQ("61 E9", f["to-utf8"]);
}

TEST(ConvFuncs, AsciiSystemConvertsThroughTheScratch) {
  auto f = Between("C");
  // Under the C locale system text goes through scratch, which is left holding the wide form of
  // the last input: 61 62 63 after the append, 61 E9 after the conversion.
  EXPECT_EQ("xabc", f["append"]);
  EXPECT_EQ("61 62 63", f["scratch-after-append"]);
  EXPECT_EQ("61", f["conv"]);  // ASCII cannot hold the e acute
  EXPECT_EQ("61 E9", f["scratch"]);
  EXPECT_EQ("61", f["to-utf8"]);  // the byte E9 is no ASCII and is dropped
}

}  // namespace
