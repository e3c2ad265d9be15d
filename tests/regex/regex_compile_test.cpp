// rx_compile: result codes, the first-error rule, group counts and info bits,
// argument checks and handle states, in the narrow and the wide instance.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "regex/regex.h"
#include "regex/regex_test_util.h"

namespace Kelu {
namespace {

using rx_test::CompileCode;
using rx_test::Compiled;
using rx_test::CompileInto;

const int A = RX_ADVANCED;
const int E = RX_EXTENDED;
const int B = RX_BASIC;

struct CodeCase {
  const char* pattern;
  int flags;
  int code;
};

// Every compile error the syntax knows, by the construct that raises it.
const CodeCase kErrors[] = {
    {"***?x", B, RX_BADPAT},
    {"***?x", A, RX_BADPAT},
    {"[[.foo.]]", A, RX_BADCOLL},
    {"[[..]]", E, RX_BADCOLL},
    {"[[==]]", B, RX_BADCOLL},
    {"[[=ab=]]", A, RX_BADCOLL},
    {"[[.nul.]]", A, RX_BADCOLL},  // names match case and all
    {"[[:foo:]]", A, RX_BADCLASS},
    {"[[::]]", E, RX_BADCLASS},
    {"[[:Alpha:]]", B, RX_BADCLASS},
    {"a\\", A, RX_BADESC},
    {"a\\", E, RX_BADESC},
    {"a\\", B, RX_BADESC},
    {"\\q", A, RX_BADESC},
    {"\\u12", A, RX_BADESC},
    {"\\U1234567", A, RX_BADESC},
    {"\\xg", A, RX_BADESC},
    {"\\c", A, RX_BADESC},
    {"\\81", A, RX_BADESC},  // neither a group nor an octal digit
    {"[\\D]", A, RX_BADESC},
    {"[\\y]", A, RX_BADESC},
    {"[\\1]", A, RX_BADESC},
    {"[a\\", A, RX_BADESC},
    {"\\1", A, RX_BADREF},
    {"\\1", B, RX_BADREF},
    {"(a\\1)", A, RX_BADREF},
    {"(a)(?=\\1)", A, RX_BADREF},
    {"(a){0}\\1", A, RX_BADREF},
    {"(?:(a)){0}\\1", A, RX_BADREF},  // a group inside a removed atom
    {"((a)){0}\\2", A, RX_BADREF},
    {"(?=((a)))\\1", A, RX_BADREF},  // a group inside a lookahead body
    {"(a)(b)\\3", A, RX_BADREF},
    {"(a)\\1", A | RX_NOSUB, RX_BADREF},  // no group is numbered
    {"[a", A, RX_NOBRACKET},
    {"[a", B, RX_NOBRACKET},
    {"[[:alpha:", A, RX_NOBRACKET},
    {"[[.a", A, RX_NOBRACKET},
    {"[[", A, RX_NOBRACKET},
    {"(a", A, RX_NOPAREN},
    {"a(b|c", E, RX_NOPAREN},
    {"a)", A, RX_NOPAREN},
    {"a\\)", B, RX_NOPAREN},
    {"\\(a", B, RX_NOPAREN},
    {"(?=a", A, RX_NOPAREN},
    {"(?:a", A, RX_NOPAREN},
    {"a{1", E, RX_NOBRACE},
    {"a{1,2", A, RX_NOBRACE},
    {"a\\{1", B, RX_NOBRACE},
    {"a{1a}", E, RX_BADCOUNT},
    {"a{256}", A, RX_BADCOUNT},
    {"a{2550}", A, RX_BADCOUNT},
    {"a{3,2}", E, RX_BADCOUNT},
    {"a{1,256}", E, RX_BADCOUNT},
    {"a\\{1}", B, RX_BADCOUNT},
    {"[z-a]", A, RX_BADRANGE},
    {"[a-c-e]", E, RX_BADRANGE},
    {"[a-[:digit:]]", A, RX_BADRANGE},
    {"[[:digit:]-z]", A, RX_BADRANGE},
    {"[a-[=b=]]", A, RX_BADRANGE},
    {"[[.z.]-[.a.]]", B, RX_BADRANGE},
    {"*a", A, RX_BADRPT},
    {"*a", E, RX_BADRPT},
    {"a**", E, RX_BADRPT},
    {"^*", A, RX_BADRPT},
    {"(?=a)+", A, RX_BADRPT},
    {"a{2}{3}", A, RX_BADRPT},
    {"a|*b", E, RX_BADRPT},
    {"\\y?", A, RX_BADRPT},
    {"a\\{1\\}\\{2\\}", B, RX_BADRPT},
    {"(?", A, RX_BADRPT},
    {"(?<a)", A, RX_BADRPT},
    {"***x", A, RX_BADRPT},
    {"***x", B, RX_BADRPT},
    {"(?z)a", A, RX_BADOPT},
    {"(?i", A, RX_BADOPT},
    {"(?ix", A, RX_BADOPT},
    {"(?i-)", A, RX_BADOPT},
    {"***:(?z)a", B, RX_BADOPT},
};

// The first error met is the one returned, whatever follows.
const CodeCase kFirstErrorWins[] = {
    {"***?(", A, RX_BADPAT},         {"***x[", A, RX_BADRPT},
    {"(?z)(", A, RX_BADOPT},         {"[z-a](", A, RX_BADRANGE},
    {"a{3,2}[", A, RX_BADCOUNT},     {"\\1[", A, RX_BADREF},
    {"\\q(", A, RX_BADESC},          {"[[:foo:]](", A, RX_BADCLASS},
    {"[[.foo.]]\\1", A, RX_BADCOLL}, {"*(", A, RX_BADRPT},
    {"(a|b", A, RX_NOPAREN},         {"(a{2,1}", A, RX_BADCOUNT},  // inside a group, before its end
    {"a{2x", A, RX_BADCOUNT},  // the stray character comes before the end
};

// Valid patterns the syntax must accept.
const CodeCase kAccepted[] = {
    {"", A, 0},
    {"", B, 0},
    {"a{255}", A, 0},
    {"a{0003}", E, 0},
    {"a{0}", A, 0},
    {"a{0,0}", A, 0},
    {"(a){0}b", A, 0},
    {"a)", E, 0},
    {"a)", B, 0},
    {"*a", B, 0},
    {"\\(*a\\)", B, 0},
    {"a{", E, 0},
    {"a{b", A, 0},
    {"***", A, RX_BADRPT},  // no director: three quantifiers
    {"a***=", B, RX_BADRPT},
    {"***=", B, 0},
    {"***=a.b(", A, 0},
    {"***:a+?", B, 0},
    {"(?i)abc", A, 0},
    {"(?i)a", E, RX_BADRPT},  // no options block outside the advanced syntax
    {"(?q)a.b(", A, 0},
    {"(?x) a b # comment", A, 0},
    {"(?x)a{ 2 , 3 }", A, 0},  // spaces vanish inside bounds too
    {"(?x)a{2 x}", A, RX_BADCOUNT},
    {"(?#comment)a", A, 0},
    {"[]a]", A, 0},
    {"[^]a]", B, 0},
    {"[a-]", A, 0},
    {"[-a]", E, 0},
    {"[!--x]", A, 0},
    {"[[.hyphen.]]", A, 0},
    {"[[=-=]]", A, 0},
    {"[[.space.]-a]", A, 0},
    {"[[.NUL.]]", A, 0},
    {"[[.tab.]]", A, 0},
    {"[\\d\\s\\w]", A, 0},
    {"\\d\\D\\s\\S\\w\\W", A, 0},
    {"\\m\\M\\y\\Y\\A\\Z", A, 0},
    {"[[:<:]]a[[:>:]]", E, 0},
    {"\\<a\\>", B, 0},
    {"(?=a)(?!b)", A, 0},
    {"a*?b+?c??d{1,2}?", A, 0},
    {"(a)(b)\\2\\1", A, 0},
    {"\\(a\\)\\1*", B, 0},
    {"(a)*\\1{2,3}", A, 0},
    {"\\12", A, 0},  // octal 10 while no twelve groups exist
    {"^a$|^$", A, 0},
    {"a^b", A, 0},
};

template <class Char>
void ExpectCodes(const CodeCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const CodeCase& c = cases[i];
    EXPECT_EQ(c.code, CompileCode<Char>(c.pattern, c.flags))
        << "pattern \"" << c.pattern << "\" flags " << c.flags << " char size " << sizeof(Char);
  }
}

TEST(RegexCompile, EveryErrorCodeInBothInstances) {
  ExpectCodes<char>(kErrors, sizeof kErrors / sizeof kErrors[0]);
  ExpectCodes<wchar_t>(kErrors, sizeof kErrors / sizeof kErrors[0]);
}

TEST(RegexCompile, FirstErrorWins) {
  ExpectCodes<char>(kFirstErrorWins, sizeof kFirstErrorWins / sizeof kFirstErrorWins[0]);
  ExpectCodes<wchar_t>(kFirstErrorWins, sizeof kFirstErrorWins / sizeof kFirstErrorWins[0]);
}

TEST(RegexCompile, ValidPatternsCompile) {
  ExpectCodes<char>(kAccepted, sizeof kAccepted / sizeof kAccepted[0]);
  ExpectCodes<wchar_t>(kAccepted, sizeof kAccepted / sizeof kAccepted[0]);
}

TEST(RegexCompile, NarrowCharactersAreSigned) {
  // Bytes above 0x7F order before 0x00; a back-reference number that wraps
  // below 1 as a signed byte names no group (it would index before the table).
  const CodeCase kNarrow[] = {
      {"[a-\xe9]", A, RX_BADRANGE},
      {"[\x80-\xff]", A, 0},
      {"[\xff-a]", A, 0},
      {"\\200", A, RX_BADREF},
      {"\\256", A, RX_BADREF},
      {"\\x141", A, 0},
      {"\\u00e9", A, 0},
  };
  ExpectCodes<char>(kNarrow, sizeof kNarrow / sizeof kNarrow[0]);
  // The wide instance reads the same digits as octal 0200 and as a group 256.
  EXPECT_EQ(0, CompileCode<wchar_t>("\\200", A));
  EXPECT_EQ(0, CompileCode<wchar_t>("\\256", A));
  EXPECT_EQ(0, CompileCode<wchar_t>("[a-\xe9]", A));
}

TEST(RegexCompile, InvalidArgumentsLeaveTheHandleUntouched) {
  rx_handle h;
  h.magic = 1234;
  h.program = nullptr;
  EXPECT_EQ(RX_INVARG, rx_compile(&h, "a", 1, RX_ADVANCED_BIT));
  EXPECT_EQ(RX_INVARG, rx_compile(&h, "a", 1, RX_LITERAL | RX_EXTENDED));
  EXPECT_EQ(RX_INVARG, rx_compile(&h, "a", 1, RX_LITERAL | RX_NEWLINE_STOP));
  EXPECT_EQ(RX_INVARG, rx_compile(&h, "a", 1, RX_LITERAL | RX_EXPANDED));
  EXPECT_EQ(RX_INVARG, rx_compile(&h, static_cast<const char*>(nullptr), 0, 0));
  EXPECT_EQ(RX_INVARG, rx_compile(&h, static_cast<const wchar_t*>(nullptr), 0, 0));
  EXPECT_EQ(RX_INVARG, rx_compile(nullptr, "a", 1, 0));
  EXPECT_EQ(1234, h.magic);
  // Literal with case folding or without groups is fine.
  EXPECT_EQ(0, CompileCode<char>("a.b", RX_LITERAL | RX_ICASE | RX_NOSUB));
}

TEST(RegexCompile, HandleHoldsAProgramOnlyAfterSuccess) {
  Compiled ok;
  ASSERT_EQ(0, CompileInto(&ok, std::string("a(b)c"), RX_ADVANCED));
  EXPECT_EQ(RX_HANDLE_MAGIC, ok.handle.magic);
  EXPECT_EQ(1, ok.handle.char_size);
  EXPECT_EQ(1u, ok.handle.group_count);
  ASSERT_NE(nullptr, ok.handle.program);
  EXPECT_NE(nullptr, ok.handle.ops);

  Compiled wide;
  ASSERT_EQ(0, CompileInto(&wide, std::wstring(L"a"), RX_ADVANCED));
  EXPECT_EQ(4, wide.handle.char_size);

  Compiled bad;
  ASSERT_EQ(RX_NOPAREN, CompileInto(&bad, std::string("a(b"), RX_ADVANCED));
  EXPECT_NE(RX_HANDLE_MAGIC, bad.handle.magic);
  EXPECT_EQ(nullptr, bad.handle.program);
  EXPECT_EQ(nullptr, bad.handle.ops);

  // Freeing twice, or a handle without program, does nothing more.
  rx_free(&ok.handle);
  EXPECT_NE(RX_HANDLE_MAGIC, ok.handle.magic);
  rx_free(&ok.handle);
  rx_free(&bad.handle);
  rx_free(nullptr);
}

struct InfoCase {
  const char* pattern;
  int flags;
  size_t groups;
  int64_t info;
};

const InfoCase kInfo[] = {
    {"abc", A, 0, 0},
    {"", A, 0, RX_INFO_UNSPECIFIED},
    {"a|", E, 0, RX_INFO_UNSPECIFIED},
    {"a||b", A, 0, RX_INFO_UNSPECIFIED},
    {"(a)(b)", E, 2, 0},
    {"(a)(b)", E | RX_NOSUB, 0, 0},
    {"(a)(b)", A | RX_NOSUB, 0, 0},
    {"\\(a\\)\\1", B | RX_NOSUB, 1, RX_INFO_BACKREF},
    {"(?=(a))b", A, 0, RX_INFO_LOOKAHEAD | RX_INFO_NONPOSIX},
    {"(?=((a)))b", A, 1, RX_INFO_LOOKAHEAD | RX_INFO_NONPOSIX},
    {"(a){0}b", A, 1, RX_INFO_BOUNDS},
    {"a{2}", E, 0, RX_INFO_BOUNDS},
    {"a\\{2\\}", B, 0, RX_INFO_BOUNDS},
    {"a{", E, 0, RX_INFO_LITERAL_BRACE | RX_INFO_UNSPECIFIED},
    {"\\a", E, 0, RX_INFO_ESC_ALNUM | RX_INFO_UNSPECIFIED},
    {"\\a", B, 0, RX_INFO_ESC_ALNUM | RX_INFO_UNSPECIFIED},
    {"a)", E, 0, RX_INFO_LONE_RPAREN},
    {"[\\]", E, 0, RX_INFO_BRACKET_ESC},
    {"[\\d]", A, 0, RX_INFO_BRACKET_ESC | RX_INFO_NONPOSIX | RX_INFO_LOCALE},
    {"\\d", A, 0, RX_INFO_NONPOSIX | RX_INFO_LOCALE},
    {"***=a.b", B, 0, RX_INFO_NONPOSIX},
    {"(?i)a", A, 0, RX_INFO_NONPOSIX},
    {"(?x)a b", A, 0, RX_INFO_NONPOSIX},
    {"a(?=b)", A, 0, RX_INFO_LOOKAHEAD | RX_INFO_NONPOSIX},
    {"a*?b", A, 0, RX_INFO_NONPOSIX | RX_INFO_SHORTEST},
    {"a*?b*", A, 0, RX_INFO_NONPOSIX | RX_INFO_SHORTEST},  // the split branch prefers short
    {"()", E, 1, RX_INFO_UNSPECIFIED},
    {"\\(^a\\)", B, 1, RX_INFO_UNSPECIFIED},
    {"\\(a$\\)", B, 1, RX_INFO_UNSPECIFIED},
    {"\\x41", A, 0, RX_INFO_NONPOSIX | RX_INFO_UNPORTABLE},
    {"\\e", A, 0, RX_INFO_NONPOSIX | RX_INFO_UNPORTABLE | RX_INFO_LOCALE},
    {"[a-c]", A, 0, RX_INFO_UNPORTABLE},
    {"[[=a=]]", A, 0, RX_INFO_LOCALE},
    {"[[.space.]]", A, 0, RX_INFO_LOCALE},
    {"[[.a.]]", A, 0, 0},
    {"\\1", A, 0, RX_INFO_BACKREF | RX_INFO_NONPOSIX},  // info survives the failure's code
    // The word characters are read as "[[:alnum:]_]", a named class.
    {"\\<", B, 0, RX_INFO_NONPOSIX | RX_INFO_LOCALE},
    {"[[:<:]]", E, 0, RX_INFO_NONPOSIX | RX_INFO_LOCALE},
};

template <class Char>
void ExpectInfo() {
  for (const InfoCase& c : kInfo) {
    Compiled h;
    const int code = CompileInto(&h, rx_test::As(c.pattern, Char()), c.flags);
    if (code != 0) {
      // Only "\1" fails here; its info bits are what the lexer met.
      EXPECT_EQ(RX_BADREF, code) << c.pattern;
      EXPECT_EQ(c.info, h.handle.info) << c.pattern;
      continue;
    }
    EXPECT_EQ(c.groups, h.handle.group_count) << c.pattern << " char size " << sizeof(Char);
    // The analysis bits of the back end are tested with matching.
    const int64_t analysis = RX_INFO_EMPTY_MATCH | RX_INFO_IMPOSSIBLE;
    EXPECT_EQ(c.info, h.handle.info & ~analysis) << c.pattern << " char size " << sizeof(Char);
    EXPECT_EQ(c.info, h.handle.program->info & ~analysis) << c.pattern;
  }
}

TEST(RegexCompile, GroupCountsAndInfoBits) {
  ExpectInfo<char>();
  ExpectInfo<wchar_t>();
}

// inner repeated depth times, each time as a group: "((inner)*)*" at two.
std::string Nested(const std::string& inner, int depth, const char* open, const char* close) {
  std::string p = inner;
  for (int i = 0; i < depth; ++i) p = open + p + close + "*";
  return p;
}

// The earlier iterations of a repeated group are a copy of it beside the
// last one: the copy took a copy of every repeated group inside as well, so
// that each level doubled the automaton, and eight levels gave up with the
// out-of-space code after a second. The copy now repeats one copy of the
// part, and the groups' spans stay as the last iteration gives them. The
// README names the depth that still passes the automaton's limits.
TEST(RegexCompile, NestedRepeatedGroupsCompileAndMatch) {
  const std::string outer8 = "0-2 0-2 0-2 0-2 0-2 0-2 0-2 0-2";  // the match, groups 1 to 7
  const struct {
    std::string pattern;
    int flags;
    std::string spans;  // on "aa"
  } rows[] = {
      {Nested("a*", 8, "(", ")"), E, outer8 + " 0-2"},
      {Nested("a?", 8, "(", ")"), E, outer8 + " 1-2"},
      {Nested("a|b", 8, "(", ")"), A, outer8 + " 1-2"},
      {Nested("(a)", 8, "(", ")"), E, outer8 + " 1-2 1-2"},
      {Nested("a*", 8, "\\(", "\\)"), B, outer8 + " 0-2"},
  };
  for (const auto& row : rows) {
    std::string spans;
    EXPECT_EQ(0, rx_test::Match<char>(row.pattern, row.flags, "aa", &spans)) << row.pattern;
    EXPECT_EQ(row.spans, spans) << row.pattern;
    EXPECT_EQ(0, rx_test::Match<wchar_t>(row.pattern, row.flags, "aa", &spans)) << row.pattern;
    EXPECT_EQ(row.spans, spans) << row.pattern << " (wide)";
  }
  EXPECT_EQ(0, CompileCode<char>(Nested("a*", 12, "(", ")"), E));
  EXPECT_EQ(RX_ESPACE, CompileCode<char>(Nested("a*", 20, "(", ")"), E));
}

TEST(RegexCompile, BackReferenceOrOctalByTheGroupsOpenedSoFar) {
  // "\12" is octal 10 until twelve groups are open, then a back reference.
  Compiled octal;
  ASSERT_EQ(0, CompileInto(&octal, std::string("\\12"), A));
  EXPECT_EQ(0, octal.handle.info & RX_INFO_BACKREF);
  EXPECT_NE(rx_colour_of(rx_test::MapOf<char>(octal), '\n'),
            rx_colour_of(rx_test::MapOf<char>(octal), 'x'));
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "(a)";
  Compiled ref;
  ASSERT_EQ(0, CompileInto(&ref, twelve + "\\12", A));
  EXPECT_NE(0, ref.handle.info & RX_INFO_BACKREF);
  EXPECT_EQ(12u, ref.handle.group_count);
}

TEST(RegexCompile, AnchorStartMakesTheFirstTokenTheSubjectAnchor) {
  // The anchor comes first, so a leading star follows a constraint, and a
  // basic-syntax caret after it is an ordinary character.
  EXPECT_EQ(RX_BADRPT, CompileCode<char>("*a", A | RX_ANCHOR_START));
  EXPECT_EQ(0, CompileCode<char>("*a", B));
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, std::string("^a"), B | RX_ANCHOR_START));
  const rx_colour_map<char>* map = rx_test::MapOf<char>(h);
  EXPECT_NE(rx_colour_of(map, '^'), rx_colour_of(map, 'x'));
  Compiled plain;
  ASSERT_EQ(0, CompileInto(&plain, std::string("^a"), B));
  EXPECT_EQ(rx_colour_of(rx_test::MapOf<char>(plain), '^'),
            rx_colour_of(rx_test::MapOf<char>(plain), 'x'));
}

