// Byte forms of the text families: the same results as the text classes'
// exact members, over bytes of any value.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "string/bytex.h"
#include "string/stringex.h"
#include "string_test_util.h"

namespace {

using Kelu::byteEx;
using Kelu::CRange;
using Kelu::IStrMatchCmd;
using Kelu::RangeList;
using Kelu::stringEx;
using kelu_test::Bytes;
using kelu_test::MakeBytes;
using kelu_test::S;
using kelu_test::Str;

constexpr size_t npos = byteEx::npos;

// A one-byte string whose only byte is zero, built by count because a literal holding a zero would
// end at that zero when turned into a std::string.
const std::string kZero(1, '\0');

// Each separator ends a field, so the trailing comma in "a,b," gives an empty last field {4, 0}.
// Each call replaces the list rather than adding to it. An empty separator returns false and one
// range over the whole text. A zero byte works as a separator like any other value.
TEST(ByteFields, SplitAtCommasAndZeroBytes) {
  RangeList out;
  EXPECT_TRUE(MakeBytes("a,b,").split(out, MakeBytes(",")));
  EXPECT_EQ((RangeList{{0, 1}, {2, 1}, {4, 0}}), out);
  EXPECT_FALSE(MakeBytes("a,b,").split(out, byteEx()));
  EXPECT_EQ((RangeList{{0, 4}}), out);
  EXPECT_TRUE(MakeBytes("a" + kZero + "b").split(out, MakeBytes(kZero)));
  EXPECT_EQ((RangeList{{0, 1}, {2, 1}}), out);
  EXPECT_FALSE(MakeBytes("ab").split(out, MakeBytes(kZero)));
  EXPECT_EQ((RangeList{{0, 2}}), out);
}

// With an empty separator the whole text is one field. A field index past the last field fails and
// sets both outputs to npos. field_at maps a byte offset to its field: offset 3 in "a,bc" is 'c',
// in field 1 (which starts at 2), one byte in.
TEST(ByteFields, QueriesAgreeWithTheTextClass) {
  EXPECT_EQ(1u, MakeBytes("a,b").count_fields(byteEx()));
  // The literal is split so that the hex escape \xFF cannot run on into the letter after it.
  EXPECT_EQ(3u, MakeBytes("a\xFF"
                          "b\xFF")
                    .count_fields(MakeBytes("\xFF")));
  size_t pos = 0, len = 0;
  EXPECT_FALSE(MakeBytes("a,b").find_field(MakeBytes(","), 2, pos, len));
  EXPECT_EQ(npos, pos);
  EXPECT_EQ(npos, len);
  EXPECT_TRUE(MakeBytes("a,bc").find_field(MakeBytes(","), 1, pos, len));
  EXPECT_EQ(2u, pos);
  EXPECT_EQ(2u, len);
  size_t index = 0, offset = 0;
  EXPECT_TRUE(MakeBytes("a,bc").field_at(3, MakeBytes(","), index, offset));
  EXPECT_EQ(1u, index);
  EXPECT_EQ(1u, offset);
  EXPECT_TRUE(MakeBytes("a,bc").field_at(3, byteEx(), index, offset));
  EXPECT_EQ(0u, index);
  EXPECT_EQ(3u, offset);

  // Every reader over the same cases as stringEx's, in all three forms.
  const char* const kTexts[] = {"a,b,,c", ",x,", "", "abc", "a--b---c"};
  const char* const kSeps[] = {",", "--", "", "x"};
  for (const char* text : kTexts) {
    for (const char* sep : kSeps) {
      for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, npos}) {
        const byteEx b = MakeBytes(text);
        const stringEx s = S(text);
        // out starts as "junk", so a passing result shows the assign_to forms replace the target
        // rather than append to it.
        byteEx out = MakeBytes("junk");
        b.get_field_assign_to(out, MakeBytes(sep), n);
        EXPECT_EQ(Str(s.get_field(S(sep), n)), Bytes(out)) << text << sep << n;
        EXPECT_EQ(Str(s.get_field_view(S(sep), n)), Bytes(b.get_field_view(MakeBytes(sep), n)));
        EXPECT_EQ(Str(s.get_field_from_end(S(sep), n)),
                  Bytes(b.get_field_from_end(MakeBytes(sep), n)));
        EXPECT_EQ(Str(s.get_fields_from(S(sep), n)), Bytes(b.get_fields_from(MakeBytes(sep), n)));
        b.get_fields_from_end_assign_to(out, MakeBytes(sep), n);
        EXPECT_EQ(Str(s.get_fields_from_end(S(sep), n)), Bytes(out));
      }
    }
  }
}

