// The plain byte converter and the locale converter.
#include "TextConv/textconv.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <clocale>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/conv_test_util.h"
#include "TextConv/convfuncs.h"
#include "TextConv/internal/tables.h"
#include "TextConv/sysconv.h"
#include "common/locales.h"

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

std::unique_ptr<TTextConv> Locale() {
  return std::unique_ptr<TTextConv>(Kelu::textconv::NewLocaleConv());
}

// The plain converter widens each byte as a signed char and narrows each unit to its low byte, so
// the walk over all 256 byte values checks that a byte widened to a negative unit comes back
// unchanged.
TEST(PlainConv, WidensSignExtendedAndNarrowsLowBytes) {
  TTextConv plain;
  wstringEx wide;
  plain.AppendMBtoWC(wide, S("A\xE9"));
  // 0xE9 as a signed char is -23, whose 32-bit sign-extended form prints as FFFFFFE9.
  EXPECT_EQ("41 FFFFFFE9", Hex(wide));
  stringEx narrow;
  plain.AppendWCtoMB(narrow, W(std::wstring{L'H', 0x20AC, 0x1F600}));
  // Only the low byte of each unit is kept: 0x20AC gives AC and 0x1F600 gives 00, so a zero byte
  // lands in the output.
  EXPECT_EQ("48 AC 00", Hex(narrow));

  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  wstringEx round;
  plain.AppendMBtoWC(round, S(all));
  stringEx back;
  plain.AppendWCtoMB(back, round);
  EXPECT_EQ(all, Str(back));
}

TEST(PlainConv, AppendsBehindOldTextAndIgnoresEmptyInput) {
  TTextConv plain;
  wstringEx wide(L"x");
  // An empty input appends nothing, and later text goes behind the existing "x".
  plain.AppendMBtoWC(wide, stringEx());
  plain.AppendMBtoWC(wide, S("ab"));
  EXPECT_EQ(L"xab", kelu_test::WStr(wide));
  stringEx narrow("x");
  plain.AppendWCtoMB(narrow, wstringEx());
  EXPECT_EQ("x", Str(narrow));
}

// Even an unknown encoding name gives a plain converter. The caller owns each returned object, so
// each is held in a unique_ptr.
TEST(PlainConv, CreatingOperationsGiveNewPlainConverters) {
  TTextConv plain;
  std::unique_ptr<TTextConv> a(plain.CreateByName(stringEx("no such encoding")));
  std::unique_ptr<TTextConv> b(plain.CreateByCodePage(1252));
  std::unique_ptr<TTextConv> c(plain.Clone());
  EXPECT_EQ("plain", BackEnd(a.get()));
  EXPECT_EQ("plain", BackEnd(b.get()));
  EXPECT_EQ("plain", BackEnd(c.get()));
}

TEST(LocaleConv, CreatingOperationsGiveNewLocaleConverters) {
  std::unique_ptr<TTextConv> conv = Locale();
  std::unique_ptr<TTextConv> a(conv->CreateByName(stringEx("no such encoding")));
  std::unique_ptr<TTextConv> b(conv->Clone());
  EXPECT_EQ("locale", BackEnd(a.get()));
  EXPECT_EQ("locale", BackEnd(b.get()));
  // Clone returns a separate object rather than the converter it was called on.
  EXPECT_NE(conv.get(), b.get());
}

TEST(LocaleConv, NulUnitIsConvertedAndTheLoopGoesOn) {
  std::unique_ptr<TTextConv> conv = Locale();
  stringEx narrow;
  // The explicit length 3 keeps the NUL and the "b" after it. The pointer-only constructor would
  // stop at the NUL.
  conv->AppendWCtoMB(narrow, W(std::wstring(L"a\0b", 3)));
  EXPECT_EQ(std::string("a\0b", 3), Str(narrow));
}

