// CJsonParser: the lenient row grammar, string escapes (the \u forms with
// surrogate pairs included), the failures and their texts, the quota, block
// boundaries and sources that end oddly.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "file/file_test_util.h"
#include "registry/rowcodec.h"
#include "registry/rowcodec_test_util.h"

namespace {

using Kelu::CJsonParser;
using Kelu::CSharedHandle;
using Kelu::TDataSource;
using row_test::Outcome;
using row_test::PieceSource;
using row_test::ReadJson;
using row_test::Rows;

const uint32_t kBlocks[] = {1, 2, 3, 8, 4096};

// One input and its rows; empty or blank input gives no rows at all.
struct Case {
  std::string input;
  Rows rows;
};

// Each input gives its rows at every block size and source piece size.
void ExpectRows(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (uint32_t block : kBlocks) {
      // Piece and block sizes are equal, so each string, escape and bracket gets split somewhere
      // at the small sizes.
      const Outcome got = ReadJson(c.input, block, block);
      EXPECT_FALSE(got.failed) << c.input << ": " << got.message;
      EXPECT_EQ(c.rows, got.rows) << "input [" << c.input << "] block " << block;
    }
  }
}

TEST(JsonParser, RowsOfTheGrammarAtEveryBlockSize) {
  // Each ']' that closes an array ends a row, so an outer array adds an empty row after its inner
  // ones and four nested arrays give four rows. A bare value keeps its text up to ',' or ']',
  // trailing spaces and quotes included, and bytes after a closed string up to ',' or ']' are
  // dropped.
  const std::vector<Case> cases = {
      {R"([["a","b"],["c"]])", {{"a", "b"}, {"c"}, {""}}},
      {R"(["a", "b" ])", {{"a", "b"}}},
      {R"(["a\"b"])", {{"a\"b"}}},
      {R"(["a\nb"])", {{"a\nb"}}},
      {R"([1, true , null])", {{"1", "true ", "null"}}},
      {"[]", {{""}}},
      {R"(["a",])", {{"a", ""}}},
      {R"(["a" x "b"])", {{"a"}}},
      {"", {}},
      {" \t\r\n ", {}},
      {"[\n[\"a\"],\n[\"b\",\"\"]\n]", {{"a"}, {"b", ""}, {""}}},
      {R"([[[["deep"]]]])", {{"deep"}, {""}, {""}, {""}}},
      {"[\"a]b\",\"c,d\"]", {{"a]b", "c,d"}}},
      {"[x\"y\"]", {{"x\"y\""}}},  // a bare field keeps quotes
      {"[\"\xC3\xA9\x80\"]", {{"\xC3\xA9\x80"}}},  // bytes from 0x80 pass as they are
  };
  ExpectRows(cases);
}

TEST(JsonParser, StringEscapesDecode) {
  const std::vector<Case> cases = {
      {R"(["\r\n\t\b\f\/\\\""])", {{"\r\n\t\b\f/\\\""}}},
      {R"(["a\u0041"])", {{"aA"}}},
      {R"(["\u00e9\u20AC"])", {{"\xC3\xA9\xE2\x82\xAC"}}},
      {R"(["\u0000"])", {{std::string(1, '\0')}}},
      {R"(["\uD83D\uDE00"])", {{"\xF0\x9F\x98\x80"}}},  // a surrogate pair, one character
      {R"(["\ud83d\ude00x"])", {{"\xF0\x9F\x98\x80x"}}},
      // What cannot be decoded stays as "u" and its digits.
      {R"(["\uD83Dx"])", {{"uD83Dx"}}},
      {R"(["\uD83D"])", {{"uD83D"}}},
      {R"(["\uD83D\n"])", {{"uD83D\n"}}},
      {R"(["\uD83D\u0041"])", {{"uD83DA"}}},
      {R"(["\uD83D\uD83D\uDE00"])", {{"uD83D\xF0\x9F\x98\x80"}}},
      {R"(["\uDE00"])", {{"uDE00"}}},
      {R"(["\u12G4"])", {{"u12G4"}}},
      {R"(["\u12"])", {{"u12"}}},
      {R"(["\u12\n"])", {{"u12\n"}}},
      {R"(["\q\'"])", {{"q'"}}},  // another escaped character stands for itself
  };
  ExpectRows(cases);
}

