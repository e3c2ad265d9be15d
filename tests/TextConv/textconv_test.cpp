// The plain byte converter and the locale converter.
#include "TextConv/textconv.h"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>

#include "TextConv/conv_test_util.h"
#include "TextConv/internal/tables.h"

namespace {

using Kelu::stringEx;
using Kelu::TTextConv;
using Kelu::wstringEx;
using kelu_test::BackEnd;
using kelu_test::Hex;
using kelu_test::S;
using kelu_test::Str;
using kelu_test::W;

// Sets LC_CTYPE for the scope.
class ScopedCType {
 public:
  explicit ScopedCType(const char* name) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~ScopedCType() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_;
};

std::unique_ptr<TTextConv> Locale() {
  return std::unique_ptr<TTextConv>(Kelu::textconv::NewLocaleConv());
}

TEST(PlainConv, WidensSignExtendedAndNarrowsLowBytes) {
  TTextConv plain;
  wstringEx wide;
  plain.AppendMBtoWC(wide, S("A\xE9"));
  EXPECT_EQ("41 FFFFFFE9", Hex(wide));
  stringEx narrow;
  plain.AppendWCtoMB(narrow, W(std::wstring{L'H', 0x20AC, 0x1F600}));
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
  plain.AppendMBtoWC(wide, stringEx());
  plain.AppendMBtoWC(wide, S("ab"));
  EXPECT_EQ(L"xab", kelu_test::WStr(wide));
  stringEx narrow("x");
  plain.AppendWCtoMB(narrow, wstringEx());
  EXPECT_EQ("x", Str(narrow));
}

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
  EXPECT_NE(conv.get(), b.get());
}

TEST(LocaleConv, NulByteEndsNarrowToWide) {
  std::unique_ptr<TTextConv> conv = Locale();
  wstringEx wide(L"x");
  conv->AppendMBtoWC(wide, S(std::string("abc\0def", 7)));
  EXPECT_EQ(std::wstring(L"xabc\0", 5), kelu_test::WStr(wide));
}

TEST(LocaleConv, NulUnitIsConvertedAndTheLoopGoesOn) {
  std::unique_ptr<TTextConv> conv = Locale();
  stringEx narrow;
  conv->AppendWCtoMB(narrow, W(std::wstring(L"a\0b", 3)));
  EXPECT_EQ(std::string("a\0b", 3), Str(narrow));
}

TEST(LocaleConv, CLocaleReplacesWhatItCannotConvert) {
  ScopedCType c("C");
  std::unique_ptr<TTextConv> conv = Locale();
  wstringEx wide;
  conv->AppendMBtoWC(wide, S("a\xE9z"));
  EXPECT_EQ(L"a?z", kelu_test::WStr(wide));
  stringEx narrow;
  conv->AppendWCtoMB(narrow, W(L"a\u00E9z"));
  EXPECT_EQ("a?z", Str(narrow));
}

TEST(LocaleConv, Utf8LocaleConvertsAndReplacesBrokenSequences) {
  ScopedCType utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  std::unique_ptr<TTextConv> conv = Locale();
  struct Case {
    std::string in;
    std::wstring out;
  } const kCases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", L"caf\u00E9 \u20AC \U0001F600"},
      {"\xFF", L"?"},
      {"a\xE2\x82", L"a??"},
      // The cut-off sequence must not combine with the bytes after it.
      {"\xF0\x9F\x98", L"???"},
  };
  for (const Case& c : kCases) {
    wstringEx wide;
    conv->AppendMBtoWC(wide, S(c.in));
    EXPECT_EQ(c.out, kelu_test::WStr(wide)) << c.in;
  }
  stringEx narrow("x");
  conv->AppendWCtoMB(narrow, W(L"\u00E9\U0001F600"));
  EXPECT_EQ("x\xC3\xA9\xF0\x9F\x98\x80", Str(narrow));
  stringEx bad;
  conv->AppendWCtoMB(bad, W(std::wstring(1, static_cast<wchar_t>(0xD800))));
  EXPECT_EQ("?", Str(bad));
}

}  // namespace
