// Backslash shorthands of the string classes' regular-expression operations
// inside bracket expressions: a set's members go into the bracket, a control
// character goes in as itself, a negated set cannot and the pattern is
// refused; the bracket ends where the engine ends it.
#include <gtest/gtest.h>

#include <string>

#include "regex/regex.h"
#include "regex/strregex.h"
#include "string/text_test_util.h"

namespace {

using Kelu::CompiledRegex;
using Kelu::CSharedHandle;
using Kelu::RangeList;
using kelu_test::Ascii;
using kelu_test::Text;

template <class S>
class RegexShorthands : public ::testing::Test {
 protected:
  void TearDown() override { S::regex_cache_clear(); }
};
TYPED_TEST_SUITE(RegexShorthands, kelu_test::TextTypes);

const uint8_t kExt = Kelu::RX_EXTENDED;
const uint8_t kAdv = Kelu::RX_ADVANCED;
const uint8_t kAdvX = Kelu::RX_ADVANCED | Kelu::RX_EXPANDED;
const uint8_t kExtX = Kelu::RX_EXTENDED | Kelu::RX_EXPANDED;
const uint8_t kBasX = Kelu::RX_BASIC | Kelu::RX_EXPANDED;
const uint8_t kLit = Kelu::RX_LITERAL;

struct Case {
  const char* pattern;
  const char* subject;
  bool match;
  uint8_t cflags;
};

// Each case with expansion through the thread's cache, twice (the second a
// hit), and compiled.
template <class S, size_t N>
void ExpectMatches(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (sizeof(typename S::value_type) == 1 ? "narrow " : "wide ")
                                    << c.pattern << " on " << c.subject);
    const S subject = Text<S>(c.subject);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(c.match, subject.regex_match(Text<S>(c.pattern), 0, 0, false, false, c.cflags, 0,
                                             false, true, true));
    }
    S p = Text<S>(c.pattern);
    const CSharedHandle<CompiledRegex> re = S::regex_compile(p, false, false, c.cflags, true);
    EXPECT_EQ(c.match, subject.regex_match(re, 0, false));
  }
}

TYPED_TEST(RegexShorthands, InsideABracketTheyGiveMembers) {
  using S = TypeParam;
  const Case cases[] = {
      // The listing's pattern over its names: a.-].log holds a ']', which is
      // no member.
      {"^[\\w.-]+\\.log$", "app.log", true, kExt},
      {"^[\\w.-]+\\.log$", "db-1.log", true, kExt},
      {"^[\\w.-]+\\.log$", "a.-].log", false, kExt},
      {"^[\\w.-]+\\.log$", "notes.txt", false, kExt},
      {"[\\d]x", "5x", true, kExt},
      {"[\\d]x", "[]x", false, kExt},
      {"[^\\s]+", "ab cd", true, kExt},
      {"^[^\\s]+$", "ab cd", false, kExt},
      {"^[\\w-]+$", "db-1_x", true, kExt},
      {"^[\\w-]+$", "a.b", false, kExt},
      {"^[a\\d]+$", "a1a9", true, kExt},
      {"^[a\\d]+$", "ab", false, kExt},
      // ']' first is a member, the class is read whole, the next ']' ends.
      {"^[]\\d]+$", "]5]", true, kExt},
      {"^[^]\\d]+$", "ab", true, kExt},
      {"^[^]\\d]+$", "a]", false, kExt},
      {"^[\\o]+$", "0127", true, kExt},
      {"^[\\o]+$", "8", false, kExt},
      {"^[\\t ]+$", "\t \t", true, kExt},
      {"^[[:upper:]\\d]+$", "A5", true, kExt},
      {"^[[.].]\\d]+$", "]5", true, kExt},
      // A doubled backslash stays two members; in extended syntax a
      // backslash is a member and "\]" ends the bracket.
      {"^[\\\\d]+$", "d\\d", true, kExt},
      {"^[\\\\d]+$", "5", false, kExt},
      {"^[a\\]\\d$", "\\7", true, kExt},
      {"^[a\\]\\d$", "]7", false, kExt},
      // In advanced syntax "\]" is a member, and a '[' in a comment opens
      // nothing.
      {"^[\\]\\d]+$", "]5", true, kAdv},
      {"# [ note\n^\\d+$", "42", true, kAdvX},
      // A director makes the rest advanced whatever the flags say.
      {"***:^[\\]\\d]+$", "]5", true, kExt},
      {"***:(?x)# [ note\n^\\d+$", "42", true, kExt},
      // Outside brackets nothing changed: negated shorthands still work there.
      {"^\\D\\S\\W$", "a.-", true, kExt},
      // A negated shorthand has no members to give: refused.
      {"[\\D]", "x", false, kExt},
      {"[a\\S]", "a", false, kExt},
      {"[^\\W]", "a", false, kExt},
      {"x|[\\<]", "x", false, kExt},
  };
  ExpectMatches<S>(cases);
}