TEST(JsonParser, DataEndingInsideAStringFails) {
  struct Bad {
    std::string input;
    std::string content;
    row_test::Row partial;
  };
  // content is the field text decoded so far and partial the fields already taken; a string closed
  // but followed by neither ',' nor ']' before the end is in partial, yet the read still fails.
  const std::vector<Bad> cases = {
      {R"(["x","a)", "a", {"x"}},
      {R"(["x","a")", "a", {"x", "a"}},  // closed, but no "," or "]" follows
      {R"(["x","a"  zz)", "a", {"x", "a"}},
      {R"(["ab\)", "ab", {}},  // cut inside an escape
      {R"(["ab\u00)", "ab", {}},
      {R"(["\uD83D)", "uD83D", {}},
  };
  for (const Bad& c : cases) {
    for (uint32_t block : kBlocks) {
      const Outcome got = ReadJson(c.input, block, block);
      ASSERT_TRUE(got.failed) << c.input;
      EXPECT_EQ(Kelu::CSV_ERR_QUOTING, got.code);
      EXPECT_EQ(
          "CJsonParser::GetNextRow - the last qouted field is not closed correctly\n"
          "  content = " + c.content,
          got.message)
          << c.input;
      EXPECT_EQ(c.partial, got.partial) << c.input;
    }
  }
}

TEST(JsonParser, RowQuotaCountsWhatTheMainLoopTakes) {
  struct Quota {
    const char* input;
    size_t quota;
    bool fails;
  };
  // The count covers bytes the main loop consumes: two blanks, '[' and 'a' make four, past a quota
  // of 3, while [ab] stays at three.
  const Quota cases[] = {
      {"[ab]", 3, false},
      {"[abc]", 3, true},
      {R"(["a"])", 3, false},       // [ " a " ; the "]" after the scan is not counted
      {R"(["ab"])", 3, true},
      {R"(["a"  xyz ])", 3, false},  // dropped bytes are not counted
      {R"(["\n"])", 4, false},
      {R"(["\n"])", 3, true},
      {"  [a]", 3, true},            // skipped blanks count
  };
  for (const Quota& c : cases) {
    for (uint32_t block : kBlocks) {
      const Outcome got = ReadJson(c.input, block, block, c.quota);
      EXPECT_EQ(c.fails, got.failed) << c.input << " block " << block;
      if (c.fails) {
        EXPECT_EQ(Kelu::CSV_ERR_ROW_QUOTA, got.code);
        EXPECT_EQ("CJsonParser::GetNextRow - out of row length quota\n  current quota = " +
                      std::to_string(c.quota),
                  got.message);
      }
    }
  }
}

TEST(JsonParser, ByteOrderMarkAtTheStartIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  // Unlike the CSV reader, the JSON reader skips the mark without being asked, but only a whole
  // mark and only at the data's start.
  ExpectRows({
      {bom + "[ [\"\",\"n\"] ]", {{"", "n"}, {""}}},
      {bom, {}},
      {bom + "x", {{"x"}}},
      {"\xEF\xBB", {{"\xEF\xBB"}}},                              // no whole mark: a bare field
      {"[\"a\"]" + bom + "[\"b\"]", {{"a"}, {bom + "[\"b\""}}},  // later: kept
  });
  // Each opening starts the data anew.
  PieceSource first(bom + "[1]");
  PieceSource second(bom + "[2]");
  CJsonParser reader;
  // Block 1 reads the mark a byte at a time, and the second Open must look for it again at its own
  // start.
  reader.Open(CSharedHandle<TDataSource>::Borrow(&first), 1);
  EXPECT_EQ((Rows{{"1"}}), row_test::Drain(reader).rows);
  reader.Open(CSharedHandle<TDataSource>::Borrow(&second), 1);
  EXPECT_EQ((Rows{{"2"}}), row_test::Drain(reader).rows);
}

TEST(JsonParser, ZeroBlockSizeIsRefusedAndTheReaderKeepsItsSource) {
  PieceSource source("[1][2]");
  CJsonParser reader;
  reader.Open(CSharedHandle<TDataSource>::Borrow(&source), 2);
  std::vector<Kelu::stringEx> row;
  ASSERT_TRUE(reader.GetNextRow(row));
  PieceSource other("[3]");
  kelu_test::ScratchDir dir;
  kelu_test::WriteFile(dir.File("rows.json"), "[3]");
  // A borrowed source and a path, existing or missing, are all refused for block 0 before anything
  // is opened or read.
  const std::function<void()> kOpens[] = {
      [&] { reader.Open(CSharedHandle<TDataSource>::Borrow(&other), 0); },
      [&] { reader.Open(row_test::S(dir.File("rows.json")), 0); },
      [&] { reader.Open(row_test::S(dir.File("missing.json")), 0); },
  };
  for (const auto& open : kOpens) {
    try {
      open();
      ADD_FAILURE() << "a block size of 0 was taken";
    } catch (Kelu::csvExp& e) {
      EXPECT_EQ(Kelu::CSV_ERR_ARGUMENT, e.code);
      EXPECT_EQ("CJsonParser::Open - invalid block size\n  block size = 0",
                row_test::Str(e.message));
    }
  }
  EXPECT_EQ(0u, other.reads);
  ASSERT_TRUE(reader.GetNextRow(row));
  EXPECT_EQ((row_test::Row{"2"}), row_test::ToRow(row));
}

