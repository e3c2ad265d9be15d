// The colour map a compile leaves in the program: which characters share a
// colour (bracket forms, classes, case, directors and options), the map's
// invariants, and the wide map's sharing of blocks.
#include <gtest/gtest.h>
#include <locale.h>

#include <random>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "regex/regex.h"
#include "regex/regex_test_util.h"

namespace Kelu {
namespace {

using rx_test::Compiled;
using rx_test::CompileInto;
using rx_test::MapOf;

// Characters grouped by colour: "abc|x" expects a, b, c to share a colour
// and x to have another; characters of different groups never share one.
struct SplitCase {
  const char* pattern;
  int flags;
  std::vector<std::string> groups;
};

const std::vector<SplitCase>& SplitCases() {
  static const std::vector<SplitCase> kCases = {
      {"[]a]", RX_ADVANCED, {"]a", "b^"}},
      {"[^]a]", RX_EXTENDED, {"]a", "b^"}},
      {"[a-]", RX_ADVANCED, {"a-", "b"}},
      {"[-a]", RX_BASIC, {"a-", "b"}},
      {"[!--x]", RX_ADVANCED, {"!\"#$%&'()*+,-x", " ./w"}},
      {"[a-c]x", RX_ADVANCED, {"abc", "x", "dA"}},
      {"[[.hyphen.]]", RX_ADVANCED, {"-", "h"}},
      {"[[=-=]]", RX_ADVANCED, {"-", "="}},
      {"[[.space.]-a]", RX_ADVANCED, {" !AZ_a", "b\x1f"}},
      {"[[=a=]]", RX_ADVANCED, {"a", "b="}},
      {"[[.NUL.]]", RX_ADVANCED, {std::string(1, '\0'), "N"}},
      {"[[.tab.]]", RX_ADVANCED, {"\t", "t"}},
      {"[[=x=]]", RX_ADVANCED | RX_TEST_EQUIV, {"xy", "zX"}},
      {"[[=x=]]", RX_ADVANCED | RX_TEST_EQUIV | RX_ICASE, {"xyXY", "z"}},
      {"[[=x=]]", RX_ADVANCED, {"x", "y"}},
      {"[[:digit:]]", RX_ADVANCED, {"0123456789", "a/:"}},
      {"[[:blank:]]", RX_ADVANCED, {" \t", "\n"}},
      {"[[:xdigit:]]", RX_ADVANCED, {"09afAF", "gG"}},
      {"\\d", RX_ADVANCED, {"0123456789", "a"}},
      {"[\\w]", RX_ADVANCED, {"aZ09_", "-"}},
      {"\\s", RX_ADVANCED, {" \t\n\r\v\f", "a"}},
      // Case folding: the variants join the character; bracket ranges too.
      {"a", RX_ADVANCED | RX_ICASE, {"aA", "b"}},
      {"[a-c]", RX_ADVANCED | RX_ICASE, {"abcABC", "dD"}},
      {"[^a]", RX_ADVANCED | RX_ICASE, {"aA", "bB"}},
      {"[[:lower:]]", RX_ADVANCED | RX_ICASE, {"azAZ", "09"}},
      {"(?i)a", RX_ADVANCED, {"aA", "b"}},
      // Literal forms split the metacharacters; other syntaxes do not.
      {"***=a.b", RX_ADVANCED, {"a", ".", "b", "x"}},
      {"(?q)a.b", RX_ADVANCED, {"a", ".", "b", "x"}},
      {"a.b", RX_ADVANCED, {"a", "b", ".x"}},
      {"***:a+", RX_BASIC, {"a", "+x"}},
      {"a+", RX_BASIC, {"a", "+", "x"}},
      // Expanded syntax: spaces and comments vanish outside brackets.
      {"(?x)a b # c\n", RX_ADVANCED, {"a", "b", " c#x"}},
      {"(?x)[ ]", RX_ADVANCED, {" ", "x"}},
      // Escapes.
      {"\\u0041\\t\\e\\cA\\101\\0", RX_ADVANCED, {"A", "\t", "\x1b", "\x01", "B"}},
      // Under RX_NEWLINE the newline has a colour of its own.
      {"a", RX_ADVANCED | RX_NEWLINE, {"a", "\n", "b"}},
  };
  return kCases;
}

template <class Char>
void ExpectSplits() {
  for (const SplitCase& c : SplitCases()) {
    Compiled h;
    ASSERT_EQ(0, CompileInto(&h, rx_test::As(c.pattern, Char()), c.flags)) << c.pattern;
    const rx_colour_map<Char>* map = MapOf<Char>(h);
    std::vector<rx_colour> seen;
    for (const std::string& group : c.groups) {
      const rx_colour co =
          rx_colour_of(map, static_cast<Char>(static_cast<unsigned char>(group[0])));
      for (unsigned char ch : group) {
        EXPECT_EQ(co, rx_colour_of(map, static_cast<Char>(ch)))
            << c.pattern << ": '" << ch << "' char size " << sizeof(Char);
      }
      for (rx_colour other : seen) EXPECT_NE(other, co) << c.pattern << " group " << group;
      seen.push_back(co);
    }
  }
}

TEST(RegexColour, CharactersThatAtomsTellApartGetColoursOfTheirOwn) {
  ExpectSplits<char>();
  ExpectSplits<wchar_t>();
}

// Every character the map tells apart, one of each: the 256 bytes; the wide
// code points and the first unit of each run of units outside them (whose
// runs count one member each).
std::vector<char> Members(const rx_colour_map<char>*) {
  std::vector<char> all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  return all;
}
std::vector<wchar_t> Members(const rx_colour_map<wchar_t>* map) {
  std::vector<wchar_t> all;
  for (uint32_t c = 0; c <= RX_WIDE_LAST; ++c) all.push_back(static_cast<wchar_t>(c));
  for (uint32_t i = 0; i < map->beyond_count; ++i) {
    all.push_back(static_cast<wchar_t>(map->beyond[i].first));
  }
  return all;
}

// Member counts of the colours in use, from the lookup itself.
template <class Char>
void ExpectCountsAgree(const rx_colour_map<Char>* map) {
  const std::vector<Char> members = Members(map);
  const int64_t size = static_cast<int64_t>(members.size());
  std::vector<int64_t> counted(map->highest + 1, 0);
  for (Char c : members) ++counted[rx_colour_of(map, c)];
  int64_t total = 0;
  for (size_t co = 0; co <= map->highest; ++co) {
    const rx_colour_desc& d = map->descs[co];
    if (d.flags & (RX_CD_FREE | RX_CD_PSEUDO)) {
      EXPECT_EQ(0, counted[co]) << "colour " << co;
      continue;
    }
    EXPECT_EQ(static_cast<int64_t>(d.members), counted[co]) << "colour " << co;
    EXPECT_EQ(RX_NO_COLOUR, d.sub) << "colour " << co << " left open";
    total += d.members;
  }
  EXPECT_EQ(size, total);
}

// Random patterns of literals and ranges over a small alphabet: every atom's
// set of characters must be a union of colours (no two characters that some
// atom tells apart share a colour), and the member counts must add up.
template <class Char>
void RandomPartitions() {
  std::mt19937 random(20261212);
  const std::string alphabet = "abcdefghij";
  for (int round = 0; round < 300; ++round) {
    std::string pattern;
    std::vector<std::set<char>> atoms;
    const int natoms = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < natoms; ++i) {
      std::set<char> members;
      if (random() % 2) {
        const char ch = alphabet[random() % alphabet.size()];
        pattern += ch;
        members.insert(ch);
      } else {
        pattern += '[';
        const int terms = 1 + static_cast<int>(random() % 3);
        for (int t = 0; t < terms; ++t) {
          char lo = alphabet[random() % alphabet.size()];
          char hi = alphabet[random() % alphabet.size()];
          if (hi < lo) std::swap(lo, hi);
          pattern += lo;
          pattern += '-';
          pattern += hi;
          for (char ch = lo; ch <= hi; ++ch) members.insert(ch);
        }
        pattern += ']';
      }
      atoms.push_back(members);
    }
    Compiled h;
    ASSERT_EQ(0, CompileInto(&h, rx_test::As(pattern, Char()), RX_ADVANCED)) << pattern;
    const rx_colour_map<Char>* map = MapOf<Char>(h);
    for (char x : alphabet + "z") {
      for (char y : alphabet + "z") {
        if (rx_colour_of(map, static_cast<Char>(x)) != rx_colour_of(map, static_cast<Char>(y))) {
          continue;
        }
        for (const std::set<char>& atom : atoms) {
          EXPECT_EQ(atom.count(x), atom.count(y)) << pattern << ": " << x << " and " << y;
        }
      }
    }
    // The wide count walks 1.1 million characters: a sample of rounds.
    if (sizeof(Char) == 1 || round % 30 == 0) ExpectCountsAgree(map);
  }
}

TEST(RegexColour, RandomPatternsPartitionTheCharacters) {
  RandomPartitions<char>();
  RandomPartitions<wchar_t>();
}

TEST(RegexColour, ColourWithOneMemberIsItsOwnSubColour) {
  // "aa" splits 'a' once; the second atom finds it alone and adds no colour.
  Compiled once, twice;
  ASSERT_EQ(0, CompileInto(&once, std::string("a"), RX_ADVANCED));
  ASSERT_EQ(0, CompileInto(&twice, std::string("aa"), RX_ADVANCED));
  EXPECT_EQ(MapOf<char>(once)->highest, MapOf<char>(twice)->highest);
}

TEST(RegexColour, ColourWhollyMovedIsReleasedAndReused) {
  // The second "[ab]" moves both members of colour 1 into colour 2; colour 1
  // goes on the free chain and 'c' gets it back. The pseudo-colours follow.
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, std::string("[ab][ab]c"), RX_ADVANCED));
  const rx_colour_map<char>* map = MapOf<char>(h);
  EXPECT_EQ(2, rx_colour_of(map, 'a'));
  EXPECT_EQ(2, rx_colour_of(map, 'b'));
  EXPECT_EQ(1, rx_colour_of(map, 'c'));
  EXPECT_EQ(6u, map->highest);
  ExpectCountsAgree(map);
}