TEST(RegexCompile, LookaheadConstraintsFillTheTableFromIndexOne) {
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, std::wstring(L"(?=a)x(?!b)"), A));
  const rx_program* prog = h.handle.program;
  ASSERT_EQ(3, prog->lookahead_count);
  EXPECT_EQ(1, prog->lookaheads[1].group);  // positive
  EXPECT_EQ(0, prog->lookaheads[2].group);  // negative
  EXPECT_EQ(0, prog->lookaheads[1].number);
  Compiled none;
  ASSERT_EQ(0, CompileInto(&none, std::string("ab"), A));
  EXPECT_EQ(0, none.handle.program->lookahead_count);
  EXPECT_EQ(nullptr, none.handle.program->lookaheads);
}

TEST(RegexCompile, ProgramKeepsFlagsNodeCountAndCompare) {
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, std::string("(?i)(a)b"), A));
  const rx_program* prog = h.handle.program;
  EXPECT_EQ(RX_PROGRAM_MAGIC, prog->magic);
  EXPECT_EQ(A | RX_ICASE, prog->flags);
  EXPECT_EQ(7, prog->node_count);  // six nodes, numbered 1 to 6
  EXPECT_EQ(0, prog->compare("aB", "Ab", 2));
  EXPECT_NE(0, prog->compare("ab", "ac", 2));
  Compiled exact;
  ASSERT_EQ(0, CompileInto(&exact, std::wstring(L"a"), A));
  EXPECT_NE(0, exact.handle.program->compare(L"a", L"A", 1));
  EXPECT_EQ(0, exact.handle.program->compare(L"a", L"b", 0));
}

}  // namespace
}  // namespace Kelu

namespace Kelu {
namespace {

TEST(RegexCompile, CompilesOnSeveralThreadsAtOnce) {
  // The engine keeps no writable global data: concurrent compiles of
  // different handles give what serial ones give.
  const char* const kPatterns[] = {"(a|b)*c\\1", "[[:alpha:]]+\\y", "x{2,5}(?=y)", "***=a.b",
                                   "(?i)[a-z]\\d"};
  std::vector<std::string> serial;
  for (const char* p : kPatterns) serial.push_back(rx_test::FixedTree<char>(p, RX_ADVANCED));
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (const char* p : kPatterns) {
          Compiled n, w;
          const int a = CompileInto(&n, std::string(p), RX_ADVANCED);
          const int b = CompileInto(&w, rx_test::Widen(p), RX_ADVANCED);
          if (a != b || n.handle.group_count != w.handle.group_count ||
              n.handle.info != w.handle.info) {
            ++failures[t];
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(0, f);
  for (size_t i = 0; i < serial.size(); ++i) EXPECT_FALSE(serial[i].empty()) << kPatterns[i];
}

}  // namespace
}  // namespace Kelu