TEST(JsonParser, ReadThatBringsNothingEndsTheData) {
  for (uint32_t block : kBlocks) {
    // The source denies its end yet gives nothing more; the first row completes, and the second
    // fails with the quoting error, its c kept as partial.
    PieceSource source(R"(["a","b"],["c")", block, true);
    CJsonParser reader;
    reader.Open(CSharedHandle<TDataSource>::Borrow(&source), block);
    const Outcome got = row_test::Drain(reader, 10);
    EXPECT_EQ((Rows{{"a", "b"}}), got.rows);
    EXPECT_TRUE(got.failed);  // the last string is not followed by "," or "]"
    EXPECT_EQ((row_test::Row{"c"}), got.partial);
  }
}

TEST(JsonParser, LifeCycleAndFiles) {
  CJsonParser reader;
  std::vector<Kelu::stringEx> row = {row_test::S("stale")};
  EXPECT_TRUE(reader.IsEof());
  EXPECT_FALSE(reader.GetNextRow(row));
  EXPECT_TRUE(row.empty());

  kelu_test::ScratchDir dir;
  const std::string path = dir.File("rows.json");
  // The outer array's closing bracket makes a third, empty row after the two inner ones.
  kelu_test::WriteFile(path, "[\n[\"a\",\"b\"],\n[\"c\"]\n]");
  reader.Open(row_test::S(path), 4);
  EXPECT_FALSE(reader.IsEof());
  EXPECT_EQ((Rows{{"a", "b"}, {"c"}, {""}}), row_test::Drain(reader).rows);
  EXPECT_TRUE(reader.IsEof());
  reader.Close();
  EXPECT_FALSE(reader.GetNextRow(row));
  // A missing file throws the file layer's sysfileExp, even after Close.
  EXPECT_THROW(reader.Open(row_test::S(dir.File("missing.json")), 4), Kelu::sysfileExp);
}

// A file whose reported size is not its content (0 for /proc): its rows are
// those of the same bytes in an ordinary file.
TEST(JsonParser, ProcFilesAreReadToTheirEnd) {
  // The process's own command line, arguments after NULs: a row of strings
  // made of bytes the test controls.
  const std::string proc = "/proc/self/cmdline";
  kelu_test::ScratchDir dir;
  const std::string copy = dir.File("cmdline");
  kelu_test::WriteFile(copy, kelu_test::ReadFile(proc));
  CJsonParser reader;
  // The rows read from the ordinary copy at block 16 are what the /proc read must equal.
  reader.Open(row_test::S(copy), 16);
  const Rows expected = row_test::Drain(reader).rows;
  ASSERT_FALSE(expected.empty());
  reader.Open(row_test::S(proc), 16);
  EXPECT_EQ(expected, row_test::Drain(reader).rows);
}

TEST(JsonParser, HostileInputIsReadInLinearTime) {
  const size_t n = size_t(4) << 20;
  // n opening brackets and nothing else give no row.
  const std::string brackets(n, '[');
  const Outcome open = ReadJson(brackets, static_cast<size_t>(-1), 4096, size_t(-1));
  EXPECT_TRUE(open.rows.empty());
  // Each of the n/4 closing brackets ends a row of its own.
  const std::string closers(n / 4, ']');
  PieceSource source(closers);
  CJsonParser reader;
  reader.Open(CSharedHandle<TDataSource>::Borrow(&source), 4096);
  std::vector<Kelu::stringEx> row;
  size_t rows = 0;
  while (reader.GetNextRow(row)) ++rows;
  EXPECT_EQ(n / 4, rows);
  std::string escapes = "[\"";
  for (size_t i = 0; i < n / 8; ++i) escapes += "\\uD83D\\u";
  escapes += "\"]";
  const Outcome decoded = ReadJson(escapes, static_cast<size_t>(-1), 4096, size_t(-1));
  ASSERT_EQ(1u, decoded.rows.size());
  const Outcome refused =
      ReadJson("[\"" + std::string(n, 'y'), static_cast<size_t>(-1), 4096, 65535);
  EXPECT_EQ(Kelu::CSV_ERR_ROW_QUOTA, refused.code);
}

}  // namespace