TEST(RegexColour, EleventhColourMovesTheDescriptorsOutOfLine) {
  Compiled few, many;
  ASSERT_EQ(0, CompileInto(&few, std::string("abcde"), RX_ADVANCED));  // 5 + 4 pseudo + 0
  EXPECT_EQ(MapOf<char>(few)->inline_descs, MapOf<char>(few)->descs);
  EXPECT_EQ(10u, MapOf<char>(few)->capacity);
  ASSERT_EQ(0, CompileInto(&many, std::string("abcdefghij"), RX_ADVANCED));
  EXPECT_NE(MapOf<char>(many)->inline_descs, MapOf<char>(many)->descs);
  EXPECT_EQ(20u, MapOf<char>(many)->capacity);
  ExpectCountsAgree(MapOf<char>(many));
}

TEST(RegexColour, WideMapTellsThePlanesApart) {
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, std::wstring(L"A\U00010042"), RX_ADVANCED));
  const rx_colour_map<wchar_t>* map = MapOf<wchar_t>(h);
  EXPECT_NE(0, rx_colour_of(map, L'A'));
  EXPECT_NE(0, rx_colour_of(map, static_cast<wchar_t>(0x10042)));
  EXPECT_NE(rx_colour_of(map, L'A'), rx_colour_of(map, static_cast<wchar_t>(0x10042)));
  for (wchar_t c : {0x10041, 0x20041, 0x42, 0x10FFFF, 0x110041, -1}) {
    EXPECT_EQ(0, rx_colour_of(map, c)) << std::hex << c;
  }
  // The written block of each plane became a private copy, in a private
  // plane table for plane 1; the other planes share the fill plane, and the
  // fill block stays colour 0.
  EXPECT_NE(map->fill, map->top[0]);
  EXPECT_EQ(map->fill, map->top[1]);
  EXPECT_NE(map->fill_plane, map->planes[1]);
  EXPECT_NE(map->fill, map->planes[1][0]);
  EXPECT_EQ(map->fill, map->planes[1][1]);
  EXPECT_EQ(map->fill_plane, map->planes[2]);
  for (rx_colour co : map->fill) ASSERT_EQ(0, co);
  for (const rx_colour* block : map->fill_plane) ASSERT_EQ(map->fill, block);
  ExpectCountsAgree(map);
}

