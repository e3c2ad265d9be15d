// Escape engines, match commands and table escaping of the text classes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/sanitizer.h"
#include "string/stringex.h"
#include "text_test_util.h"

namespace {

using Kelu::IStrMatchCmd;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Ascii;
using kelu_test::Text;

// Answers each offered text by its first character: 'R' replaces with the
// rest of the upper-case run ("RAB" -> "ab", consuming 3), 'N' answers 1
// without consuming anything after the escape character, 'S' stops, 'L'
// consumes far more than what follows, anything else answers 0. Records every
// offered text.
template <class S>
class CScriptCmd : public IStrMatchCmd<S> {
 public:
  int Match(const S& text, S& replacement) override {
    offered.push_back(Ascii(text));
    length_ = 0;
    if (text.empty()) return answer_empty;
    switch (static_cast<char>(text.data()[0])) {
      case 'R': {
        size_t n = 1;
        while (n < text.size() && text.data()[n] >= 'A' && text.data()[n] <= 'Z') ++n;
        replacement.clear();
        for (size_t i = 1; i < n; ++i) replacement.push_back(text.data()[i] + ('a' - 'A'));
        length_ = n;
        return 1;
      }
      case 'N':
        replacement = Text<S>("#");
        return 1;
      case 'L':
        replacement = Text<S>("L");
        length_ = 1000;
        return 1;
      case 'S':
        return 2;
      default:
        if (text.size() >= 1 && text.data()[0] == 'X') {
          replacement = Text<S>("1");
          return 1;
        }
        return 0;
    }
  }
  size_t GetMatchLength() override { return length_; }

  std::vector<std::string> offered;
  int answer_empty = 0;