// What the locale converter makes of a few texts, in a process that never
// selected a locale (so the process's locale stays "C" throughout).
TEST(LocaleConvChild, DISABLED_Converts) {
  // Each Report stores a named fact that LocaleConvUnder reads back after it runs this disabled
  // test through RunChild with its chosen environment.
  Report("enc", Str(Kelu::GetSysDefaultEncName()));
  // Passing nullptr to setlocale only queries the locale. The parent expects "C" here and at the
  // end, which shows that converting never selects a process locale.
  Report("locale-before", std::setlocale(LC_CTYPE, nullptr));
  std::unique_ptr<TTextConv> conv = Locale();
  auto toWide = [&conv](const std::string& in) {
    wstringEx wide;
    conv->AppendMBtoWC(wide, S(in));
    return Hex(wide);
  };
  auto toNarrow = [&conv](const std::wstring& in) {
    stringEx narrow;
    conv->AppendWCtoMB(narrow, W(in));
    return Hex(narrow);
  };
  // The length 7 keeps the NUL and the bytes after it. The parent expects "61 62 63 0 64 65 66" in
  // every locale.
  Report("nul-to-wide", toWide(std::string("abc\0def", 7)));
  Report("e9-to-wide", toWide("\xE9"));
  Report("utf8-to-wide", toWide("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  // Broken UTF-8: a stray byte, sequences cut off by the end of the input
  // (never combined with the bytes after them).
  Report("broken-to-wide", toWide("\xFF|a\xE2\x82|\xF0\x9F\x98"));
  Report("to-narrow", toNarrow(L"caf\u00e9 \u20ac \U0001F600"));
  // A lone high surrogate is expected to narrow to "?" (3F) in every locale, UTF-8 included.
  Report("surrogate-to-narrow", toNarrow(std::wstring(1, static_cast<wchar_t>(0xD800))));
  wstringEx appended(L"x");
  conv->AppendMBtoWC(appended, S("ab"));
  Report("appended", Hex(appended));

  // A thread's own locale is left as it was.
  const locale_t mine = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  // newlocale returns (locale_t)0 on failure, and the steps below need a real locale object.
  ASSERT_NE(static_cast<locale_t>(0), mine);
  uselocale(mine);
  const std::string inThread = toNarrow(L"caf\u00e9");
  // uselocale((locale_t)0) only queries the calling thread's locale, so "yes" means that
  // conversion left this thread's locale installed.
  Report("thread-locale-kept", uselocale(static_cast<locale_t>(0)) == mine ? "yes" : "no");
  Report("thread-to-narrow", inThread);
  // The global locale is reinstalled first, because freeing a locale that is still a thread's
  // current locale is undefined.
  uselocale(LC_GLOBAL_LOCALE);
  freelocale(mine);

  // Several threads convert at once, each through its own converter.
  const std::string expected = toWide("caf\xC3\xA9 \xE9");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&mismatches, &expected] {
      std::unique_ptr<TTextConv> own = Locale();
      for (int i = 0; i < 200; ++i) {
        wstringEx wide;
        own->AppendMBtoWC(wide, S("caf\xC3\xA9 \xE9"));
        if (Hex(wide) != expected) ++mismatches;
      }
      Kelu::ReleaseThreadConverters();
    });
  }
  for (std::thread& t : threads) t.join();
  Report("threads-agree", mismatches == 0 ? "yes" : "no");

  // The conversion functions with the locale converter as the system's.
  Report("sys", BackEnd(Kelu::GetThreadSysConv()));
  Report("s2w-nul", Hex(Kelu::SysStrToWStr(S(std::string("a\0b", 3)))));
  Report("w2s", Hex(Kelu::WStrToSysStr(W(L"caf\u00e9"))));
  Report("utf8", BackEnd(Kelu::GetThreadUTF8Conv()));
  Report("u2w", Hex(Kelu::UTF8StrToWStr(S("\xE2\x82\xAC"))));
  Report("locale-after", std::setlocale(LC_CTYPE, nullptr));
}

class LocaleConvUnder : public ::testing::TestWithParam<const char*> {};

