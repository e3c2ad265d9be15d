// The subexpression tree rx_compile builds, as its debug dump shows it:
// node numbers, operators, flags, groups, bounds and NFA states.
#include <gtest/gtest.h>

#include <string>

#include "regex/regex.h"
#include "regex/regex_test_util.h"

namespace Kelu {
namespace {

using rx_test::FixedTree;

struct TreeCase {
  const char* pattern;
  int flags;
  const char* tree;  // the dump after numbering
};

// "(a)b": the empty stretch before the group, the piece node, the group over
// "a", then "b".
const char kGroupThenB[] =
    "1. `.' hascapture 4-5 L:2 R:3"
    "2. `=' 4-4"
    "3. `.' hascapture 4-5 L:4 R:6"
    "4. `(' hascapture (#1) 10-11 L:5"
    "5. `=' 8-9"
    "6. `=' 11-5";

// A node without compact automaton ends without a line feed, so the whole
// tree is one line here.
const TreeCase kTrees[] = {
    // The collapsed alternation keeps the alternation node's preference.
    {"a|b", RX_ADVANCED, "1. `=' longest 2-3"},
    {"abc", RX_ADVANCED, "1. `=' 4-5"},
    {"ab*c", RX_ADVANCED, "1. `=' longest 4-5"},
    {"a*?b", RX_ADVANCED, "1. `=' shortest 4-5"},
    {"", RX_ADVANCED, "1. `=' 4-5"},
    {"(a)b", RX_ADVANCED, kGroupThenB},
    {"(a)|b", RX_ADVANCED,
     "1. `|' longest hascapture 2-3 L:2 R:8"
     "2. `.' hascapture 4-5 L:3 R:4"
     "3. `=' 4-4"
     "4. `.' hascapture 4-5 L:5 R:7"
     "5. `(' hascapture (#1) 10-11 L:6"
     "6. `=' 8-9"
     "7. `=' 11-5"
     "8. `|' longest 2-3 L:9"
     "9. `=' 14-15"},
    // Basic syntax: the same shape from "\(a\)b".
    {"\\(a\\)b", RX_BASIC, kGroupThenB},
    // A director makes the rest literal: no group.
    {"***=(a)b", RX_ADVANCED, "1. `=' 4-5"},
    // Embedded options: "(?b)" selects the basic syntax, where "(a)" is text.
    {"(?b)(a)b", RX_ADVANCED, "1. `=' 4-5"},
    {"(?e)(a)b", RX_ADVANCED, kGroupThenB},
    // Non-capturing parentheses and {0} leave no node.
    {"(?:ab)+c", RX_ADVANCED, "1. `=' longest 4-5"},
    {"(a){0}b", RX_ADVANCED, "1. `=' 4-5"},
};

template <class Char>
void ExpectTrees() {
  for (const TreeCase& c : kTrees) {
    int code = -1;
    EXPECT_EQ(c.tree, FixedTree<Char>(c.pattern, c.flags, &code))
        << c.pattern << " char size " << sizeof(Char);
    EXPECT_EQ(0, code) << c.pattern;
  }
}

TEST(RegexTree, ShapesOfTypicalPatterns) {
  ExpectTrees<char>();
  ExpectTrees<wchar_t>();
}

// Substrings that pin one feature of a larger tree.
struct PartCase {
  const char* pattern;
  int flags;
  const char* part;
};

const PartCase kParts[] = {
    // Only the last repetition of a group holds the capture: x{m,n} is
    // x{m-1,n-1} followed by x, under a bypass alternation when m is 0.
    {"(a)*", RX_ADVANCED, "`|' longest hascapture"},
    {"(a)*", RX_ADVANCED, "`.' longest hascapture 12-11 L:6 R:7"},
    {"(a){2,3}", RX_ADVANCED, "`.' longest hascapture"},
    // The earlier repetitions of a group keep their bounds.
    {"(a)*", RX_ADVANCED, "`=' longest {0,}"},
    {"(a){2,3}", RX_ADVANCED, "`=' longest {1,2}"},
    // A back reference keeps its own bounds.
    {"(a)\\1{2,3}", RX_ADVANCED, "`b' longest hasbackref (#1) {2,3}"},
    {"(a)\\1*", RX_ADVANCED, "`b' longest hasbackref (#1) {1,}"},
    {"(a)\\1", RX_ADVANCED, "`b' hasbackref (#1) "},
    // Mixed preferences in one branch take the complicated road.
    {"a*?b*", RX_ADVANCED, "1. `.' shortest hasmixed"},
    {"a*?b*", RX_ADVANCED, "`=' shortest"},
    // "a{2}?" keeps the atom's preference; "a{2,3}?" prefers the shortest.
    {"a{2}?", RX_ADVANCED, "1. `=' 4-5"},
    {"a{2,3}?", RX_ADVANCED, "1. `=' shortest 4-5"},
    // Basic syntax has only greedy quantifiers.
    {"a\\{2,3\\}", RX_BASIC, "1. `=' longest 4-5"},
    // Nested groups number in the order of their opening parentheses.
    {"((a)(b))", RX_ADVANCED, "(#1)"},
    {"((a)(b))", RX_ADVANCED, "(#3)"},
};

TEST(RegexTree, FeaturesOfLargerTrees) {
  for (const PartCase& c : kParts) {
    const std::string narrow = FixedTree<char>(c.pattern, c.flags);
    EXPECT_NE(std::string::npos, narrow.find(c.part)) << c.pattern << ": " << narrow;
    EXPECT_EQ(narrow, FixedTree<wchar_t>(c.pattern, c.flags)) << c.pattern;
  }
}

TEST(RegexTree, RawDumpNamesUnnumberedNodesByAddress) {
  rx_test::Compiled c;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, rx_test::CompileInto(&c, std::string("(a)"), RX_ADVANCED | RX_DEBUG_DUMP));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0u, out.find("\n\n\n========= RAW ==========\n0x")) << out;
  EXPECT_NE(std::string::npos, out.find(" UNUSED")) << out;
  const size_t fixed = out.find("\n\n\n========= TREE FIXED ==========\n1. ");
  ASSERT_NE(std::string::npos, fixed) << out;
  EXPECT_EQ(std::string::npos, out.find(" UNUSED", fixed)) << out;
}

TEST(RegexTree, DumpOfAFailedCompileStopsBeforeTheTree) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(RX_NOPAREN, rx_test::CompileCode<char>("(a", RX_ADVANCED | RX_DEBUG_DUMP));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

}  // namespace
}  // namespace Kelu
