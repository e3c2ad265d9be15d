// XML, HTML and JSON escaping and restoring of the text classes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "string/stringex.h"
#include "text_test_util.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Ascii;
using kelu_test::Text;

template <class S>
class MarkupEachClass : public ::testing::Test {};
// Every test in this suite runs once for each text class in TextTypes.
TYPED_TEST_SUITE(MarkupEachClass, kelu_test::TextTypes);

enum Format { kXml, kHtml, kJson };

struct Case {
  Format format;
  const char* text;
  const char* expect;
};

// Appends text escaped in format f to out.
template <class S>
void EscapeTo(const S& text, S& out, Format f) {
  if (f == kXml) text.xml_escape_append_to(out);
  if (f == kHtml) text.html_escape_append_to(out);
  if (f == kJson) text.json_escape_append_to(out);
}

// The escaped text, through the append form into a string not empty.
template <class S>
std::string Escape(const S& text, Format f) {
  // Starting from ">" and dropping it afterwards makes any loss of earlier text show up as a
  // missing first character.
  S out = Text<S>(">");
  EscapeTo(text, out, f);
  return Ascii(out).substr(1);
}

template <class S>
S Restore(const S& text, Format f) {
  // Restore returns the class type itself, not ASCII, so the round trip compares whole units.
  S out = Text<S>(">");
  if (f == kXml) text.xml_restore_append_to(out);
  if (f == kHtml) text.html_restore_append_to(out);
  if (f == kJson) text.json_restore_append_to(out);
  return out.substr(1);
}

TYPED_TEST(MarkupEachClass, Escaping) {
  using S = TypeParam;
  const Case cases[] = {
      {kXml, "a\"b&c'd<e>f", "a&quot;b&amp;c&apos;d&lt;e&gt;f"},
      {kXml, "\t\\/", "\t\\/"},
      {kHtml, "a\"b&c'd<e>f", "a&quot;b&amp;c'd&lt;e&gt;f"},
      {kJson, "a\"b\\c/d", "a\\\"b\\\\c/d"},
      {kJson, "\r\n\t\b\f", "\\r\\n\\t\\b\\f"},
      {kJson, "\x01\x1f\x7f", "\\u0001\\u001f\x7f"},
      {kJson, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, Escape(Text<S>(c.text), c.format)) << c.text;
  // A NUL inside the text is a control character too.
  EXPECT_EQ("a\\u0000b", Escape(Text<S>("a\0b", 3), kJson));
}

TYPED_TEST(MarkupEachClass, Restoring) {
  using S = TypeParam;
  const Case cases[] = {
      {kXml, "&quot;&amp;&apos;&lt;&gt;", "\"&'<>"},
      {kXml, "&amp;lt;", "&lt;"},  // one level only
      {kXml, "&nbsp;&#38;&#x26;&AMP;&;", "&nbsp;&#38;&#x26;&AMP;&;"},
      {kXml, "a & b", "a & b"},
      {kXml, "a & b &lt;", "a & b &lt;"},  // " b &lt" is offered as one name
      {kXml, "&&lt;", "&&lt;"},
      {kXml, "AT&", "AT&"},  // a lone "&" at the end stays
      {kHtml, "&apos;&quot;", "&apos;\""},
      {kHtml, "x&gt;y&", "x>y&"},
      {kJson, "a\\nb\\tc\\rd\\\"e", "a\nb\tc\rd\"e"},
      {kJson, "\\\\n", "\\n"},
      {kJson, "\\/\\b\\f", "/\b\f"},
      {kJson, "\\u0041\\u00411", "AA1"},
      {kJson, "\\q\\u12\\u00g1", "\\q\\u12\\u00g1"},
      {kJson, "\\ud800x\\udc00", "\\ud800x\\udc00"},  // lone surrogates stay
      {kJson, "end\\", "end\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expect, Ascii(Restore(Text<S>(c.text), c.format))) << c.text;
  }
}

TEST(Markup, JsonUnicodeEscapesDecodeToTheClassEncoding) {
  // Narrow: UTF-8; wide: one unit per code point, a surrogate pair included.
  stringEx narrow;
  stringEx("\\u00e9\\u20AC\\ud83d\\ude00").json_restore_append_to(narrow);
  // The surrogate pair joins into one code point, written as four UTF-8 bytes.
  EXPECT_EQ("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", kelu_test::Str(narrow));
  wstringEx wide;
  wstringEx(L"\\u00e9\\u20AC\\ud83d\\ude00").json_restore_append_to(wide);
  EXPECT_EQ(std::wstring(L"\xE9\x20AC\x1F600"), kelu_test::WStr(wide));
  stringEx nul;
  stringEx("a\\u0000b").json_restore_append_to(nul);
  EXPECT_EQ(std::string("a\0b", 3), kelu_test::Str(nul));
}

TEST(Markup, EscapingKeepsNonAsciiUnchanged) {
  stringEx out;
  stringEx("\xC3\xA9<").xml_escape_append_to(out);
  EXPECT_EQ("\xC3\xA9&lt;", kelu_test::Str(out));
  wstringEx wout;
  // Unit 0x8000003C has '<' in its low bits but is not escaped, which shows that whole units are
  // compared.
  const wchar_t units[] = {0x3C, static_cast<wchar_t>(0x8000003C), 0x13C, 0x0A, 0};
  wstringEx(units).json_escape_append_to(wout);
  EXPECT_EQ(std::wstring(L"<") + static_cast<wchar_t>(0x8000003C) + L"\x13C\\n",
            kelu_test::WStr(wout));
}

// Escaping and restoring with the same format gives the text back.
template <class S>
void RoundTrips(std::mt19937& rng, unsigned max_unit) {
  // The specials cover every character that any of the three formats escapes or restores, plus
  // "u", "#" and "0", which can make text look like a reference.
  const char specials[] = "\"&'<>;\\/\t\r\n\b\fu#0";
  for (int round = 0; round < 300; ++round) {
    S text;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) {
      // Three units in four come from the specials, and one from the full range below max_unit.
      const unsigned pick = rng() % 4;
      const unsigned unit =
          pick == 0 ? rng() % max_unit
                    : static_cast<unsigned char>(specials[rng() % (sizeof specials - 1)]);
      text.push_back(static_cast<typename S::value_type>(unit));
    }
    for (Format f : {kXml, kHtml, kJson}) {
      S escaped;
      EscapeTo(text, escaped, f);
      const S back = Restore(escaped, f);
      // ASSERT stops at the first failing round, so one fault is not reported hundreds of times.
      ASSERT_TRUE(back == text) << "format " << f << " round " << round;
    }
  }
}

TEST(Markup, EscapeThenRestoreGivesTheTextBack) {
  // The fixed seed makes every run the same; the wide range up to 0x110000 includes the surrogate
  // values.
  std::mt19937 rng(20261212);
  RoundTrips<stringEx>(rng, 256);
  RoundTrips<wstringEx>(rng, 0x110000);
}

}  // namespace
