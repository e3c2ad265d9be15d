// Replacing fields and enclosed texts of the text classes.
#include <gtest/gtest.h>

#include <string>

#include "string/stringex.h"
#include "text_test_util.h"

namespace {

using Kelu::stringEx;
using kelu_test::Ascii;
using kelu_test::Text;

// Used as a field index past every field. In the cases below, kField, kFieldsFrom and kEnclosed
// still change the text with it, while the from-end setters leave the text unchanged.
constexpr size_t npos = stringEx::npos;
// 2^63, the bit pattern of the most negative 64-bit signed value. kField treats it like npos and
// replaces the whole text.
constexpr size_t kNegative = static_cast<size_t>(1) << 63;

// The test below runs w from kField to kEnclosedFromEnd, so the order matters. It relies on the
// enumerators being contiguous and on the two enclosed kinds coming last (which >= kEnclosed).
enum Setter { kField, kFieldFromEnd, kFieldsFrom, kFieldsFromEnd, kEnclosed, kEnclosedFromEnd };

// The enclosed selectors take "open close" for sep.
template <class S>
S Open(const S& sep) {
  // The position is found on the ASCII copy, which matches S's positions for these ASCII texts.
  // With no space, find gives npos and the whole sep is returned. For example "[ ]" gives "[" and
  // " ]" gives an empty open marker.
  return sep.substr(0, Ascii(sep).find(' '));
}
template <class S>
S Close(const S& sep) {
  // "[ ]" gives "]". With no space, npos + 1 wraps to 0 and the whole sep comes back.
  return sep.substr(Ascii(sep).find(' ') + 1);
}

// Calls one setter.
template <class S>
S& Set(S& s, Setter which, const S& sep, size_t n, const S& value, bool nocase) {
  // Returns the setter's own result, so the caller can check that it is a reference to s.
  switch (which) {
    case kField:
      return nocase ? s.set_field_nocase(sep, n, value) : s.set_field(sep, n, value);
    case kFieldFromEnd:
      return nocase ? s.set_field_from_end_nocase(sep, n, value)
                    : s.set_field_from_end(sep, n, value);
    case kFieldsFrom:
      return nocase ? s.set_fields_from_nocase(sep, n, value) : s.set_fields_from(sep, n, value);
    case kFieldsFromEnd:
      return nocase ? s.set_fields_from_end_nocase(sep, n, value)
                    : s.set_fields_from_end(sep, n, value);
    default:
      break;
  }
  // Only the enclosed kinds reach this point. Their setters take value before n, unlike the field
  // setters.
  const S open = Open(sep), close = Close(sep);
  if (which == kEnclosed) {
    return nocase ? s.set_enclosed_nocase(open, close, value, n)
                  : s.set_enclosed(open, close, value, n);
  }
  return nocase ? s.set_enclosed_from_end_nocase(open, close, value, n)
                : s.set_enclosed_from_end(open, close, value, n);
}

// The reader of the same selector, as a view.
template <class S>
S ReadView(const S& s, Setter which, const S& sep, size_t n, bool nocase) {
  // Each view must point into s's storage, because the caller derives the position from
  // view.data() - s.data().
  switch (which) {
    case kField:
      return nocase ? s.get_field_nocase_view(sep, n) : s.get_field_view(sep, n);
    case kFieldFromEnd:
      return nocase ? s.get_field_from_end_nocase_view(sep, n) : s.get_field_from_end_view(sep, n);
    case kFieldsFrom:
      return nocase ? s.get_fields_from_nocase_view(sep, n) : s.get_fields_from_view(sep, n);
    case kFieldsFromEnd:
      return nocase ? s.get_fields_from_end_nocase_view(sep, n)
                    : s.get_fields_from_end_view(sep, n);
    default:
      break;
  }
  const S open = Open(sep), close = Close(sep);
  if (which == kEnclosed) {
    return nocase ? s.get_enclosed_nocase_view(open, close, n)
                  : s.get_enclosed_view(open, close, n);
  }
  return nocase ? s.get_enclosed_from_end_nocase_view(open, close, n)
                : s.get_enclosed_from_end_view(open, close, n);
}

template <class S>
class SetFieldsEachClass : public ::testing::Test {};
TYPED_TEST_SUITE(SetFieldsEachClass, kelu_test::TextTypes);

TYPED_TEST(SetFieldsEachClass, ReplaceTheStretchFromTheFrontAndTheBack) {
  using S = TypeParam;
  struct Case {
    Setter which;
    const char* text;
    const char* sep;
    size_t n;
    bool nocase;
    const char* expected;
  };
  // Field n past the last one leaves the text alone, and a text with no separator is a single
  // field 0. For "<A>x<a>" with open "<a" and close ">": nocase finds "<A" at 0 and puts X before
  // the '>' at 2, while the exact search finds "<a" at 4.
  const Case kCases[] = {
      {kField, "a,b,c", ",", 1, false, "a,X,c"},
      {kField, "a,b,c", ",", 0, false, "X,b,c"},
      {kField, "a,b,c", ",", 2, false, "a,b,X"},
      {kField, "a,b,c", ",", 3, false, "a,b,c"},
      {kField, "abc", ",", 1, false, "abc"},
      {kField, "abc", ",", 0, false, "X"},
      {kField, "a,", ",", 1, false, "a,X"},  // the empty last field: appends
      {kField, "a,b", ",", npos, false, "X"},
      {kField, "a,b", ",", kNegative, false, "X"},
      {kField, "a,b", "", 0, false, "Xa,b"},  // an empty sep: field n is [0, 0)
      {kField, "a,b", "", 5, false, "Xa,b"},
      {kField, "a,b", "", npos, false, "Xa,b"},
      {kField, "", ",", 0, false, "X"},
      {kField, "aSepbsepc", "SEP", 1, true, "aSepXsepc"},
      {kField, "aSepbsepc", "SEP", 1, false, "aSepbsepc"},
      {kFieldFromEnd, "a,b,c", ",", 0, false, "a,b,X"},
      {kFieldFromEnd, "a,b,c", ",", 2, false, "X,b,c"},
      {kFieldFromEnd, "a,b,c", ",", 3, false, "a,b,c"},
      {kFieldFromEnd, "abc", ",", 0, false, "X"},
      {kFieldFromEnd, ",a", ",", 1, false, "X,a"},
      {kFieldFromEnd, "a,", ",", 0, false, "a,X"},
      {kFieldFromEnd, "a,b", ",", npos, false, "a,b"},
      {kFieldFromEnd, "a---b", "--", 0, false, "a---X"},  // the fields from the end:
      {kFieldFromEnd, "a---b", "--", 1, false, "X--b"},   // "b" and "a-"
      {kFieldFromEnd, "xSEPy", "sep", 0, true, "xSEPX"},
      {kFieldsFrom, "a,b,c", ",", 1, false, "a,X"},
      {kFieldsFrom, "a,b,c", ",", 0, false, "X"},
      {kFieldsFrom, "a,b,c", ",", npos, false, "X"},
      {kFieldsFrom, "a,b,c", ",", 3, false, "a,b,c"},
      {kFieldsFrom, "a,b,", ",", 2, false, "a,b,X"},
      {kFieldsFrom, "a,b", "", 3, false, "X"},
      {kFieldsFrom, "", "", 1, true, ""},
      {kFieldsFromEnd, "a,b,c", ",", 0, false, "a,b,X"},
      {kFieldsFromEnd, "a,b,c", ",", 1, false, "a,X"},
      {kFieldsFromEnd, "a,b,c", ",", 2, false, "X"},
      {kFieldsFromEnd, "a,b,c", ",", 3, false, "a,b,c"},
      {kFieldsFromEnd, "a,b,", ",", 0, false, "a,b,X"},
      {kFieldsFromEnd, "a,b", ",", npos, false, "a,b"},
      {kEnclosed, "[a][b][c]", "[ ]", 1, false, "[a][X][c]"},
      {kEnclosed, "[a][b][c]", "[ ]", 3, false, "[a][b][c]"},
      {kEnclosed, "[a][b][c]", "[ ]", npos, false, "X[a][b][c]"},
      {kEnclosed, "[a][b][c]", " ]", npos, false, "[a][b][c]"},  // an empty open marker
      {kEnclosed, "|a|b|c|", "| |", 1, false, "|a|X|c|"},        // '|' both markers
      {kEnclosed, "<A>x<a>", "<a >", 0, true, "<AX>x<a>"},
      {kEnclosed, "<A>x<a>", "<a >", 0, false, "<A>x<aX>"},
      {kEnclosedFromEnd, "[a][b][c]", "[ ]", 0, false, "[a][b][X]"},
      {kEnclosedFromEnd, "[a][b][c]", "[ ]", 2, false, "[X][b][c]"},
      {kEnclosedFromEnd, "[a][b][c]", "[ ]", 3, false, "[a][b][c]"},
      {kEnclosedFromEnd, "[a][b][c]", "[ ]", npos, false, "[a][b][c]"},
      {kEnclosedFromEnd, "x<<>>y", "<< >>", 0, false, "x<<X>>y"},
      {kEnclosedFromEnd, "x<<>>y", "<< >>", 0, true, "x<<X>>y"},
  };
  for (const Case& c : kCases) {
    S s = Text<S>(c.text);
    const S sep = Text<S>(c.sep);
    // Every case uses the value "X", so each expected text shows where the splice landed.
    S& result = Set(s, c.which, sep, c.n, Text<S>("X"), c.nocase);
    // Setters return *this for chaining.
    EXPECT_EQ(&s, &result);
    EXPECT_EQ(c.expected, Ascii(s)) << c.which << " " << c.text << " " << c.sep << " " << c.n;
    // Terminated is asked of every non-empty result, whether the setter changed it or not.
    EXPECT_TRUE(kelu_test::Terminated(s) || s.empty());
  }
}

TYPED_TEST(SetFieldsEachClass, EachSetterReplacesWhatItsReaderReturns) {
  using S = TypeParam;
  // The texts include empty fields, runs longer than a separator, nested brackets and doubled
  // markers. With "B", only nocase matches the 'b' in "a,b,,c" and "abc".
  const char* const kTexts[] = {"a,b,,c", ",x,", "", "abc", "a--b---c", "[a[b]c]d]", "||a||"};
  const char* const kSeps[] = {",", "--", "-", "[ ]", "| |", "B"};
  for (const char* text : kTexts) {
    for (const char* sep_text : kSeps) {
      const S sep = Text<S>(sep_text);
      const bool enclosed_sep = Ascii(sep).find(' ') != std::string::npos;
      for (int w = kField; w <= kEnclosedFromEnd; ++w) {
        const Setter which = static_cast<Setter>(w);
        if ((which >= kEnclosed) != enclosed_sep) continue;
        // n runs from 0 to 4, so each text gets both found and past-the-end selections.
        for (size_t n = 0; n < 5; ++n) {
          for (bool nocase : {false, true}) {
            const S original = Text<S>(text);
            const S view = ReadView(original, which, sep, n, nocase);
            if (view.data() == nullptr) continue;  // nothing found (or the empty last field)
            // The offset of the read stretch within original. This is valid only because the view
            // points into original's storage.
            const size_t pos = static_cast<size_t>(view.data() - original.data());
            std::string expected = Ascii(original);
            // The expected text splices "<v>" over the reader's span. A value that differs in
            // length from any field exposes a splice at the wrong offset or with the wrong length.
            expected.replace(pos, view.size(), "<v>");
            // The setter works on a copy, so original, which the view refers to, stays as it was.
            S s = original;
            Set(s, which, sep, n, Text<S>("<v>"), nocase);
            EXPECT_EQ(expected, Ascii(s)) << w << " " << text << " " << sep_text << " " << n;
          }
        }
      }
    }
  }
}

// The value is read as it was before the splice. Field 1, "b" in "a,b", becomes "a,b", giving
// "a,a,b". Likewise "[x]" goes inside the brackets of "[x]".
TYPED_TEST(SetFieldsEachClass, ValueMayBeTheStringItself) {
  using S = TypeParam;
  S s = Text<S>("a,b");
  s.set_field(Text<S>(","), 1, s);
  EXPECT_EQ("a,a,b", Ascii(s));
  S t = Text<S>("[x]");
  t.set_enclosed(Text<S>("["), Text<S>("]"), t, 0);
  EXPECT_EQ("[[x]]", Ascii(t));
}

// When the selected stretch is the whole text, the result takes value's storage instead of copying
// it. In "abc" field 0 is everything, and so are the fields from 0 of "a,b".
TYPED_TEST(SetFieldsEachClass, WholeTextResultsShareTheValue) {
  using S = TypeParam;
  const S value = Text<S>("value");
  S s = Text<S>("abc");
  s.set_field(Text<S>(","), 0, value);
  EXPECT_EQ(value.data(), s.data());
  S t = Text<S>("a,b");
  t.set_fields_from(Text<S>(","), 0, value);
  EXPECT_EQ(value.data(), t.data());
}

// set_fields_from with n = 0 once assigned value and spliced it in again.
TYPED_TEST(SetFieldsEachClass, FieldsFromZeroPutsTheValueOnce) {
  using S = TypeParam;
  // n = 0 covers the whole text, so the result is exactly the value. The second call, on that
  // result, checks the nocase form the same way.
  S s = Text<S>("a");
  s.set_fields_from(Text<S>(","), 0, Text<S>("XYZ"));
  EXPECT_EQ("XYZ", Ascii(s));
  s.set_fields_from_nocase(Text<S>(","), 0, Text<S>("Q"));
  EXPECT_EQ("Q", Ascii(s));
}

// Field 7 does not exist and there is no '[' in the text, so both calls find nothing. s must keep
// sharing other's storage rather than making its own copy.
TYPED_TEST(SetFieldsEachClass, UnchangedWhenNothingIsFoundAndStillShared) {
  using S = TypeParam;
  S s = Text<S>("a,b");
  const S other = s;
  s.set_field(Text<S>(","), 7, Text<S>("X"));
  s.set_enclosed(Text<S>("["), Text<S>("]"), Text<S>("X"), 0);
  EXPECT_EQ(other.data(), s.data());
}

}  // namespace