// "ab,cd" has only fields 0 and 1 and no bracket pair. Every such miss gives size 0 with a null
// data pointer, not a pointer into b.
TEST(ByteFields, ResultsWithoutATextAreEmptyAndPrefixesAreShared) {
  const byteEx b = MakeBytes("ab,cd");
  for (const byteEx& none : {b.get_field(MakeBytes(","), 2), b.get_field_view(MakeBytes(","), 2),
                             b.get_enclosed(MakeBytes("["), MakeBytes("]"), 0),
                             b.get_enclosed_from_end_view(MakeBytes("["), MakeBytes("]"), 0)}) {
    EXPECT_EQ(0u, none.size());
    EXPECT_EQ(nullptr, none.data());
  }
  // The first field starts where b starts, so it refers to b's block; use_count 2 counts b and
  // first.
  const byteEx first = b.get_field(MakeBytes(","), 0);
  EXPECT_EQ("ab", Bytes(first));
  EXPECT_EQ(b.data(), first.data());  // a prefix: shared, not copied
  EXPECT_EQ(2, b.use_count());
}

// Bytes 0..6 are 01 'x' 02 01 'y' 'y' 02. So pair 0 holds "x" at 1 and pair 1 holds "yy" at 4. The
// from_end forms count from the last pair, so from-end index 1 is "x".
TEST(ByteEnclosed, PairsAsTheTextClassFindsThem) {
  const byteEx b = MakeBytes("\x01x\x02\x01yy\x02");
  const byteEx open = MakeBytes("\x01"), close = MakeBytes("\x02");
  EXPECT_EQ(2u, b.count_enclosed(open, close));
  RangeList out;
  EXPECT_TRUE(b.list_enclosed(out, open, close));
  EXPECT_EQ((RangeList{{1, 1}, {4, 2}}), out);
  size_t pos = 0, len = 0;
  EXPECT_TRUE(b.find_enclosed(open, close, pos, len, 1));
  EXPECT_EQ(4u, pos);
  EXPECT_EQ(2u, len);
  EXPECT_FALSE(b.find_enclosed(open, close, pos, len, 2));
  EXPECT_EQ("yy", Bytes(b.get_enclosed(open, close, 1)));
  EXPECT_EQ("x", Bytes(b.get_enclosed_from_end_view(open, close, 1)));
  byteEx out_bytes;
  b.get_enclosed_from_end_assign_to(out_bytes, open, close, 0);
  EXPECT_EQ("yy", Bytes(out_bytes));
  // An empty open marker finds no pairs.
  EXPECT_EQ(0u, b.count_enclosed(byteEx(), close));
  EXPECT_EQ(0u, b.get_enclosed(open, close, npos).size());  // negative: the empty pair
}

// The argument is a byte value, so 0 trims runs of zero bytes. The view forms chain without
// changing the source.
TEST(ByteTrim, RunsOfOneByteValue) {
  byteEx b = MakeBytes(kZero + kZero + "ab" + kZero);
  b.trim_left(0);
  EXPECT_EQ("ab" + kZero, Bytes(b));
  b.trim_right(0);
  EXPECT_EQ("ab", Bytes(b));
  EXPECT_EQ("ab", Bytes(MakeBytes("xxabx").trim_left_view('x').trim_right_view('x')));
}

// Trimming only from the right, or trimming everything, keeps the same data pointer. The shared
// block is neither copied nor written, and other still reads "abcc".
TEST(ByteTrim, RemovingTheEndOrEverythingOnlyLowersTheSize) {
  byteEx b = MakeBytes("abcc");
  const byteEx other(b);
  b.trim_right('c');
  EXPECT_EQ("ab", Bytes(b));
  EXPECT_EQ(other.data(), b.data());  // nothing allocated, nothing written
  EXPECT_EQ("abcc", Bytes(other));

  byteEx all = MakeBytes("aaa");
  const byteEx keep(all);
  all.trim_left('a');
  EXPECT_EQ(0u, all.size());
  EXPECT_EQ(keep.data(), all.data());
  EXPECT_EQ("aaa", Bytes(keep));
}

// When nothing is left, the two views differ. The right trim keeps the start pointer with size 0,
// while the left trim gives a null pointer.
TEST(ByteTrim, ViewsOfNothingLeft) {
  const byteEx b = MakeBytes("ccc");
  const byteEx right = b.trim_right_view('c');
  EXPECT_EQ(0u, right.size());
  EXPECT_EQ(b.data(), right.data());
  const byteEx left = b.trim_left_view('c');
  EXPECT_EQ(0u, left.size());
  EXPECT_EQ(nullptr, left.data());
}