 private:
  size_t length_ = 0;
};

template <class S>
class EscapeEachClass : public ::testing::Test {};
TYPED_TEST_SUITE(EscapeEachClass, kelu_test::TextTypes);

TYPED_TEST(EscapeEachClass, EscapeCharacterEngine) {
  using S = TypeParam;
  struct Case {
    const char* text;
    bool drop_trailing, keep_doubled;
    const char* expect;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {"", true, true, "", {}},
      {"abc%", true, false, "abc", {}},
      {"abc%", false, false, "abc%", {}},
      {"a%%b", false, false, "a%b", {}},
      {"a%%b", false, true, "a%%b", {}},
      {"%%%", true, false, "%", {}},
      {"%q", false, false, "%q", {"q"}},
      {"%q%d", false, false, "%q%d", {"q%d", "d"}},
      {"x%RAB.y", false, false, "xab.y", {"RAB.y"}},
      {"%N1", false, false, "#N1", {"N1"}},  // length 0: only the escape character goes
      {"a%RB b%S c%RC", false, false, "ab b%S c%RC", {"RB b%S c%RC", "S c%RC"}},
      {"a%Lb", false, false, "aL", {"Lb"}},  // a length past the end consumes the rest
      {"%RA%RB", false, false, "ab", {"RA%RB", "RB"}},
  };
  for (const Case& c : cases) {
    const S text = Text<S>(c.text);
    CScriptCmd<S> append_cmd;
    S out = Text<S>(">");
    text.substitute_escapes_append_to(out, '%', append_cmd, c.drop_trailing, c.keep_doubled);
    EXPECT_EQ(">" + std::string(c.expect), Ascii(out)) << c.text;
    EXPECT_EQ(c.offered, append_cmd.offered) << c.text;

    CScriptCmd<S> in_place_cmd;
    S s = text;
    s.substitute_escapes('%', in_place_cmd, c.drop_trailing, c.keep_doubled);
    EXPECT_EQ(c.expect, Ascii(s)) << c.text;
    EXPECT_EQ(c.offered, in_place_cmd.offered) << c.text;
    if (Ascii(text) == c.expect) {
      EXPECT_EQ(text.data(), s.data()) << c.text << ": still shared";
    }
  }
}

TYPED_TEST(EscapeEachClass, MarkerEngine) {
  using S = TypeParam;
  struct Case {
    const char* text;
    bool keep_doubled;
    const char* expect;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {"", true, "", {}},
      {"a${X}b", true, "a1b", {"X"}},
      {"a${q}b", true, "a${q}b", {"q"}},
      {"a${X", true, "a${X", {}},
      {"a${x ${q}", true, "a${x ${q}", {"x ${q"}},  // the first close marker ends the span
      {"$${X}", false, "${X}", {}},
      {"$${X}", true, "$${X}", {}},
      {"cost 5$", true, "cost 5$", {}},  // a lone first character at the end stays
      {"cost 5$", false, "cost 5$", {}},
      {"${A${B}}", true, "${A${B}}", {"A${B"}},
      {"${}", true, "${}", {""}},
      {"${X}${X}", true, "11", {"X", "X"}},
      {"${S}${X}", true, "${S}${X}", {"S"}},
      {"$a${X}", true, "$a1", {"X"}},
      {"${X}}", true, "1}", {"X"}},
  };
  const S open = Text<S>("${");
  const S close = Text<S>("}");
  for (const Case& c : cases) {
    const S text = Text<S>(c.text);
    CScriptCmd<S> append_cmd;
    S out = Text<S>(">");
    text.substitute_enclosed_append_to(out, open, close, append_cmd, c.keep_doubled);
    EXPECT_EQ(">" + std::string(c.expect), Ascii(out)) << c.text;
    EXPECT_EQ(c.offered, append_cmd.offered) << c.text;

    CScriptCmd<S> in_place_cmd;
    S s = text;
    s.substitute_enclosed(open, close, in_place_cmd, c.keep_doubled);
    EXPECT_EQ(c.expect, Ascii(s)) << c.text;
    EXPECT_EQ(c.offered, in_place_cmd.offered) << c.text;
  }
  // Empty markers: the text stays and nothing is offered.
  CScriptCmd<S> cmd;
  S out;
  Text<S>("a${X}").substitute_enclosed_append_to(out, S(), close, cmd, true);
  EXPECT_EQ("a${X}", Ascii(out));
  S s = Text<S>("a${X}");
  s.substitute_enclosed(open, S(), cmd, true);
  EXPECT_EQ("a${X}", Ascii(s));
  EXPECT_TRUE(cmd.offered.empty());
}

TYPED_TEST(EscapeEachClass, ReplacementMayBeAViewOfTheOfferedText) {
  using S = TypeParam;
  // A command that answers with part of the text it is offered.
  class CEchoCmd : public IStrMatchCmd<S> {
   public:
    int Match(const S& text, S& replacement) override {
      replacement = text.substr_view(0, 2);
      return 1;
    }
    size_t GetMatchLength() override { return 1; }
  } cmd;
  S s = Text<S>("a%xyz%pq");
  s.substitute_escapes('%', cmd, false, false);
  EXPECT_EQ("axyyzpqq", Ascii(s));
}

TYPED_TEST(EscapeEachClass, TableEscaping) {
  using S = TypeParam;
  const std::pair<S, S> table[] = {{Text<S>("\n"), Text<S>("n")}, {S(), S()}};
  const S text = Text<S>("a~b\n");
  S in_place = text;
  in_place.escape_by_table('~', table, true);
  EXPECT_EQ("a~~b~n", Ascii(in_place));
  S buffered = text;
  S scratch;
  buffered.escape_by_table_buffered('~', table, scratch, true);
  EXPECT_EQ("a~~b~n", Ascii(buffered));
  EXPECT_EQ("a~~b\n", Ascii(scratch));  // the text before the last pass
  S out = Text<S>(">");
  text.escape_by_table_append_to(out, '~', table, true);
  EXPECT_EQ(">a~~b~n", Ascii(out));

  S restored = in_place;
  restored.restore_by_table('~', table, false, false);
  EXPECT_EQ(Ascii(text), Ascii(restored));

  // A table whose first row is empty only doubles the escape character.
  const std::pair<S, S> none[] = {{S(), S()}};
  S doubled = text;
  doubled.escape_by_table('~', none, true);
  EXPECT_EQ("a~~b\n", Ascii(doubled));
}

TYPED_TEST(EscapeEachClass, TableEscapingFormsDifferWhereRowsInteract) {
  using S = TypeParam;
  // Row by row, the second row sees the code the first inserted; in one pass,
  // the first row to match at a position wins and codes are not looked at.
  const std::pair<S, S> table[] = {
      {Text<S>("a"), Text<S>("b")}, {Text<S>("b"), Text<S>("c")}, {S(), S()}};
  S s = Text<S>("ab");
  s.escape_by_table('\\', table, false);
  EXPECT_EQ("\\\\c\\c", Ascii(s));
  S out;
  Text<S>("ab").escape_by_table_append_to(out, '\\', table, false);
  EXPECT_EQ("\\b\\c", Ascii(out));
}

TYPED_TEST(EscapeEachClass, TableRestoring) {
  using S = TypeParam;
  const std::pair<S, S> table[] = {{Text<S>("\t"), Text<S>("t")},
                                   {Text<S>("TAB"), Text<S>("tab")},  // never reached: "t" wins
                                   {S(), Text<S>("x")},               // deletes \x
                                   {S(), S()}};
  struct Case {
    const char* text;
    bool drop_unmatched, keep_doubled;
    const char* expect;
  };
  const Case cases[] = {
      {"a\\tb", false, true, "a\tb"}, {"\\\\t", false, true, "\\\\t"},
      {"\\\\t", false, false, "\\t"}, {"\\q", false, true, "\\q"},
      {"\\q", true, true, "q"},       {"end\\", false, true, "end\\"},
      {"end\\", true, true, "end"},   {"\\tab", false, true, "\tab"},
      {"a\\xb", false, true, "ab"},   {"\\x\\t", false, true, "\t"},
  };
  for (const Case& c : cases) {
    S s = Text<S>(c.text);
    s.restore_by_table('\\', table, c.drop_unmatched, c.keep_doubled);
    EXPECT_EQ(c.expect, Ascii(s)) << c.text;
  }
  // A row with an empty code matches every escape character that reaches it.
  const std::pair<S, S> any[] = {{Text<S>("!"), S()}, {S(), S()}};
  S s = Text<S>("a\\b\\");
  s.restore_by_table('\\', any, false, true);
  EXPECT_EQ("a!b\\", Ascii(s));
}

// Answers every offered text with "xy", consuming one element.
template <class S>
class CAnswerCmd : public IStrMatchCmd<S> {
 public:
  int Match(const S&, S& replacement) override {
    replacement = xy_;
    return 1;
  }
  size_t GetMatchLength() override { return 1; }