TEST(RegexColour, WideRangesSplitWholeBlocks) {
  // Whole aligned blocks point at one solid block of the new colour, in any
  // plane; the low characters of another plane keep theirs.
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, std::wstring(L"[\\U00010100-\\U00010300]"), RX_ADVANCED));
  const rx_colour_map<wchar_t>* map = MapOf<wchar_t>(h);
  const rx_colour co = rx_colour_of(map, static_cast<wchar_t>(0x10100));
  EXPECT_NE(0, co);
  EXPECT_EQ(co, rx_colour_of(map, static_cast<wchar_t>(0x102FF)));
  EXPECT_EQ(co, rx_colour_of(map, static_cast<wchar_t>(0x10300)));
  EXPECT_EQ(0, rx_colour_of(map, static_cast<wchar_t>(0x100FF)));
  EXPECT_EQ(0, rx_colour_of(map, static_cast<wchar_t>(0x10301)));
  EXPECT_EQ(0, rx_colour_of(map, static_cast<wchar_t>(0x200)));
  EXPECT_EQ(map->descs[co].solid, map->planes[1][1]);
  EXPECT_EQ(map->descs[co].solid, map->planes[1][2]);
  EXPECT_EQ(map->fill, map->top[2]);
  ExpectCountsAgree(map);

  // Runs of blocks that share one block move together, up to the range's
  // end and the plane's.
  Compiled runs;
  ASSERT_EQ(
      0, CompileInto(&runs,
                     std::wstring(L"[\\u4E00-\\u9FFF][\\u5000-\\u52FF][\\U0001FE00-\\U000201FF]"),
                     RX_ADVANCED));
  const rx_colour_map<wchar_t>* map3 = MapOf<wchar_t>(runs);
  const auto colour = [map3](uint32_t u) { return rx_colour_of(map3, static_cast<wchar_t>(u)); };
  const rx_colour ideographs = colour(0x4E00);
  const rx_colour part = colour(0x5000);
  const rx_colour planes = colour(0x1FE00);
  EXPECT_NE(0, ideographs);
  EXPECT_NE(ideographs, part);
  EXPECT_NE(0, part);
  EXPECT_NE(0, planes);
  for (uint32_t u : {0x4FFF, 0x5300, 0x9FFF}) EXPECT_EQ(ideographs, colour(u)) << std::hex << u;
  for (uint32_t u : {0x51FF, 0x5200, 0x52FF}) EXPECT_EQ(part, colour(u)) << std::hex << u;
  for (uint32_t u : {0x1FFFF, 0x20000, 0x201FF}) EXPECT_EQ(planes, colour(u)) << std::hex << u;
  for (uint32_t u : {0x1FDFF, 0x20200, 0xA000}) EXPECT_EQ(0, colour(u)) << std::hex << u;
  ExpectCountsAgree(map3);

  // Splitting inside a solid block copies it; the other block stays shared.
  Compiled split;
  ASSERT_EQ(0,
            CompileInto(&split, std::wstring(L"[\\u0100-\\u0300][\\u0180-\\u0181]"), RX_ADVANCED));
  const rx_colour_map<wchar_t>* map2 = MapOf<wchar_t>(split);
  const rx_colour whole = rx_colour_of(map2, static_cast<wchar_t>(0x200));
  EXPECT_NE(whole, rx_colour_of(map2, static_cast<wchar_t>(0x180)));
  EXPECT_EQ(whole, rx_colour_of(map2, static_cast<wchar_t>(0x100)));
  EXPECT_NE(map2->descs[whole].solid, map2->top[1]);
  EXPECT_EQ(map2->descs[whole].solid, map2->top[2]);
  ExpectCountsAgree(map2);
}