// The any_of forms test only the single byte at that end against the set. An empty text or an
// empty set gives false, while an empty prefix always matches.
TEST(ByteEnds, PrefixSuffixAndSets) {
  EXPECT_TRUE(MakeBytes("ab").starts_with(byteEx()));
  EXPECT_TRUE(MakeBytes("abc").starts_with(MakeBytes("ab")));
  EXPECT_FALSE(MakeBytes("ab").starts_with(MakeBytes("abc")));
  EXPECT_TRUE(MakeBytes("abc").ends_with(MakeBytes("bc")));
  EXPECT_FALSE(MakeBytes("abc").ends_with(MakeBytes("ab")));
  EXPECT_TRUE(MakeBytes("a\xFF").ends_with_any_of(MakeBytes("\x01\xFF")));
  EXPECT_FALSE(MakeBytes("a\xFF").starts_with_any_of(MakeBytes("\xFF")));
  EXPECT_FALSE(byteEx().starts_with_any_of(MakeBytes("a")));
  EXPECT_FALSE(MakeBytes("a").ends_with_any_of(byteEx()));
  EXPECT_TRUE(MakeBytes(kZero + "a").starts_with(MakeBytes(kZero)));
}

TEST(ByteReplace, InPlaceAndAppending) {
  byteEx b = MakeBytes(
      "a\xFF"
      "b\xFF"
      "c");
  // The last argument chooses between the first match (false) and all matches (true). The return
  // value counts the replacements made.
  EXPECT_EQ(1, b.replace(MakeBytes("\xFF"), MakeBytes("--"), 0, false));
  EXPECT_EQ(
      "a--b\xFF"
      "c",
      Bytes(b));
  EXPECT_EQ(1, b.replace(MakeBytes("\xFF"), MakeBytes("--"), 0, true));
  EXPECT_EQ("a--b--c", Bytes(b));
  // An empty replacement deletes each byte of the set, so 'a' and 'c' go and the count is 2.
  EXPECT_EQ(2, b.replace_any_of(MakeBytes("ac"), byteEx(), 0, true));
  EXPECT_EQ("--b--", Bytes(b));

  for (bool all : {false, true}) {
    byteEx same = MakeBytes("abc");
    // An empty search pattern replaces nothing under either flag.
    EXPECT_EQ(0, same.replace(byteEx(), MakeBytes("x"), 0, all));
    EXPECT_EQ("abc", Bytes(same));
  }

  byteEx out;
  // Starting at 1 still reaches the 'b' at 1. The bytes before the start are appended unchanged,
  // giving "axax".
  EXPECT_EQ(2, MakeBytes("abab").replace_append_to(out, MakeBytes("b"), MakeBytes("x"), 1));
  EXPECT_EQ("axax", Bytes(out));
  EXPECT_EQ(4u, out.capacity());  // out.size + size, no terminator slot
  EXPECT_EQ(
      1, MakeBytes("a" + kZero).replace_any_of_append_to(out, MakeBytes(kZero), MakeBytes("0"), 0));
  EXPECT_EQ("axaxa0", Bytes(out));
  // The only 'b' lies before start 2, so nothing is replaced and nothing at all is appended.
  EXPECT_EQ(0, MakeBytes("ab").replace_append_to(out, MakeBytes("b"), MakeBytes("x"), 2));
  EXPECT_EQ("axaxa0", Bytes(out));
}