 private:
  const S xy_ = Text<S>("xy");
};

// n copies of unit.
std::string Repeat(const std::string& unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Runs rewrite on 1 MiB made of unit and expects the text made of result.
// The in-place forms used to splice each edit into the string, moving the
// rest of it every time: time in the square of the text's length.
template <class S, class Rewrite>
void RewriteAMegabyte(const std::string& unit, const std::string& result, Rewrite rewrite) {
  const size_t n = (1u << 20) / unit.size();
  S s = Text<S>(Repeat(unit, n).c_str());
  const S expect = Text<S>(Repeat(result, n).c_str());
  const kelu_test::CpuStopwatch watch;
  rewrite(s);
  const double secs = watch.Seconds();
  EXPECT_TRUE(s == expect) << unit;
  // Tens of milliseconds in an optimised build; the bound leaves room for
  // loaded machines and the sanitizers.
  EXPECT_LT(secs, 2.0 * kelu_test::kSlowdown) << unit;
}

TYPED_TEST(EscapeEachClass, InPlaceFormsRewriteAMegabyteInLinearTime) {
  using S = TypeParam;
  CAnswerCmd<S> cmd;
  RewriteAMegabyte<S>("%a%%", "xy%", [&cmd](S& s) { s.substitute_escapes('%', cmd, true, false); });
  RewriteAMegabyte<S>("${X}$$", "xy$", [&cmd](S& s) {
    s.substitute_enclosed(Text<S>("${"), Text<S>("}"), cmd, false);
  });
  const std::pair<S, S> table[] = {{Text<S>("\t"), Text<S>("t")}, {S(), S()}};
  RewriteAMegabyte<S>("\\t\\q", "\tq", [&table](S& s) { s.restore_by_table('\\', table, true, true); });
  RewriteAMegabyte<S>("\t~", "~t~~", [&table](S& s) { s.escape_by_table('~', table, true); });
}

TYPED_TEST(EscapeEachClass, InPlaceFormsTakeAllOrNothing) {
  using S = TypeParam;
  // Answers the first offer, then throws at the second.
  class CThrowingCmd : public IStrMatchCmd<S> {
   public:
    int Match(const S&, S& replacement) override {
      if (++calls_ > 1) throw 7;
      replacement = Text<S>("#");
      return 1;
    }

   private:
    int calls_ = 0;
  };
  S escapes = Text<S>("a%Xb%Yc");
  const S escapes_copy = escapes;
  CThrowingCmd first;
  EXPECT_THROW(escapes.substitute_escapes('%', first, false, false), int);
  EXPECT_EQ("a%Xb%Yc", Ascii(escapes));
  EXPECT_EQ(escapes_copy.data(), escapes.data()) << "still shared";
  S markers = Text<S>("${X}${Y}");
  CThrowingCmd second;
  EXPECT_THROW(markers.substitute_enclosed(Text<S>("${"), Text<S>("}"), second, true), int);
  EXPECT_EQ("${X}${Y}", Ascii(markers));

  // Nothing to change: nothing written, the storage stays shared.
  const std::pair<S, S> table[] = {{Text<S>("\t"), Text<S>("t")}, {S(), S()}};
  S plain = Text<S>("a\\\\t$${X}");
  const S plain_copy = plain;
  plain.restore_by_table('\\', table, false, true);
  CAnswerCmd<S> answer;
  plain.substitute_enclosed(Text<S>("${"), Text<S>("}"), answer, true);
  EXPECT_EQ(plain_copy.data(), plain.data());
}

TEST(Escape, RestoringWithTheStaticTables) {
  // The setting of the regular-expression operations: backslash, keep doubled,
  // keep unmatched.
  stringEx pattern("\\d\\s\\<\\\\d\\f\\n");
  pattern.restore_by_table('\\', stringEx::REGEX_SHORTHANDS, false, true);
  EXPECT_EQ("[[:digit:]][[:space:]][^[:alpha:]_]\\\\d\\f\n", kelu_test::Str(pattern));
  wstringEx wide(L"\\t\\q\\");
  wide.restore_by_table(L'\\', wstringEx::C_ESCAPES, false, true);
  EXPECT_EQ(L"\t\\q\\", kelu_test::WStr(wide));
  wstringEx dropped(L"\\t\\q\\");
  dropped.restore_by_table(L'\\', wstringEx::C_ESCAPES, true, true);
  EXPECT_EQ(L"\tq", kelu_test::WStr(dropped));
}

TEST(Escape, WideEscapeCharacterComparesWholeUnits) {
  class CCountCmd : public IStrMatchCmd<wstringEx> {
   public:
    int Match(const wstringEx&, wstringEx& replacement) override {
      replacement = L"!";
      return 1;
    }
  } cmd;
  wstringEx out;
  wstringEx(L"\x125a%b").substitute_escapes_append_to(out, L'\x25', cmd, false, false);
  EXPECT_EQ(L"\x125a!b", kelu_test::WStr(out));
}

}  // namespace