TEST(RegexColour, WideUnitsOutsideTheCodePointsTakeTheColoursOfTheirRuns) {
  // Negative units and those above U+10FFFF: apart from every code point,
  // and split into runs where a pattern names some of them, so that a unit
  // shares a colour only with those the same atoms name. (All of them were
  // one character: "\UFFFFFFFF" named 0x110000 too, and a negated range
  // refused the units it did not name.)
  const wchar_t kMin = -0x7FFFFFFF - 1;
  struct Case {
    const wchar_t* pattern;
    std::vector<wchar_t> with;     // share a colour other than 0
    std::vector<wchar_t> without;  // have another colour
  };
  const Case kCases[] = {
      {L"\\UFFFFFFFF", {-1}, {-2, kMin, 0x110000, 0x7FFFFFFF, 0, 0x10FFFF, 0xFFFF}},
      {L"\\U00110000", {0x110000}, {0x110001, -1, 0x10000, 0}},
      {L"[\\U0010FF00-\\U7FFFFFFF]", {0x10FF00, 0x10FFFF, 0x110000, 0x7FFFFFFF},
       {0x10FEFF, 0xFF00, -1, kMin}},
      {L"[\\U00000000-\\U0010FFFF]", {0, 0x41, 0xFFFF, 0x10000, 0x10FFFF}, {0x110000, -1}},
      {L"[\\U00000000-\\U7FFFFFFF]", {0, 0x10FFFF, 0x110000, 0x7FFFFFFF}, {-1, kMin}},
      {L"[\\U80000000-\\UFFFFFFFF]", {kMin, -1}, {0x7FFFFFFF, 0, 0x110000}},
      {L"[\\U00110005-\\U00110007]", {0x110005, 0x110007}, {0x110004, 0x110008, -1}},
      {L"[\\U00110005-\\U00110007]\\U00110006", {0x110005, 0x110007}, {0x110006, 0x110004}},
  };
  for (const Case& c : kCases) {
    const std::string name(c.pattern, c.pattern + wcslen(c.pattern));
    Compiled h;
    ASSERT_EQ(0, CompileInto(&h, std::wstring(c.pattern), RX_ADVANCED)) << name;
    const rx_colour_map<wchar_t>* map = MapOf<wchar_t>(h);
    const rx_colour co = rx_colour_of(map, c.with[0]);
    EXPECT_NE(0, co) << name;
    for (wchar_t x : c.with) EXPECT_EQ(co, rx_colour_of(map, x)) << name << " " << std::hex << x;
    for (wchar_t x : c.without) EXPECT_NE(co, rx_colour_of(map, x)) << name << " " << std::hex << x;
    ExpectCountsAgree(map);
  }
}

