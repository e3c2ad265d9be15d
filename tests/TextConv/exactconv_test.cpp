// The strict conversion of wide names for the system: exact or refused, and
// names read from the system as wide text that go back to the same bytes,
// under the C, Latin-1 and UTF-8 locales and with every back end, each in a
// fresh process.
#include <gtest/gtest.h>

#include <string>

#include "TextConv/conv_test_util.h"
#include "TextConv/convfuncs.h"
#include "TextConv/sysconv.h"
#include "common/locales.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Hex;
using kelu_test::Report;
using kelu_test::Str;
using kelu_test::W;

struct Name {
  const char* key;
  std::wstring text;
};

const Name kNames[] = {
    {"ascii", L"plain/name.txt"},
    {"latin", L"caf\u00e9"},
    {"euro", L"sub/.\u20ac./secret"},
    {"nul", std::wstring(L"a\0b", 3)},
    {"pair", std::wstring{L'a', 0xD83D, 0xDE00}},  // two lone surrogate units
    {"beyond", std::wstring{L'a', 0x110000}},
    {"signed", std::wstring{L'a', static_cast<wchar_t>(0xFFFFFFE9u)}},
    // Units that stand for bytes no encoding decodes, and those just outside.
    {"escape", std::wstring{L'a', 0xDCE9}},
    {"escapes", std::wstring{0xDCC3, 0xDCA9}},  // the bytes of U+00E9 in UTF-8
    {"below", std::wstring{L'a', 0xDC7F}},
    {"above", std::wstring{L'a', 0xDD00}},
};

// Names as the system gives them, in any encoding or none.
struct Bytes {
  const char* key;
  std::string name;
};

const Bytes kBytes[] = {
    {"b-ascii", "dir/name.txt"},
    {"b-utf8", "dir/caf\xC3\xA9"},
    {"b-latin", "dir/caf\xE9"},
    {"b-cjk", "\xE6\x97\xA5\xE6\x9C\xAC"},
    // A lead byte that leads nothing, a character, a lone continuation byte.
    {"b-mixed", "a\xFF\xC3\xA9\x80" "b"},
    {"b-cut", "x\xE2\x82"},  // a character cut short at the end
    {"b-nul", std::string("a\0\xE9", 3)},
};

TEST(ExactConvChild, DISABLED_Names) {
  Report("enc", Str(Kelu::GetSysDefaultEncName()));
  Report("backend", kelu_test::BackEnd(Kelu::GetThreadSysConv()));
  for (const Name& n : kNames) {
    stringEx out("stale");
    stringEx reason("stale");
    const bool exact = Kelu::ConvWStrToSysStrExact(out, W(n.text), &reason);
    Report(n.key,
           exact ? Hex(out) : "refused: " + Str(reason) + (out.empty() ? "" : " (out kept)"));
  }
  // Read as wide text and handed back, by every form, the same bytes.
  for (const Bytes& b : kBytes) {
    const stringEx bytes = kelu_test::S(b.name);
    const wstringEx wide = Kelu::SysStrToWStr(bytes);
    wstringEx appended(L"x");
    Kelu::AppendSysStrToWStr(appended, bytes);
    wstringEx assigned(L"old");
    Kelu::ConvSysStrToWStr(assigned, bytes);
    EXPECT_EQ(L"x" + kelu_test::WStr(wide), kelu_test::WStr(appended)) << b.key;
    EXPECT_EQ(kelu_test::WStr(wide), kelu_test::WStr(assigned)) << b.key;
    std::string back = Str(Kelu::WStrToSysStr(wide)) == b.name ? "same" : "changed";
    stringEx narrow("x");
    Kelu::AppendWStrToSysStr(narrow, wide);
    if (Str(narrow) != "x" + b.name) back += ", appended changed";
    stringEx exact;
    stringEx reason;
    if (!Kelu::ConvWStrToSysStrExact(exact, wide, &reason)) {
      back += ", refused: " + Str(reason);
    } else if (Str(exact) != b.name) {
      back += ", exact changed";
    }
    Report(b.key, Hex(wide) + " | " + back);
  }
}

std::string Refused(const char* unit, int at, const std::string& why) {
  return std::string("refused: ") + unit + " at " + std::to_string(at) + " " + why;
}

class ExactConv : public ::testing::TestWithParam<const char*> {};