// The locale converter converts in the encoding the library reports as the
// system's, read from the environment (whatever locale the process selected,
// here none), and converts embedded NULs like any other character.
TEST_P(LocaleConvUnder, ConvertsInTheReportedEncodingAndKeepsNuls) {
  // A locale that the machine cannot provide skips the test and gives the reason, rather than
  // failing it.
  kelu_test::TestLocale locale(GetParam());
  if (!locale.available) GTEST_SKIP() << locale.why;
  kelu_test::EnvSettings env = locale.Env();
  env.push_back({"KELU_TEXTCONV_IGNORE_LIST", "ICONV,ICU"});
  // The disabled child test runs in its own process under this environment, and its reported facts
  // come back keyed by name.
  auto facts = kelu_test::RunChild("LocaleConvChild.DISABLED_Converts", env);
  const bool latin1 = locale.name == "Latin1";
  const bool utf8 = locale.name == "Utf8";
  // Any locale other than Utf8 or Latin1 must report ANSI_X3.4-1968, the glibc name for ASCII.
  EXPECT_EQ(utf8 ? "UTF-8" : latin1 ? "ISO-8859-1" : "ANSI_X3.4-1968", facts["enc"]);
  EXPECT_EQ("61 62 63 0 64 65 66", facts["nul-to-wide"]);
  // A lone 0xE9 is é in Latin-1. In UTF-8 it is an incomplete sequence, and in ASCII it is out of
  // range, so both give 3F.
  EXPECT_EQ(latin1 ? "E9" : "3F", facts["e9-to-wide"]);
  // Latin-1 maps each byte to the same code point, so C3 A9 stays as two units. ASCII gives one 3F
  // per non-ASCII byte: 2 for é, 3 for €, 4 for the emoji.
  EXPECT_EQ(utf8     ? "63 61 66 E9 20 20AC 20 1F600"
            : latin1 ? "63 61 66 C3 A9 20 E2 82 AC 20 F0 9F 98 80"
                     : "63 61 66 3F 3F 20 3F 3F 3F 20 3F 3F 3F 3F",
            facts["utf8-to-wide"]);
  // In UTF-8, each byte of a cut-off sequence gives its own 3F: one for FF, two for E2 82, three
  // for F0 9F 98. The "|" after a cut-off sequence is never swallowed.
  EXPECT_EQ(utf8     ? "3F 7C 61 3F 3F 7C 3F 3F 3F"
            : latin1 ? "FF 7C 61 E2 82 7C F0 9F 98"
                     : "3F 7C 61 3F 3F 7C 3F 3F 3F",
            facts["broken-to-wide"]);
  // UTF-8 encodes é, € and U+1F600 in 2, 3 and 4 bytes. Latin-1 has é (E9) but gives one "?" for
  // each character it lacks.
  EXPECT_EQ(utf8     ? "63 61 66 C3 A9 20 E2 82 AC 20 F0 9F 98 80"
            : latin1 ? "63 61 66 E9 20 3F 20 3F"
                     : "63 61 66 3F 20 3F 20 3F",
            facts["to-narrow"]);
  EXPECT_EQ("3F", facts["surrogate-to-narrow"]);
  EXPECT_EQ("78 61 62", facts["appended"]);
  EXPECT_EQ("yes", facts["thread-locale-kept"]);
  // The thread's own "C" locale does not change the result, which matches the process encoding's
  // result for w2s.
  EXPECT_EQ(utf8     ? "63 61 66 C3 A9"
            : latin1 ? "63 61 66 E9"
                     : "63 61 66 3F",
            facts["thread-to-narrow"]);
  EXPECT_EQ("yes", facts["threads-agree"]);
  EXPECT_EQ("locale", facts["sys"]);
  EXPECT_EQ("61 0 62", facts["s2w-nul"]);
  EXPECT_EQ(utf8 ? "63 61 66 C3 A9" : latin1 ? "63 61 66 E9" : "63 61 66 3F", facts["w2s"]);
  // The locale converter is the UTF-8 converter only in a UTF-8 system.
  EXPECT_EQ(utf8 ? "locale" : "plain", facts["utf8"]);
  if (utf8) {
    EXPECT_EQ("20AC", facts["u2w"]);
  }
  EXPECT_EQ("C", facts["locale-before"]);
  EXPECT_EQ("C", facts["locale-after"]);
}

// One instance runs per entry of kTestLocales, named by TestLocaleName.
INSTANTIATE_TEST_SUITE_P(Locales, LocaleConvUnder, ::testing::ValuesIn(kelu_test::kTestLocales),
                         kelu_test::TestLocaleName);

}  // namespace