TYPED_TEST(RegexShorthands, TheEngineReadsWhatTheyStandFor) {
  using S = TypeParam;
  const Case cases[] = {
      // A class never makes a range with a '-' after it: the '-' is a member.
      {"^[\\w-~]+$", "db-1", true, kExt},
      {"^[\\w-~]+$", "a{b}", false, kExt},
      {"^[\\d-z]+$", "1-z", true, kExt},
      {"^[\\s-\\d]+$", "1 -", true, kExt},
      {"^[\\o-9]+$", "7-9", true, kExt},
      {"^[\\w-~]+$", "a-~", true, kAdv},
      {"^[\\w-~]+$", "{", false, kAdv},
      {"^[\\w-~]*$", "a-~", true, kBasX},
      // Under expanded syntax a control character is kept, not dropped as
      // white space.
      {"(?x)^a\\tb$", "a\tb", true, kAdv},
      {"(?x)^a\\tb$", "ab", false, kAdv},
      {"^a\\tb$", "a\tb", true, kExtX},
      {"^a\\tb$", "ab", false, kExtX},
      {"^a\\r?\\n$", "a\n", true, kAdvX},
      {"^a\\r?\\n$", "a\r\n", true, kAdvX},
      {"^a \\v b$", "a\vb", true, kBasX},
      {"^a \\v b$", "ab", false, kBasX},
      // White space and comments of the pattern still vanish; a shorthand in
      // a comment is part of the comment.
      {"^a b # one \\n b\nc$", "abc", true, kAdvX},
      // A literal pattern is left as written.
      {"C:\\data", "C:\\data", true, kLit},
      {"(?q)C:\\data", "C:\\data", true, kAdv},
      {"(?xq)a\\tb", "a\\tb", true, kAdv},
      // "\c" takes the character after it, also a backslash.
      {"^\\c\\d$", "\x1c" "d", true, kAdv},
  };
  ExpectMatches<S>(cases);
}

TYPED_TEST(RegexShorthands, ARefusedPatternCompilesToNothing) {
  using S = TypeParam;
  // The caller's pattern holds what could be expanded; the negated shorthand
  // stays as written.
  S p = Text<S>("[a\\d\\D]\\w");
  EXPECT_TRUE(S::regex_compile(p, false, false, kExt, true).IsEmpty());
  EXPECT_EQ("[a[:digit:]\\D][[:alnum:]_]", Ascii(p));
  RangeList m;
  S q = Text<S>("[\\W]");
  EXPECT_FALSE(Text<S>("a b").regex_find(m, q, 0, 0, false, true, kExt, 0, false, true, true));
  EXPECT_TRUE(m.empty());
  // Refused again from the cache's empty entry; without expansion the same
  // text is an ordinary bracket.
  S again = Text<S>("[\\W]");
  EXPECT_FALSE(Text<S>("a b").regex_find(m, again, 0, 0, false, true, kExt, 0, false, true, true));
  S plain = Text<S>("[\\W]");
  EXPECT_TRUE(Text<S>("W").regex_find(m, plain, 0, 0, false, true, kExt, 0, false, false, true));
  // A replacement with a refused pattern changes nothing.
  S text = Text<S>("a1");
  S with = Text<S>("x");
  EXPECT_EQ(0, text.regex_replace(Text<S>("[\\D]"), with, false, false, kExt, 0, false, true));
  EXPECT_EQ("a1", Ascii(text));
}

}  // namespace