// The first match of pattern in subject as "start-end", or "none".
std::string FirstMatch(const std::wstring& pattern, int flags, const std::wstring& subject) {
  Compiled h;
  const int code = CompileInto(&h, pattern, flags);
  if (code != 0) return "compile " + std::to_string(code);
  rx_match m[1];
  const int r = rx_exec(&h.handle, subject.data(), subject.size(), nullptr, 1, m, 0);
  if (r != 0) return r == RX_NOMATCH ? "none" : "exec " + std::to_string(r);
  return std::to_string(m[0].start) + "-" + std::to_string(m[0].end);
}

TEST(RegexColour, WideCharactersAreMatchedWhole) {
  const wchar_t kOutside = 0x110000;
  const wchar_t kMin = -0x7FFFFFFF - 1;
  const std::wstring kRun(100, L'A');
  struct Case {
    const wchar_t* pattern;
    int flags;
    std::wstring subject;
    const char* match;
  };
  const Case kCases[] = {
      {L"A", RX_ADVANCED, {0x10041, 0x20041, 0x100041, L'A'}, "3-4"},
      {L"[^A]", RX_ADVANCED, {L'A', 0x10041}, "1-2"},
      {L"[^\\U00010041]", RX_ADVANCED, {0x10041, L'A'}, "1-2"},
      {L"\\U00010041", RX_ADVANCED, {L'A', 0x20041, 0x10041}, "2-3"},
      {L".", RX_ADVANCED, {kOutside}, "0-1"},
      {L"[^a]", RX_ADVANCED, {-5}, "0-1"},
      {L"[[:alpha:]]", RX_ADVANCED, {0x10041, -1, kOutside, L'A'}, "3-4"},
      {L"[\\U00010000-\\U0010FFFF]+", RX_ADVANCED, {0xFFFF, 0x10000, 0x10FFFF, kOutside}, "1-3"},
      // Case forms of the characters near a long range's ends join it.
      {L"[\\u0050-\\U0001004F]", RX_ADVANCED | RX_ICASE, {L'A'}, "0-1"},
      {L"[\\u212A-\\U00100000]", RX_ADVANCED | RX_ICASE, {L'j', L'k'}, "1-2"},
      {L"[\\u0050-\\U0001004F]", RX_ADVANCED | RX_ICASE, {0x10050, L'@'}, "none"},
      // Long runs are skipped by a search for what leaves them.
      {L"\\U00010041", RX_ADVANCED, kRun + wchar_t(0x10041), "100-101"},
      {L"A", RX_ADVANCED, std::wstring(100, 0x10041) + L"A", "100-101"},
      {L"x", RX_ADVANCED, std::wstring(100, -7) + std::wstring(100, kOutside) + L"x", "200-201"},
      {L"[^A]", RX_ADVANCED, kRun + wchar_t(0x20041), "100-101"},
      // A negated class takes every unit its ranges do not name (as PCRE2
      // with 32-bit units outside UTF mode); so does a class the units it
      // names, and no other.
      {L"[^\\u0000-\\U7FFFFFFF]", RX_ADVANCED, {0x7FFFFFFF, L'a', kMin}, "2-3"},
      {L"[^\\U80000000-\\UFFFFFFFF]", RX_ADVANCED, {-1, kMin, 0x7FFFFFFF}, "2-3"},
      {L"[^\\U00110000]", RX_ADVANCED, {kOutside, kOutside + 1}, "1-2"},
      {L"[\\U00110000-\\U00110002]+", RX_ADVANCED, {0x10FFFF, kOutside, 0x110002, 0x110003},
       "1-3"},
      {L"\\UFFFFFFFF", RX_ADVANCED, {kOutside, -2, -1}, "2-3"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.match, FirstMatch(c.pattern, c.flags, c.subject))
        << std::string(c.pattern, c.pattern + wcslen(c.pattern));
  }
}

