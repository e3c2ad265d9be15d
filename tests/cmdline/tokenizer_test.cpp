// Splitting one command-line string into entries.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cmdline/cmdline.h"
#include "envMgr/envmgr.h"
#include "misc/envvar.h"

namespace {

using Kelu::CCmdLineParser;
using Kelu::CMDLINE_ENTRY;
using Kelu::stringEx;

std::vector<std::string> Tokens(const std::string& line, bool expand = false) {
  CCmdLineParser parser("-", ":=", 0);
  parser.ParseCmdLine(stringEx(line.data(), line.size()), expand);
  std::vector<CMDLINE_ENTRY> entries;
  parser.GetEntries(entries);
  std::vector<std::string> out;
  for (const CMDLINE_ENTRY& e : entries) out.emplace_back(e.Raw.c_str(), e.Raw.size());
  return out;
}

using V = std::vector<std::string>;

TEST(Tokenizer, QuotesEscapesAndBlanks) {
  struct Case {
    std::string line;
    V tokens;
  } const kCases[] = {
      {"/bin/sh -c \"echo a  b\"", {"/bin/sh", "-c", "echo a  b"}},
      {" \t a \n\r b  ", {"a", "b"}},
      {std::string("a\0b", 3), {"a", "b"}},
      {"a\fb", {"a\fb"}},
      {"a\\ b", {"a b"}},
      {"a\\\\b", {"a\\b"}},
      {"a\\nb", {"a\\nb"}},
      {"\\\"", {"\""}},
      {"'it\\'s'", {"it's"}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"\"a\\'b\"", {"a\\'b"}},
      {"'a\\\"b'", {"a\\\"b"}},
      {"'a\\\\b'", {"a\\b"}},
      {"a\"b c\"d", {"ab cd"}},
      {"x'y z'w", {"xy zw"}},
      {"\"\"", {}},
      {"''", {}},
      {"   ", {}},
      {"a \"\" b", {"a", "b"}},
      {"\"abc", {"abc"}},
      {"'abc", {"abc"}},
      {"abc\\", {"abc"}},
      {"\\", {}},
      {"'a b'\"c d\"", {"a bc d"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.tokens, Tokens(c.line)) << c.line;
}

TEST(Tokenizer, ExpansionSkipsSingleQuotedText) {
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(V({"x$HOMEy"}), Tokens("x'$HOME'y", true));
  EXPECT_EQ(V({"/home/u/bin"}), Tokens("\"$HOME/bin\"", true));
  EXPECT_EQ(V({"a/home/u", "$HOME"}), Tokens("a$HOME '$HOME'", true));
  EXPECT_EQ(V({"$HOME"}), Tokens("$HOME", false));
  // Double-quoted and bare text are one piece, expanded as a whole.
  setenv("KELU_AB", "joined", 1);
  EXPECT_EQ(V({"joined"}), Tokens("$KELU_\"AB\"", true));
}

// The size of all entries together.
size_t TotalSize(const V& tokens) {
  size_t total = 0;
  for (const std::string& t : tokens) total += t.size();
  return total;
}

// A variable that doubles itself reaches the expansion cap in each piece; the
// pieces of one argument (and the arguments of one line) together still keep
// to it, and the pieces past it stay as written.
// (The values are padded, so that few references reach the cap.)
const std::string kPad(4096, '.');

TEST(Tokenizer, ExpansionKeepsTheWholeLineWithinTheCap) {
  setenv("KELU_R1", (kPad + "$KELU_R1$KELU_R1").c_str(), 1);
  std::string oneArgument;
  for (int i = 0; i < 2000; ++i) oneArgument += "$KELU_R1''";
  std::string manyArguments;
  for (int i = 0; i < 2000; ++i) manyArguments += "$KELU_R1 ";
  for (const std::string& line : {oneArgument, manyArguments}) {
    const V tokens = Tokens(line, true);
    ASSERT_FALSE(tokens.empty());
    EXPECT_LE(TotalSize(tokens), Kelu::ENV_EXPAND_MAX_LENGTH);
    EXPECT_GT(TotalSize(tokens), Kelu::ENV_EXPAND_MAX_LENGTH / 4);
    EXPECT_EQ("$KELU_R1", tokens.back().substr(tokens.back().size() - 8));
  }
  // A lone reference stops growing where the cap does.
  const V short_ = Tokens("prog $KELU_R1", true);
  ASSERT_EQ(2u, short_.size());
  EXPECT_LE(short_[1].size(), Kelu::ENV_EXPAND_MAX_LENGTH - 4);
  EXPECT_GT(short_[1].size(), Kelu::ENV_EXPAND_MAX_LENGTH / 4);
  // A line longer than the cap is split but never grown.
  const std::string longLine = std::string(Kelu::ENV_EXPAND_MAX_LENGTH, 'x') + " $KELU_R1";
  EXPECT_EQ((V{std::string(Kelu::ENV_EXPAND_MAX_LENGTH, 'x'), "$KELU_R1"}), Tokens(longLine, true));
  unsetenv("KELU_R1");
}

// The same through an installed environment manager.
TEST(Tokenizer, ExpansionThroughTheManagerKeepsTheWholeLineWithinTheCap) {
  Kelu::CSharedHandle<Kelu::CEnvMgr> mgr(new Kelu::CEnvMgr(stringEx("%"), stringEx("%")));
  mgr->SetVar("DBL", stringEx((kPad + "%DBL%%DBL%").c_str()));
  Kelu::EnvMgrSetManager(mgr);
  std::string line;
  for (int i = 0; i < 140; ++i) line += "%DBL%''";
  const V tokens = Tokens(line, true);
  Kelu::EnvMgrSetManager(Kelu::CSharedHandle<Kelu::CEnvMgr>());
  ASSERT_EQ(1u, tokens.size());
  EXPECT_LE(tokens[0].size(), Kelu::ENV_EXPAND_MAX_LENGTH);
  EXPECT_EQ("%DBL%", tokens[0].substr(tokens[0].size() - 5));
}

TEST(Tokenizer, TheToolsSettingsClassifyTheTokens) {
  CCmdLineParser parser("-", ":=", 1);
  EXPECT_TRUE(parser.ParseCmdLine("prog -x:1 file", false));
  EXPECT_EQ(1, parser.FindOption("x", 0));
  EXPECT_EQ("1", std::string(parser.GetOptionValue("x", 0).c_str()));
  EXPECT_EQ("file", std::string(parser.GetParam(0).c_str()));
  EXPECT_FALSE(parser.ParseCmdLine("  \"\" ", false));
  EXPECT_EQ(0u, parser.GetEntryCount());
}

}  // namespace