TEST_P(ExactConv, OnlyNamesThatReadBackExactlyConvertWithEveryBackEnd) {
  kelu_test::TestLocale locale(GetParam());
  if (!locale.available) GTEST_SKIP() << locale.why;
  const struct {
    const char* name;
    const char* list;
    const char* icuVersion;
  } kBackEnds[] = {
      {"iconv", "", ""},
      {"icu", "ICONV", "72"},
      {"locale", "ICONV,ICU", ""},
      {"plain", "ICONV,ICU,ISOC", ""},
  };
  for (const auto& b : kBackEnds) {
    SCOPED_TRACE(b.name);
    kelu_test::EnvSettings env = locale.Env();
    env.push_back({"KELU_TEXTCONV_IGNORE_LIST", b.list});
    env.push_back({"KELU_LIBICU_VER", b.icuVersion});
    auto facts = kelu_test::RunChild("ExactConvChild.DISABLED_Names", env);
    ASSERT_EQ(b.name, facts["backend"]);
    const std::string noForm = "has no exact form in " + facts["enc"];
    const bool plain = std::string(b.name) == "plain";
    const bool latin1 = locale.name == "Latin1" && !plain;
    const bool utf8 = locale.name == "Utf8" && !plain;
    EXPECT_EQ("70 6C 61 69 6E 2F 6E 61 6D 65 2E 74 78 74", facts["ascii"]);
    EXPECT_EQ(utf8     ? "63 61 66 C3 A9"
              : latin1 ? "63 61 66 E9"
                       : Refused("U+00E9", 3, noForm),
              facts["latin"]);
    EXPECT_EQ(
        utf8 ? "73 75 62 2F 2E E2 82 AC 2E 2F 73 65 63 72 65 74" : Refused("U+20AC", 5, noForm),
        facts["euro"]);
    EXPECT_EQ(Refused("U+0000", 1, "cannot reach the system: it ends a C string"), facts["nul"]);
    EXPECT_EQ(Refused("U+D83D", 1, "is no character"), facts["pair"]);
    EXPECT_EQ(Refused("U+110000", 1, "is no character"), facts["beyond"]);
    EXPECT_EQ(Refused("U+FFFFFFE9", 1, "is no character"), facts["signed"]);
    EXPECT_EQ(Refused("U+DC7F", 1, "is no character"), facts["below"]);
    EXPECT_EQ(Refused("U+DD00", 1, "is no character"), facts["above"]);
    // An escape stands for its byte only where that byte reads as no
    // character: anywhere in Latin-1, never with the plain converter.
    const std::string readsBack = "reads back as text in " + facts["enc"];
    EXPECT_EQ(latin1 ? Refused("U+DCE9", 1, "stands for the byte 0xE9, which " + readsBack)
                     : "61 E9",
              facts["escape"]);
    EXPECT_EQ(latin1 || utf8 ? Refused("U+DCC3", 0, "stands for the byte 0xC3, which " + readsBack)
                             : "C3 A9",
              facts["escapes"]);

    // Every byte that does not read as a character keeps its own unit, and
    // every name goes back to its bytes.
    const auto wide = [&](const char* decoded, const char* kept) {
      return std::string(latin1 || utf8 ? decoded : kept) + " | same";
    };
    EXPECT_EQ("64 69 72 2F 6E 61 6D 65 2E 74 78 74 | same", facts["b-ascii"]);
    EXPECT_EQ(wide(latin1 ? "64 69 72 2F 63 61 66 C3 A9" : "64 69 72 2F 63 61 66 E9",
                   "64 69 72 2F 63 61 66 DCC3 DCA9"),
              facts["b-utf8"]);
    EXPECT_EQ(wide(latin1 ? "64 69 72 2F 63 61 66 E9" : "64 69 72 2F 63 61 66 DCE9",
                   "64 69 72 2F 63 61 66 DCE9"),
              facts["b-latin"]);
    EXPECT_EQ(wide(latin1 ? "E6 97 A5 E6 9C AC" : "65E5 672C", "DCE6 DC97 DCA5 DCE6 DC9C DCAC"),
              facts["b-cjk"]);
    EXPECT_EQ(wide(latin1 ? "61 FF C3 A9 80 62" : "61 DCFF E9 DC80 62", "61 DCFF DCC3 DCA9 DC80 62"),
              facts["b-mixed"]);
    EXPECT_EQ(wide(latin1 ? "78 E2 82" : "78 DCE2 DC82", "78 DCE2 DC82"), facts["b-cut"]);
    // A NUL reads back, but never reaches the system.
    EXPECT_EQ(std::string(latin1 ? "61 0 E9" : "61 0 DCE9") +
                  " | same, refused: U+0000 at 1 cannot reach the system: it ends a C string",
              facts["b-nul"]);
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, ExactConv, ::testing::ValuesIn(kelu_test::kTestLocales),
                         kelu_test::TestLocaleName);

TEST(ExactConvText, EscapedFormShowsEveryUnitInPrintableAscii) {
  const struct {
    std::wstring in;
    const char* shown;
  } kCases[] = {
      {L"", ""},
      {L"plain ~name", "plain ~name"},
      {L"caf\u00e9", "caf\\u00E9"},
      {L"a\\b", "a\\\\b"},
      {std::wstring(L"a\0\n", 3), "a\\u0000\\u000A"},
      {L"\u20ac\U0001F600", "\\u20AC\\U0001F600"},
      {std::wstring{0x7F, 0xD800, static_cast<wchar_t>(0xFFFFFFFFu)}, "\\u007F\\uD800\\UFFFFFFFF"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.shown, Str(Kelu::WStrToEscapedStr(W(c.in))));
}

TEST(SysNames, OnlyNamesWithoutANulReachTheSystemAndMessagesShowTheNul) {
  const struct {
    std::string name;
    const char* reason;  // null: the name reaches the system
    const char* shown;
  } kCases[] = {
      {"", nullptr, ""},
      {"/tmp/caf\xC3\xA9 a\\b", nullptr, "/tmp/caf\xC3\xA9 a\\b"},
      {std::string("caf\0x", 5), "the name holds a NUL character at 3", "caf\\0x"},
      {std::string("\0", 1), "the name holds a NUL character at 0", "\\0"},
      {std::string("a\\b\0\0", 5), "the name holds a NUL character at 3", "a\\\\b\\0\\0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    Kelu::stringEx reason("unchanged");
    EXPECT_EQ(c.reason == nullptr, Kelu::IsSysName(kelu_test::S(c.name), &reason));
    EXPECT_EQ(c.reason != nullptr ? c.reason : "unchanged", Str(reason));
    EXPECT_EQ(c.reason == nullptr, Kelu::IsSysName(kelu_test::S(c.name), nullptr));
    EXPECT_EQ(c.shown, Str(Kelu::SysNameShown(kelu_test::S(c.name))));
  }
}

}  // namespace