TEST(RegexColour, NoCaseFormLiesBeyondTheReachOfRanges) {
  for (int64_t v = 0; v <= RX_WIDE_LAST; ++v) {
    wchar_t forms[kUnicodeCaseClassMax];
    const int n = UnicodeCaseClass(static_cast<wchar_t>(v), forms);
    for (int i = 0; i < n; ++i) {
      ASSERT_LT(std::abs(static_cast<int64_t>(forms[i]) - v), RX_CASE_REACH) << std::hex << v;
    }
  }
}

TEST(RegexColour, WideClassesFollowTheUnicodeTables) {
  // print holds what alnum holds; graph leaves out every code point whose low
  // byte is 0x20; alpha takes the modifier letters in.
  struct Case {
    const wchar_t* pattern;
    wchar_t in;
    wchar_t out;
  };
  const Case kCases[] = {
      {L"[[:print:]]", L'a', L' '},   {L"[[:print:]]", L'0', L'!'},
      {L"[[:graph:]]", 0xA0, 0x120},  {L"[[:graph:]]", L'!', 0x2020},
      {L"[[:alpha:]]", 0x2B0, 0x300}, {L"[[:space:]]", 0x3000, 0x85},
      {L"[[:upper:]]", 0x100, 0x101}, {L"[[:lower:]]", 0x101, 0x100},
      {L"[[:punct:]]", 0x2010, L'+'}, {L"[[:cntrl:]]", 0x9F, 0xA0},
      {L"[[:ascii:]]", 0x7F, 0x80},   {L"[[:digit:]]", 0x660, 0x2160},
  };
  for (const Case& c : kCases) {
    Compiled h;
    ASSERT_EQ(0, CompileInto(&h, std::wstring(c.pattern), RX_ADVANCED));
    const rx_colour_map<wchar_t>* map = MapOf<wchar_t>(h);
    EXPECT_NE(rx_colour_of(map, c.in), rx_colour_of(map, c.out))
        << "class " << std::string(c.pattern, c.pattern + wcslen(c.pattern));
    EXPECT_NE(0, rx_colour_of(map, c.in));
  }
}

