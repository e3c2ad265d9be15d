// Trimming of the text classes.
#include <gtest/gtest.h>

#include <string>

#include "string/stringex.h"
#include "text_test_util.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Ascii;
using kelu_test::Text;

template <class S>
class TrimEachClass : public ::testing::Test {};
TYPED_TEST_SUITE(TrimEachClass, kelu_test::TextTypes);

TYPED_TEST(TrimEachClass, EveryFormOnTheSameTexts) {
  using S = TypeParam;
  enum Form { kSpace, kChar, kSet };
  struct Case {
    const char* text;
    Form form;
    const char* arg;  // kChar: its first character; kSet: the set
    const char* left;
    const char* right;
  };
  const Case cases[] = {
      {"  \t abc \r\n", kSpace, "", "abc \r\n", "  \t abc"},
      {"\v\rx\v", kSpace, "", "x\v", "\v\rx"},
      {"abc", kSpace, "", "abc", "abc"},
      {"aab", kChar, "a", "b", "aab"},
      {"baa", kChar, "a", "baa", "b"},
      {", ;x;", kSet, ";, ", "x;", ", ;x"},
      {"xyz", kSet, "", "xyz", "xyz"},
      {"", kSet, "ab", "", ""},
      {"", kSpace, "", "", ""},
  };
  for (const Case& c : cases) {
    const S text = Text<S>(c.text);
    const S set = Text<S>(c.arg);
    const auto ch = static_cast<typename S::value_type>(c.arg[0]);
    S left = text;
    S right = text;
    S left_view, right_view;
    switch (c.form) {
      case kSpace:
        left.trim_left();
        right.trim_right();
        left_view = text.trim_left_view();
        right_view = text.trim_right_view();
        break;
      case kChar:
        left.trim_left(ch);
        right.trim_right(ch);
        left_view = text.trim_left_view(ch);
        right_view = text.trim_right_view(ch);
        break;
      case kSet:
        left.trim_left(set);
        right.trim_right(set);
        left_view = text.trim_left_view(set);
        right_view = text.trim_right_view(set);
        break;
    }
    EXPECT_EQ(c.left, Ascii(left)) << c.text;
    EXPECT_EQ(c.right, Ascii(right)) << c.text;
    EXPECT_EQ(c.left, Ascii(left_view)) << c.text;
    EXPECT_EQ(c.right, Ascii(right_view)) << c.text;
    EXPECT_TRUE(kelu_test::Terminated(left) || left.data() == nullptr) << c.text;
    EXPECT_TRUE(kelu_test::Terminated(right) || right.data() == nullptr) << c.text;
  }
}

TYPED_TEST(TrimEachClass, ViewsPointIntoTheSource) {
  using S = TypeParam;
  const S text = Text<S>("  ab  ");
  const S left = text.trim_left_view();
  EXPECT_TRUE(left.is_view());
  EXPECT_EQ(text.data() + 2, left.data());
  EXPECT_EQ(4u, left.size());
  const S right = text.trim_right_view();
  EXPECT_TRUE(right.is_view());
  EXPECT_EQ(text.data(), right.data());
  EXPECT_EQ(4u, right.size());
}

TYPED_TEST(TrimEachClass, AllWhitespace) {
  using S = TypeParam;
  const S text = Text<S>(" \t\r\n ");
  // Nothing left on the left: the empty string, owning nothing.
  const S left = text.trim_left_view();
  EXPECT_EQ(nullptr, left.data());
  EXPECT_EQ(0u, left.size());
  // Nothing left on the right: a zero-length view at the source's data.
  const S right = text.trim_right_view();
  EXPECT_EQ(text.data(), right.data());
  EXPECT_EQ(0u, right.size());
  // In place: empty, storage kept, terminated.
  S s = Text<S>(" \t\r\n ");
  const auto* block = s.data();
  s.trim_right();
  EXPECT_EQ(0u, s.size());
  EXPECT_EQ(block, s.data());
  EXPECT_TRUE(kelu_test::Terminated(s));
}

TYPED_TEST(TrimEachClass, SharedStorageIsCopiedOnlyWhenSomethingIsRemoved) {
  using S = TypeParam;
  S a = Text<S>("abc  ");
  S b = a;
  a.trim_left();  // nothing to remove
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(2, a.use_count());
  a.trim_right();
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ("abc", Ascii(a));
  EXPECT_EQ("abc  ", Ascii(b));
  EXPECT_EQ(1, b.use_count());
}

TEST(Trim, NarrowWhitespaceIsTheSixBytes) {
  // NUL counts at either end; form feed and bytes from 0x80 up do not.
  stringEx s(std::string("\0 x\0", 4).c_str(), 4);
  s.trim_left().trim_right();
  EXPECT_EQ("x", kelu_test::Str(s));
  EXPECT_EQ("\fx", kelu_test::Str(stringEx("\fx").trim_left_view()));
  EXPECT_EQ("\xA0x", kelu_test::Str(stringEx("\xA0x").trim_left_view()));
  EXPECT_EQ("x\f", kelu_test::Str(stringEx("x\f").trim_right_view()));
}

TEST(Trim, WideWhitespaceIsByCategory) {
  // Form feed, NEL, no-break space, line separator and a spacing mark (U+0903)
  // are wide whitespace; a format character (U+FEFF) is not.
  const wchar_t units[] = {0x0C, 0x85, 0xA0, 0x2028, 0x0903, 0x3000, L'x', 0x2029, 0};
  wstringEx s(units);
  s.trim_left();
  EXPECT_EQ(L"x\x2029", kelu_test::WStr(s));
  s.trim_right();
  EXPECT_EQ(L"x", kelu_test::WStr(s));
  EXPECT_EQ(L"\xFEFFx", kelu_test::WStr(wstringEx(L"\xFEFFx").trim_left_view()));
}

TEST(Trim, WideCharacterComparesWholeUnits) {
  // The unit 0x141 is not the byte 0x41.
  wstringEx s(L"\x141\x41\x41");
  EXPECT_EQ(L"\x141", kelu_test::WStr(s.trim_right_view(L'\x41')));
  EXPECT_EQ(L"\x141\x41\x41", kelu_test::WStr(s.trim_left_view(L'\x41')));
}

}  // namespace
