// Enclosed-marker ranges of the text classes.
#include <gtest/gtest.h>

#include <string>

#include "string/stringex.h"
#include "text_test_util.h"

namespace {

using Kelu::RangeList;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Ascii;
using kelu_test::Text;

constexpr size_t npos = stringEx::npos;

template <class S>
class EnclosedEachClass : public ::testing::Test {};
// Each typed test runs once for every type listed in kelu_test::TextTypes.
TYPED_TEST_SUITE(EnclosedEachClass, kelu_test::TextTypes);

TYPED_TEST(EnclosedEachClass, ListAndCount) {
  using S = TypeParam;
  struct Case {
    const char* text;
    const char* open;
    const char* close;
    RangeList pairs;
  };
  // Pairs are (start, length) of the text between markers. An empty marker or an unclosed open
  // gives no pairs. In "<a<b>c>" both the '<' at 0 and the '<' at 2 close at the '>' at 4, giving
  // {1,3} and {3,1}. With "|" as both markers, forward pairs reuse a close as the next open,
  // giving three pairs from four bars.
  const Case cases[] = {
      {"<a><b>", "<", ">", {{1, 1}, {4, 1}}},
      {"abc", "<", ">", {}},
      {"<a>", "", ">", {}},
      {"<a>", "<", "", {}},
      {"<a<b>c>", "<", ">", {{1, 3}, {3, 1}}},  // nested: the inner open lies in the first pair
      {"|a|b|c|", "|", "|", {{1, 1}, {3, 1}, {5, 1}}},
      {"ab<", "<", ">", {}},
      {"x<<>>y", "<<", ">>", {{3, 0}}},
  };
  for (const Case& c : cases) {
    const S text = Text<S>(c.text);
    // out starts with a junk entry, so the check shows that list_enclosed clears it even when it
    // finds nothing.
    RangeList out = {{9, 9}};
    EXPECT_EQ(!c.pairs.empty(), text.list_enclosed(out, Text<S>(c.open), Text<S>(c.close)))
        << c.text;
    EXPECT_EQ(c.pairs, out) << c.text;
    EXPECT_EQ(c.pairs.size(), text.count_enclosed(Text<S>(c.open), Text<S>(c.close))) << c.text;
  }
}

// Pair n in the three result forms (which must agree); "-" for no pair.
template <class S>
std::string Pair(const S& text, const char* open, const char* close, size_t n, bool from_end,
                 bool nocase) {
  const S o = Text<S>(open), c = Text<S>(close);
  // assigned starts as "junk" to show that the assign form overwrites it. "-" is returned for null
  // data, which tells "no pair" apart from an empty pair.
  S view, owned, assigned = Text<S>("junk");
  if (from_end) {
    view = nocase ? text.get_enclosed_from_end_nocase_view(o, c, n)
                  : text.get_enclosed_from_end_view(o, c, n);
    owned =
        nocase ? text.get_enclosed_from_end_nocase(o, c, n) : text.get_enclosed_from_end(o, c, n);
    nocase ? text.get_enclosed_from_end_nocase_assign_to(assigned, o, c, n)
           : text.get_enclosed_from_end_assign_to(assigned, o, c, n);
  } else {
    view = nocase ? text.get_enclosed_nocase_view(o, c, n) : text.get_enclosed_view(o, c, n);
    owned = nocase ? text.get_enclosed_nocase(o, c, n) : text.get_enclosed(o, c, n);
    nocase ? text.get_enclosed_nocase_assign_to(assigned, o, c, n)
           : text.get_enclosed_assign_to(assigned, o, c, n);
  }
  EXPECT_EQ(Ascii(view), Ascii(owned));
  EXPECT_EQ(Ascii(view), Ascii(assigned));
  return view.data() == nullptr ? "-" : Ascii(view);
}

TYPED_TEST(EnclosedEachClass, NthPair) {
  using S = TypeParam;
  struct Case {
    const char* text;
    const char* open;
    const char* close;
    size_t n;
    bool from_end;
    bool nocase;
    const char* expect;
  };
  // From the end, pairs do not overlap. In "|a|b|c|" the bars at 4 and 6 enclose "c", then the
  // search resumes before 4, so bars 0 and 2 enclose "a", and a third pair does not exist.
  const Case cases[] = {
      {"a;name=val;b", "name=", ";", 0, false, false, "val"},
      {"[a][bc]", "[", "]", 1, false, false, "bc"},
      {"[a][bc]", "[", "]", 2, false, false, "-"},
      {"|a|b|c|", "|", "|", 1, false, false, "b"},
      {"|a|b|c|", "|", "|", 0, true, false, "c"},
      {"|a|b|c|", "|", "|", 1, true, false, "a"},  // from the end, pairs do not overlap
      {"|a|b|c|", "|", "|", 2, true, false, "-"},
      {"<key>v</KEY>", "<KEY>", "</key>", 0, false, true, "v"},
      {"<key>v</KEY>", "<KEY>", "</key>", 0, false, false, "-"},
      {"<key>v</KEY>", "<KEY>", "</key>", 0, true, true, "v"},
      {"<b>x</b>", "<b>", "</b>", 0, true, false, "x"},
      {"<b>x</b>", "<B>", "</B>", 0, true, true, "x"},
      {"[a][b][c]", "[", "]", 0, true, false, "c"},
      {"[a][b][c]", "[", "]", 2, true, false, "a"},
      {"ab<", "<", ">", 0, false, false, "-"},
      {"x<<>>y", "<<", ">>", 0, true, false, ""},
      {"x<<>>y", "<<", ">>", 0, true, true, ""},
      // A negative index: the empty pair at the start going forward, nothing from the end.
      {"[a]", "[", "]", npos, false, false, ""},
      {"[a]", "[", "]", npos, true, false, "-"},
      {"[a]", "", "]", 0, true, false, "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expect, Pair(Text<S>(c.text), c.open, c.close, c.n, c.from_end, c.nocase))
        << c.text << " n " << c.n << (c.from_end ? " from end" : "") << (c.nocase ? " nocase" : "");
  }
}

TYPED_TEST(EnclosedEachClass, FindAndViews) {
  using S = TypeParam;
  const S text = Text<S>("[a][bc]");
  size_t pos = 0, len = 0;
  // find_enclosed reports the content's position and length, "bc" at 4 with length 2. When it
  // fails it sets both to npos, and the npos index gives the empty pair at 0.
  EXPECT_TRUE(text.find_enclosed(Text<S>("["), Text<S>("]"), pos, len, 1));
  EXPECT_EQ(4u, pos);
  EXPECT_EQ(2u, len);
  EXPECT_FALSE(text.find_enclosed(Text<S>("["), Text<S>("]"), pos, len, 2));
  EXPECT_EQ(npos, pos);
  EXPECT_EQ(npos, len);
  EXPECT_TRUE(text.find_enclosed_nocase(Text<S>("["), Text<S>("]"), pos, len, npos));
  EXPECT_EQ(0u, pos);
  EXPECT_EQ(0u, len);
  // The view points into text itself, at offset 4.
  const S view = text.get_enclosed_view(Text<S>("["), Text<S>("]"), 1);
  EXPECT_TRUE(view.is_view());
  EXPECT_EQ(text.data() + 4, view.data());
  const S empty_pair = text.get_enclosed_view(Text<S>("["), Text<S>("]"), npos);
  EXPECT_EQ(text.data(), empty_pair.data());
  EXPECT_EQ(0u, empty_pair.size());
  // self replaces itself with its own pair: first "bc", then the empty content at index 0 of "bc",
  // which has no pairs, so the size becomes 0.
  S self = text;
  self.get_enclosed_assign_to(self, Text<S>("["), Text<S>("]"), 1);
  EXPECT_EQ("bc", Ascii(self));
  self.get_enclosed_assign_to(self, Text<S>("["), Text<S>("]"), 0);
  EXPECT_EQ(0u, self.size());
}

TEST(Enclosed, OverlappingMarkersFromTheEnd) {
  // Going back from the pair around "Z", the exact search takes the close
  // marker "ba" that starts right before that pair's open marker "ab" (the two
  // overlap); the folded search wants it to end before and finds none.
  const stringEx text("abYbabZba");
  EXPECT_EQ("Z", Pair(text, "ab", "ba", 0, true, false));
  EXPECT_EQ("Z", Pair(text, "ab", "ba", 0, true, true));
  EXPECT_EQ("Y", Pair(text, "ab", "ba", 1, true, false));
  EXPECT_EQ("-", Pair(text, "ab", "ba", 1, true, true));
}

}  // namespace