TEST(RegexColour, NarrowCntrlOfTheCLocaleLeavesNulOut) {
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, std::string("[[:cntrl:]]"), RX_ADVANCED));
  const rx_colour_map<char>* map = MapOf<char>(h);
  EXPECT_EQ(0, rx_colour_of(map, '\0'));
  EXPECT_NE(0, rx_colour_of(map, '\x01'));
  EXPECT_EQ(rx_colour_of(map, '\x01'), rx_colour_of(map, '\x7f'));
}

TEST(RegexColour, NarrowClassesOfAnotherLocaleAskTheClassification) {
  // A locale of another name takes the classification path even where it
  // classifies like "C": its [[:cntrl:]] holds NUL.
  const std::string saved = setlocale(LC_CTYPE, nullptr);
  if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  Compiled h;
  const int code = CompileInto(&h, std::string("[[:cntrl:]]"), RX_ADVANCED);
  setlocale(LC_CTYPE, saved.c_str());
  ASSERT_EQ(0, code);
  const rx_colour_map<char>* map = MapOf<char>(h);
  EXPECT_NE(0, rx_colour_of(map, '\0'));
  EXPECT_EQ(rx_colour_of(map, '\0'), rx_colour_of(map, '\x7f'));
}

TEST(RegexColour, NarrowByteRangesOrderSigned) {
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, std::string("[\x80-\xff]"), RX_ADVANCED));
  const rx_colour_map<char>* map = MapOf<char>(h);
  EXPECT_EQ(rx_colour_of(map, '\x80'), rx_colour_of(map, '\xff'));
  EXPECT_NE(rx_colour_of(map, '\x80'), rx_colour_of(map, '\x7f'));
  // Case folding leaves bytes above 0x7F alone.
  // "\x141" keeps the low 8 bits: 'A'.
  Compiled hex;
  ASSERT_EQ(0, CompileInto(&hex, std::string("\\x141"), RX_ADVANCED));
  EXPECT_NE(rx_colour_of(MapOf<char>(hex), 'A'), rx_colour_of(MapOf<char>(hex), 'B'));
  Compiled folded;
  ASSERT_EQ(0, CompileInto(&folded, std::string("\xe9"), RX_ADVANCED | RX_ICASE));
  EXPECT_NE(rx_colour_of(MapOf<char>(folded), '\xe9'), rx_colour_of(MapOf<char>(folded), '\xc9'));
}

