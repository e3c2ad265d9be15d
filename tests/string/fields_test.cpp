// Fields and tokens of the text classes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "string/stringex.h"
#include "text_test_util.h"

namespace {

using Kelu::CRange;
using Kelu::RangeList;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Ascii;
using kelu_test::Text;

// The size_t reading of -1, used by the cases below as a negative field index.
constexpr size_t npos = stringEx::npos;
// Another value with the top bit set; the cases show the readers treat it like npos.
constexpr size_t kNegative = static_cast<size_t>(1) << 63;

template <class S>
class FieldsEachClass : public ::testing::Test {};
// Each typed test runs once for every class in kelu_test::TextTypes.
TYPED_TEST_SUITE(FieldsEachClass, kelu_test::TextTypes);

// The result of every reader for one index, in the three result forms (which
// must agree), or "-" for the empty result.
template <class S>
std::string Read(const S& text, const S& sep, size_t n, int which, bool nocase) {
  // assigned starts as "junk", so an assign_to form that leaves its target untouched fails the
  // agreement check below.
  S view, owned, assigned = Text<S>("junk");
  // which selects the reader: 0 the nth field, 1 the nth field from the end, 2 fields n to the
  // end, 3 the last n + 1 fields.
  switch (which) {
    case 0:
      view = nocase ? text.get_field_nocase_view(sep, n) : text.get_field_view(sep, n);
      owned = nocase ? text.get_field_nocase(sep, n) : text.get_field(sep, n);
      nocase ? text.get_field_nocase_assign_to(assigned, sep, n)
             : text.get_field_assign_to(assigned, sep, n);
      break;
    case 1:
      view = nocase ? text.get_field_from_end_nocase_view(sep, n)
                    : text.get_field_from_end_view(sep, n);
      owned = nocase ? text.get_field_from_end_nocase(sep, n) : text.get_field_from_end(sep, n);
      nocase ? text.get_field_from_end_nocase_assign_to(assigned, sep, n)
             : text.get_field_from_end_assign_to(assigned, sep, n);
      break;
    case 2:
      view = nocase ? text.get_fields_from_nocase_view(sep, n) : text.get_fields_from_view(sep, n);
      owned = nocase ? text.get_fields_from_nocase(sep, n) : text.get_fields_from(sep, n);
      nocase ? text.get_fields_from_nocase_assign_to(assigned, sep, n)
             : text.get_fields_from_assign_to(assigned, sep, n);
      break;
    default:
      view = nocase ? text.get_fields_from_end_nocase_view(sep, n)
                    : text.get_fields_from_end_view(sep, n);
      owned = nocase ? text.get_fields_from_end_nocase(sep, n) : text.get_fields_from_end(sep, n);
      nocase ? text.get_fields_from_end_nocase_assign_to(assigned, sep, n)
             : text.get_fields_from_end_assign_to(assigned, sep, n);
      break;
  }
  EXPECT_EQ(Ascii(view), Ascii(owned));
  EXPECT_EQ(Ascii(view), Ascii(assigned));
  // A view result lies inside the text.
  if (view.is_view() && !view.empty()) {
    EXPECT_TRUE(view.data() >= text.data() &&
                view.data() + view.size() <= text.data() + text.size());
  }
  // "-" separates "no such field" (null data, zero size) from an empty field: in "a,b,,c", field 2
  // is "" but field 4 is "-".
  return view.data() == nullptr && view.size() == 0 ? "-" : Ascii(view);
}

TYPED_TEST(FieldsEachClass, Readers) {
  using S = TypeParam;
  // With kLastFields, n counts back from the end: in "a,b,c", n = 0 gives "c" and n = 1 gives
  // "b,c".
  enum { kField, kFromEnd, kFrom, kLastFields };
  struct Case {
    const char* text;
    const char* sep;
    int which;
    size_t n;
    const char* expect;
  };
  // Worked case "a---b" with "--": from the front, the first "--" is at 1, so field 0 is "a" and
  // field 1 is "-b"; from the end, the last "--" is at 3, so field 0 is "b" and field 1 is "a-".
  // With an empty separator, forward reads give "" for any n, while reads from the end take one
  // character per field.
  const Case cases[] = {
      {"a,b,,c", ",", kField, 0, "a"},
      {"a,b,,c", ",", kField, 2, ""},
      {"a,b,,c", ",", kField, 3, "c"},
      {"a,b,,c", ",", kField, 4, "-"},
      {"a,", ",", kField, 1, ""},
      {"a,", ",", kFromEnd, 0, "-"},
      {"a,", ",", kFromEnd, 1, "a"},
      {",a", ",", kField, 0, ""},
      {",a", ",", kFromEnd, 1, ""},
      {"", ",", kField, 0, ""},
      {"abc", ",", kField, 0, "abc"},
      {"abc", ",", kFromEnd, 0, "abc"},
      {"abc", ",", kField, 1, "-"},
      {"abc", ",", kFrom, 1, "-"},
      {"a,b,c", ",", kFrom, 0, "a,b,c"},
      {"a,b,c", ",", kFrom, 1, "b,c"},
      {"a,b,c", ",", kFrom, 2, "c"},
      {"a,b,c", ",", kFrom, 3, "-"},
      {"a,b,", ",", kFrom, 2, ""},
      {"a,b,", ",", kFrom, 3, "-"},
      {"a,b,c", ",", kLastFields, 0, "c"},
      {"a,b,c", ",", kLastFields, 1, "b,c"},
      {"a,b,c", ",", kLastFields, 2, "a,b,c"},
      {"a,b,c", ",", kLastFields, 3, "-"},
      {"a,b,c", ",", kFromEnd, 2, "a"},
      {"a,b,c", ",", kFromEnd, 3, "-"},
      // Negative indexes.
      {"a,b", ",", kField, npos, "a,b"},
      {"a,b", ",", kFrom, kNegative, "a,b"},
      {"a,b", ",", kFromEnd, npos, "-"},
      {"a,b", ",", kLastFields, npos, "-"},
      // A separator that overlaps itself reads differently from each end.
      {"a---b", "--", kField, 0, "a"},
      {"a---b", "--", kField, 1, "-b"},
      {"a---b", "--", kFromEnd, 0, "b"},
      {"a---b", "--", kFromEnd, 1, "a-"},
      {"a---b", "--", kLastFields, 0, "b"},
      // Separators longer than the text or cut off at its end.
      {"a,,", ",,,", kField, 0, "a,,"},
      {"a", "abc", kFromEnd, 0, "a"},
      // An empty separator.
      {"abc", "", kField, 0, ""},
      {"abc", "", kField, 5, ""},
      {"abc", "", kField, npos, "-"},
      {"abc", "", kFromEnd, 0, "c"},
      {"abc", "", kFromEnd, 2, "a"},
      {"abc", "", kFromEnd, 3, ""},
      {"abc", "", kFrom, 2, "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expect, Read(Text<S>(c.text), Text<S>(c.sep), c.n, c.which, false))
        << c.text << " sep '" << c.sep << "' reader " << c.which << " n " << c.n;
  }
}

TYPED_TEST(FieldsEachClass, SplitAndCount) {
  using S = TypeParam;
  struct Case {
    const char* text;
    const char* sep;
    // Each expected field is a CRange of start and length; "a,b,,c" gives {4,0} for the empty
    // third field.
    std::vector<CRange> fields;
  };
  const Case cases[] = {
      {"a,b,,c", ",", {{0, 1}, {2, 1}, {4, 0}, {5, 1}}},
      {"a,", ",", {{0, 1}, {2, 0}}},
      {",a", ",", {{0, 0}, {1, 1}}},
      {"", ",", {{0, 0}}},
      {"abc", ",", {{0, 3}}},
      {"abc", "", {{0, 3}}},
      {"a---b", "--", {{0, 1}, {3, 2}}},
  };
  for (const Case& c : cases) {
    const S text = Text<S>(c.text);
    const S sep = Text<S>(c.sep);
    // out is pre-filled with {7,7}, so a split that appended instead of replacing would fail.
    RangeList out = {{7, 7}};
    // split returns true only when more than one field results; count_fields equals the range
    // count, so an empty text still has one field.
    EXPECT_EQ(c.fields.size() > 1, text.split(out, sep)) << c.text;
    EXPECT_EQ(c.fields, out) << c.text;
    EXPECT_EQ(c.fields.size(), text.count_fields(sep)) << c.text;
  }
}

TYPED_TEST(FieldsEachClass, FindFieldAndFieldAt) {
  using S = TypeParam;
  const S text = Text<S>("a,b");
  const S comma = Text<S>(",");
  size_t pos = 0, len = 0;
  // find_field reports start and length; a missing index sets both to npos, npos as the index
  // gives the whole text, and an empty text has one empty field at 0.
  EXPECT_TRUE(text.find_field(comma, 1, pos, len));
  EXPECT_EQ(2u, pos);
  EXPECT_EQ(1u, len);
  EXPECT_FALSE(text.find_field(comma, 2, pos, len));
  EXPECT_EQ(npos, pos);
  EXPECT_EQ(npos, len);
  EXPECT_TRUE(text.find_field(comma, npos, pos, len));
  EXPECT_EQ(0u, pos);
  EXPECT_EQ(3u, len);
  EXPECT_TRUE(S().find_field(comma, 0, pos, len));
  EXPECT_EQ(0u, pos);
  EXPECT_EQ(0u, len);
  EXPECT_FALSE(S().find_field(comma, 1, pos, len));
  // Every field of an empty separator is (0, 0).
  EXPECT_TRUE(text.find_field(S(), 9, pos, len));
  EXPECT_EQ(0u, pos);
  EXPECT_EQ(0u, len);

  struct Case {
    size_t pos;
    bool found;
    size_t index, offset;
  };
  // field_at maps a position to a field index and an offset inside it; position 1 (the comma) and
  // position 3 (past the end) fail with npos in both outputs.
  const Case cases[] = {
      {0, true, 0, 0}, {1, false, npos, npos}, {2, true, 1, 0}, {3, false, npos, npos}};
  for (const Case& c : cases) {
    // Pre-filled with 7, so a failure that left them unchanged would show.
    size_t index = 7, offset = 7;
    EXPECT_EQ(c.found, text.field_at(c.pos, comma, index, offset)) << c.pos;
    EXPECT_EQ(c.index, index) << c.pos;
    EXPECT_EQ(c.offset, offset) << c.pos;
  }
  size_t index = 7, offset = 7;
  // In ",a", position 1 is the 'a' opening field 1.
  EXPECT_TRUE(Text<S>(",a").field_at(1, comma, index, offset));
  EXPECT_EQ(1u, index);
  EXPECT_EQ(0u, offset);
  // With an empty separator, the whole text is field 0 and the offset equals the position.
  EXPECT_TRUE(Text<S>("abc").field_at(2, S(), index, offset));
  EXPECT_EQ(0u, index);
  EXPECT_EQ(2u, offset);
  // "cd" starts at 4, so position 5 is offset 1 in field 1.
  EXPECT_TRUE(Text<S>("ab--cd--e").field_at(5, Text<S>("--"), index, offset));
  EXPECT_EQ(1u, index);
  EXPECT_EQ(1u, offset);
}

TYPED_TEST(FieldsEachClass, CaseInsensitiveSeparator) {
  using S = TypeParam;
  // Case-insensitively, both 'X' and 'x' separate; the plain split cuts only at the 'x' at 3,
  // giving {0,3} and {4,1}.
  const S text = Text<S>("aXbxc");
  const S x = Text<S>("x");
  RangeList out;
  EXPECT_TRUE(text.split_nocase(out, x));
  EXPECT_EQ((RangeList{{0, 1}, {2, 1}, {4, 1}}), out);
  EXPECT_TRUE(text.split(out, x));
  EXPECT_EQ((RangeList{{0, 3}, {4, 1}}), out);
  EXPECT_EQ(3u, text.count_fields_nocase(x));
  EXPECT_EQ(2u, text.count_fields(x));
  EXPECT_EQ("b", Read(text, x, 1, 0, true));
  EXPECT_EQ("b", Read(text, x, 1, 1, true));
  EXPECT_EQ("c", Read(text, x, 2, 2, true));
  EXPECT_EQ("b", Read(text, Text<S>("X"), 1, 0, true));
  // Reader 3 with n = 1 gives the last two case-insensitive fields, "b" and "c" joined by their
  // "x".
  EXPECT_EQ("bxc", Read(text, x, 1, 3, true));
  size_t index, offset;
  EXPECT_TRUE(text.field_at_nocase(2, x, index, offset));
  EXPECT_EQ(1u, index);
  size_t pos, len;
  // Field 2 ("c") starts at position 4.
  EXPECT_TRUE(text.find_field_nocase(Text<S>("X"), 2, pos, len));
  EXPECT_EQ(4u, pos);
}

TYPED_TEST(FieldsEachClass, WholeTextResultsAreShared) {
  using S = TypeParam;
  const S text = Text<S>("abc");
  const S comma = Text<S>(",");
  // When the field is the whole text, the owned forms return the text's own storage instead of a
  // copy.
  EXPECT_EQ(text.data(), text.get_field(comma, 0).data());
  EXPECT_EQ(text.data(), text.get_field_from_end(comma, 0).data());
  EXPECT_EQ(text.data(), text.get_fields_from_end(comma, 0).data());
  EXPECT_FALSE(text.get_field_view(comma, 0).is_view());
  // A negative index gives a view of the whole text in the view form.
  EXPECT_TRUE(text.get_field_view(comma, npos).is_view());
  // A field inside the text is a view there, and a new block when owned.
  const S list = Text<S>("a,bc");
  const S view = list.get_field_view(comma, 1);
  EXPECT_TRUE(view.is_view());
  EXPECT_EQ(list.data() + 2, view.data());
  // An owned field gets its own terminated block instead of pointing into the list.
  const S owned = list.get_field(comma, 1);
  EXPECT_FALSE(owned.is_view());
  EXPECT_NE(list.data() + 2, owned.data());
  EXPECT_TRUE(kelu_test::Terminated(owned));
}

TYPED_TEST(FieldsEachClass, AssignToItself) {
  using S = TypeParam;
  S s = Text<S>("one,two,three");
  // Reading a field of s into s itself works; the second call finds no comma in "two", so field 1
  // is missing and s becomes empty.
  s.get_field_assign_to(s, Text<S>(","), 1);
  EXPECT_EQ("two", Ascii(s));
  s.get_field_assign_to(s, Text<S>(","), 1);
  EXPECT_EQ(0u, s.size());
}

TEST(Fields, ZeroUnitSeparator) {
  // The terminator behind the content is never taken for a separator.
  const stringEx text(std::string("a\0b", 3).c_str(), 3);
  RangeList out;
  EXPECT_TRUE(text.split(out, stringEx(std::string(1, '\0').c_str(), 1)));
  EXPECT_EQ((RangeList{{0, 1}, {2, 1}}), out);
}

TEST(Fields, WideUnitsCompareWhole) {
  // The literal is split so "b" is not taken into the \x2C escape; 0x12C has 0x2C as its low byte,
  // yet only the real comma separates, giving 2 fields.
  const wstringEx text(
      L"a\x12C\x2C"
      L"b");
  EXPECT_EQ(2u, text.count_fields(L","));
  EXPECT_EQ(L"b", kelu_test::WStr(text.get_field_view(L",", 1)));
  // U+03A3 folds as U+03C2: the wide case-insensitive fields use the Unicode tables.
  EXPECT_EQ(L"x", kelu_test::WStr(wstringEx(L"A\x3A3x").get_field_nocase_view(L"\x3C2", 1)));
}

}  // namespace