TEST(ByteSetFields, ReplaceTheStretchTheReaderFinds) {
  struct Case {
    const char* text;
    int which;
    size_t n;
    const char* expected;
  };
  // which picks the setter used in the switch below. For example, set_fields_from_end with n=1 on
  // "a,b,c" counts from the last field (0 = "c") to "b" and replaces "b,c", giving "a,X". An index
  // past the fields, such as 3, leaves the text as it was.
  const Case kCases[] = {
      {"a,b,c", 0, 1, "a,X,c"},      {"a,", 0, 1, "a,X"},      {"abc", 0, 0, "X"},
      {"a,b,c", 1, 0, "a,b,X"},      {",a", 1, 1, "X,a"},      {"a,b,c", 1, npos, "a,b,c"},
      {"a,b,c", 2, 1, "a,X"},        {"a", 2, 0, "X"},         {"a,b,c", 2, 3, "a,b,c"},
      {"a,b,c", 3, 1, "a,X"},        {"a,b,c", 3, 2, "X"},     {"a,b,c", 3, 3, "a,b,c"},
      {"[a][b]", 4, 1, "[a][X]"},    {"[a]", 4, npos, "X[a]"}, {"[a][b]", 5, 1, "[X][b]"},
      {"[a][b]", 5, npos, "[a][b]"},
  };
  for (const Case& c : kCases) {
    byteEx b = MakeBytes(c.text);
    const byteEx sep = MakeBytes(","), x = MakeBytes("X"), open = MakeBytes("["),
                 close = MakeBytes("]");
    switch (c.which) {
      case 0:
        b.set_field(sep, c.n, x);
        break;
      case 1:
        b.set_field_from_end(sep, c.n, x);
        break;
      case 2:
        b.set_fields_from(sep, c.n, x);
        break;
      case 3:
        b.set_fields_from_end(sep, c.n, x);
        break;
      case 4:
        b.set_enclosed(open, close, x, c.n);
        break;
      default:
        b.set_enclosed_from_end(open, close, x, c.n);
        break;
    }
    EXPECT_EQ(c.expected, Bytes(b)) << c.text << " " << c.which << " " << c.n;
  }
  // The replacement is the string itself. Field 1 "b" becomes the old whole text "a,b", giving
  // "a,a,b".
  byteEx self = MakeBytes("a,b");
  self.set_field(MakeBytes(","), 1, self);
  EXPECT_EQ("a,a,b", Bytes(self));
}

// Replaces each byte after the escape byte by its value plus one.
class CIncrementCmd : public IStrMatchCmd<byteEx> {
 public:
  // Match reads only the first byte after the escape.
  int Match(const byteEx& text, byteEx& replacement) override {
    if (text.empty()) return 0;
    if (text[0] == 0xFF) return 2;  // stop
    replacement.assign(1, static_cast<unsigned char>(text[0] + 1));
    return 1;
  }
  size_t GetMatchLength() override { return 1; }
};

TEST(ByteEscapes, EnginesOverBytes) {
  CIncrementCmd cmd;
  const byteEx b = MakeBytes("a" + kZero +
                             "\x01"
                             "b" +
                             kZero + kZero + "c" + kZero +
                             "\xFF"
                             "d");
  byteEx out;
  // Tracing b with escape byte 0: 0 then 01 becomes 02. The pair 0 0 comes out as a single zero
  // byte. At 0 then FF, Match returns 2, and that escape and the rest are copied as they stand.
  b.substitute_escapes_append_to(out, 0, cmd, false, false);
  EXPECT_EQ(
      "a\x02"
      "b" +
          kZero + "c" + kZero +
          "\xFF"
          "d",
      Bytes(out));
  byteEx in_place = b;
  in_place.substitute_escapes(0, cmd, false, false);
  EXPECT_EQ(Bytes(out), Bytes(in_place));

  const byteEx m = MakeBytes("x<\x01>y<<z");
  byteEx marked;
  // The flag decides the doubled open marker: with true "<<" is kept, with false it becomes one
  // "<".
  m.substitute_enclosed_append_to(marked, MakeBytes("<"), MakeBytes(">"), cmd, true);
  EXPECT_EQ("x\x02y<<z", Bytes(marked));
  byteEx m2 = m;
  m2.substitute_enclosed(MakeBytes("<"), MakeBytes(">"), cmd, false);
  EXPECT_EQ("x\x02y<z", Bytes(m2));
}

TEST(ByteEscapes, TableEscapingKeepsTheBytesItDoesNotReplace) {
  // The empty pair at the end closes the table.
  const std::pair<byteEx, byteEx> table[] = {
      {MakeBytes("\n"), MakeBytes("n")}, {MakeBytes(kZero), MakeBytes("0")}, {}};
  byteEx out;
  MakeBytes("a\nb").escape_by_table_append_to(out, '\\', table, true);
  EXPECT_EQ("a\\nb", Bytes(out));

  const std::string raw = "x\\" + kZero + "\ny";
  byteEx b = MakeBytes(raw);
  // 0x5C is the same byte as '\\' above. The escape byte itself is doubled, and the zero byte and
  // newline become escape + '0' and escape + 'n'. Restoring with the same table gives back raw.
  b.escape_by_table(0x5C, table, true);
  EXPECT_EQ("x\\\\\\0\\ny", Bytes(b));
  byteEx scratch;
  byteEx c = MakeBytes(raw);
  c.escape_by_table_buffered(0x5C, table, scratch, true);
  EXPECT_EQ(Bytes(b), Bytes(c));
  b.restore_by_table(0x5C, table, false, false);
  EXPECT_EQ(raw, Bytes(b));
}

}  // namespace