// Every match of pattern in subject, leftmost first, as "start-end" pairs:
// each search resumes where the last match ended.
template <class Char>
std::vector<std::pair<size_t, size_t>> AllMatches(const std::basic_string<Char>& pattern,
                                                  int flags,
                                                  const std::basic_string<Char>& subject) {
  std::vector<std::pair<size_t, size_t>> found;
  Compiled h;
  EXPECT_EQ(0, CompileInto(&h, pattern, flags));
  if (h.code != 0) return found;
  for (size_t at = 0; at <= subject.size();) {
    rx_match m[1];
    const int r = rx_exec(&h.handle, subject.data() + at, subject.size() - at, nullptr, 1, m,
                          at > 0 ? RX_NOTBOL : 0);
    if (r != 0) {
      EXPECT_EQ(RX_NOMATCH, r);
      break;
    }
    found.emplace_back(at + m[0].start, at + m[0].end);
    at += m[0].end > m[0].start ? m[0].end : m[0].start + 1;
  }
  return found;
}

// A long case-blind pattern meets the case forms of each letter again and
// again, and each time the letter's colour is split and committed anew:
// its answers over mixed-case text are those of the case-sensitive pattern
// over the same text in lower case (the spans do not move).
template <class Char>
void ExpectCaseBlindAsTwin() {
  std::mt19937 random(7474);
  const auto letter = [&random](int n) { return static_cast<char>('a' + random() % n); };
  const auto mixed = [&random](std::string text) {
    for (char& c : text) {
      if (random() % 2) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return text;
  };
  // A list of 3,000 words, and a subject of words of the list, near misses
  // and other words, in mixed case.
  std::vector<std::string> words;
  std::string list;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    for (int n = 3 + static_cast<int>(random() % 6); n > 0; --n) w += letter(26);
    if (!list.empty()) list += '|';
    list += w;
    words.push_back(w);
  }
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    std::string w = words[random() % words.size()];
    if (i % 3 == 1) w[random() % w.size()] = letter(26);  // mostly no longer a word
    if (i % 3 == 2) w = std::string(1, letter(26)) + w.substr(1);
    text += mixed(w);
    text += " ,.\n"[random() % 4];
  }
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const std::vector<std::pair<size_t, size_t>> twin =
      AllMatches(rx_test::As(list, Char()), RX_ADVANCED, rx_test::As(lower, Char()));
  EXPECT_GT(twin.size(), 500u);
  EXPECT_EQ(twin, AllMatches(rx_test::As(list, Char()), RX_ADVANCED | RX_ICASE,
                             rx_test::As(text, Char())));

  // A literal of 5,000 letters a-j, found in mixed case once whole and
  // once with one letter changed near its end.
  std::string literal;
  for (int i = 0; i < 5000; ++i) literal += letter(10);
  std::string near = literal;
  near[4990] = near[4990] == 'a' ? 'b' : 'a';
  const std::string subject = mixed("xx" + near + "yy" + literal + "zz" + literal.substr(1));
  std::string subject_lower = subject;
  for (char& c : subject_lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const std::vector<std::pair<size_t, size_t>> once =
      AllMatches(rx_test::As(literal, Char()), RX_ADVANCED, rx_test::As(subject_lower, Char()));
  ASSERT_EQ(1u, once.size());
  EXPECT_EQ(2 + near.size() + 2, once[0].first);
  EXPECT_EQ(once, AllMatches(rx_test::As(literal, Char()), RX_ADVANCED | RX_ICASE,
                             rx_test::As(subject, Char())));
}

TEST(RegexColour, CaseBlindPatternsAnswerAsTheirCaseSensitiveTwins) {
  ExpectCaseBlindAsTwin<char>();
  ExpectCaseBlindAsTwin<wchar_t>();
}

}  // namespace
}  // namespace Kelu
