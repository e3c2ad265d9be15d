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

// First index 0 keeps every token as an entry. Raw is copied with its size, so a NUL inside a
// token is not cut off.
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
  // Single-quoted text is not expanded, while double-quoted and bare text is.
  EXPECT_EQ(V({"x$HOMEy"}), Tokens("x'$HOME'y", true));
  EXPECT_EQ(V({"/home/u/bin"}), Tokens("\"$HOME/bin\"", true));
  EXPECT_EQ(V({"a/home/u", "$HOME"}), Tokens("a$HOME '$HOME'", true));
  EXPECT_EQ(V({"$HOME"}), Tokens("$HOME", false));
  // Double-quoted and bare text are one piece, expanded as a whole.
  setenv("KELU_AB", "joined", 1);
  // The quote does not end the variable name: the pieces are joined first and then expanded as
  // "$KELU_AB".
  EXPECT_EQ(V({"joined"}), Tokens("$KELU_\"AB\"", true));
}

// A line of a megabyte and more, whose references make it longer still,
// expands fully, through the environment and through an installed manager.
TEST(Tokenizer, ALongLineExpandsFully) {
  setenv("KELU_TDIR", "/srv/data/projects", 1);
  Kelu::CSharedHandle<Kelu::CEnvMgr> mgr(new Kelu::CEnvMgr(stringEx("%"), stringEx("%")));
  mgr->SetVar("TDIR", "/srv/data/projects");
  for (const char* reference : {"$KELU_TDIR", "%TDIR%"}) {
    SCOPED_TRACE(reference);
    // The manager is installed only for the "%TDIR%" pass. The empty handle makes "$KELU_TDIR"
    // resolve from the environment.
    Kelu::EnvMgrSetManager(reference[0] == '%' ? mgr : Kelu::CSharedHandle<Kelu::CEnvMgr>());
    std::string line;
    // 60000 references of about 30 bytes each push the line past a megabyte.
    for (int i = 0; i < 60000; ++i) line += reference + ("/file" + std::to_string(i)) + " ";
    ASSERT_GT(line.size(), 1000000u);
    const V tokens = Tokens(line, true);
    ASSERT_EQ(60000u, tokens.size());
    size_t unexpanded = 0;
    // A token counts as unexpanded unless its first 19 characters are "/srv/data/projects/".
    for (const std::string& t : tokens) unexpanded += t.compare(0, 19, "/srv/data/projects/") != 0;
    EXPECT_EQ(0u, unexpanded);
    EXPECT_EQ("/srv/data/projects/file59999", tokens.back());
  }
  // The manager is removed so that later tests expand without it.
  Kelu::EnvMgrSetManager(Kelu::CSharedHandle<Kelu::CEnvMgr>());
  unsetenv("KELU_TDIR");
}

// A variable that doubles itself (padded, so that few lookups reach the
// bound) fails the parse with the expansion's failure, and the argument that
// met the bound is not among the entries.
TEST(Tokenizer, RunawayGrowthFailsTheParse) {
  // Each expansion of KELU_R1 brings back two references to itself, so the text doubles until the
  // expansion gives up and throws.
  setenv("KELU_R1", (std::string(4096, '.') + "$KELU_R1$KELU_R1").c_str(), 1);
  CCmdLineParser parser("-", ":=", 0);
  int code = 0;
  try {
    parser.ParseCmdLine("prog first $KELU_R1 last", true);
  } catch (const Kelu::regExp& e) {
    code = e.code;
  }
  EXPECT_EQ(22, code);
  std::vector<CMDLINE_ENTRY> entries;
  parser.GetEntries(entries);
  // Only "prog" and "first" are kept. The argument that failed and "last" after it are missing.
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("first", std::string(entries[1].Raw.c_str()));
  unsetenv("KELU_R1");
}

TEST(Tokenizer, TheToolsSettingsClassifyTheTokens) {
  CCmdLineParser parser("-", ":=", 1);
  EXPECT_TRUE(parser.ParseCmdLine("prog -x:1 file", false));
  EXPECT_EQ(1, parser.FindOption("x", 0));
  EXPECT_EQ("1", std::string(parser.GetOptionValue("x", 0).c_str()));
  EXPECT_EQ("file", std::string(parser.GetParam(0).c_str()));
  // Empty quotes and blanks yield no token, so the parse fails and leaves no entries.
  EXPECT_FALSE(parser.ParseCmdLine("  \"\" ", false));
  EXPECT_EQ(0u, parser.GetEntryCount());
}

}  // namespace
