// CCsvParser: the row grammar, its failures and their texts, the quota, line
// end marks and their detection, block boundaries, sources that end oddly, and
// the life cycle.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/sanitizer.h"
#include "data/memobj.h"
#include "file/sysfile.h"
#include "registry/rowcodec.h"
#include "file/file_test_util.h"
#include "registry/rowcodec_test_util.h"

namespace {

using Kelu::CCsvParser;
using Kelu::CSharedHandle;
using Kelu::TDataSource;
using row_test::Outcome;
using row_test::PieceSource;
using row_test::ReadCsv;
using row_test::Rows;

// Every block size and source piece size must give the same rows.
const uint32_t kBlocks[] = {1, 2, 3, 8, 4096};

// One input and the rows it must give; an empty Rows means no row at all, as the empty string
// gives.
struct Case {
  const char* input;
  Rows rows;
};

TEST(CsvParser, RowsOfTheGrammarAtEveryBlockSize) {
  // A quote opens a field only as its first character ("a'b" stays bare), and two quotes inside a
  // quoted field make one. A delimiter or line end inside quotes is text, a last row needs no line
  // end, and a lone line end is one row of one empty field.
  const std::vector<Case> cases = {
      {"a;b;c\n", {{"a", "b", "c"}}},
      {"a;;c\n", {{"a", "", "c"}}},
      {"a;b;\n", {{"a", "b", ""}}},
      {"\n", {{""}}},
      {"'a;b';c\n", {{"a;b", "c"}}},
      {"'a''b'\n", {{"a'b"}}},
      {"''\n", {{""}}},
      {"a'b;c\n", {{"a'b", "c"}}},
      {"'a\nb'\n", {{"a\nb"}}},
      {"a;b", {{"a", "b"}}},
      {"a;", {{"a", ""}}},
      {"", {}},
      {"a\nb\n\nc", {{"a"}, {"b"}, {""}, {"c"}}},
      {"'a';'b'\n'c'", {{"a", "b"}, {"c"}}},
      {"'a''''';''''\n", {{"a''", "'"}}},
      {" a ; b \n", {{" a ", " b "}}},        // nothing is trimmed
      {"a;b\r\n", {{"a", "b\r"}}},             // a CR before LF stays in the field
      {"'';''\n", {{"", ""}}},
  };
  for (const Case& c : cases) {
    for (uint32_t block : kBlocks) {
      // The one value is both the source's piece size and the parser's block size, so at 1, 2 and
      // 3 every quote, delimiter and line end falls across a refill somewhere.
      const Outcome got = ReadCsv(c.input, "\n", block, block);
      EXPECT_FALSE(got.failed) << c.input << " block " << block << ": " << got.message;
      EXPECT_EQ(c.rows, got.rows) << "input [" << c.input << "] block " << block;
    }
  }
}

TEST(CsvParser, NulBytesAreOrdinaryCharacters) {
  // The explicit length 8 keeps the two NULs, which construction from a plain C string would stop
  // at.
  const std::string input("a\0b;'\0'\n", 8);
  for (uint32_t block : kBlocks) {
    const Outcome got = ReadCsv(input, "\n", block, block);
    EXPECT_EQ((Rows{{std::string("a\0b", 3), std::string(1, '\0')}}), got.rows);
  }
}

TEST(CsvParser, OtherDelimiterAndQuoteCharacters) {
  // A piece size of static_cast<size_t>(-1) lets the source hand over all its bytes in one Read;
  // the trailing arguments are the quota, the delimiter and the quote.
  const Outcome got = ReadCsv("a,\"b,c\",\"d\"\"e\"\n", "\n", static_cast<size_t>(-1), 4096,
                              Kelu::CSV_DEFAULT_ROW_QUOTA, ',', '"');
  EXPECT_EQ((Rows{{"a", "b,c", "d\"e"}}), got.rows);
  // The store's nested form: ";" and the grave accent.
  const Outcome nested = ReadCsv("`a;b`;c", "\n", static_cast<size_t>(-1), 4096, 65535, ';', '`');
  EXPECT_EQ((Rows{{"a;b", "c"}}), nested.rows);
}

TEST(CsvParser, QuoteFollowedByAnotherCharacterFailsWithItsText) {
  struct Bad {
    std::string input;
    std::string shown;  // the char line's value
  };
  const std::vector<Bad> cases = {
      {"'a'x;\n", "x (0x78)"},
      {std::string("'a'\x80;\n"), "\x80 (0xffffff80)"},
      {std::string("'a'\0;\n", 6), std::string("\0 (0)", 5)},
  };
  for (const Bad& c : cases) {
    for (uint32_t block : kBlocks) {
      const Outcome got = ReadCsv(c.input, "\n", block, block);
      // ASSERT rather than EXPECT: the code and message checks below only make sense once the read
      // has failed.
      ASSERT_TRUE(got.failed);
      EXPECT_EQ(Kelu::CSV_ERR_QUOTING, got.code);
      // The char line shows the byte and then its value in hex as a signed char widened to int, so
      // 0x80 reads 0xffffff80 and NUL reads 0; the content line is the field just closed.
      EXPECT_EQ(
          "CCsvParser::GetNextRow - delimiter or line end mark not follow by end of qouter\n"
          "  char    = " + c.shown + "\n"
          "  expect  = ;\n"
          "  content = a",
          got.message);
      EXPECT_EQ((row_test::Row{"a"}), got.partial);  // the field just closed stays
    }
  }
}

TEST(CsvParser, DataEndingInsideAQuotedFieldFails) {
  for (uint32_t block : kBlocks) {
    // The first row completes before the failure. In the second, the ';' after the opening quote
    // is content, so the unclosed field reads ab;c and only 1 is kept as partial.
    const Outcome got = ReadCsv("x\n1;'ab;c", "\n", block, block);
    EXPECT_EQ((Rows{{"x"}}), got.rows);
    ASSERT_TRUE(got.failed);
    EXPECT_EQ(Kelu::CSV_ERR_QUOTING, got.code);
    EXPECT_EQ(
        "CCsvParser::GetNextRow - the last qouted field is not closed correctly\n"
        "  content = ab;c",
        got.message);
    EXPECT_EQ((row_test::Row{"1"}), got.partial);
  }
}

TEST(CsvParser, ReadingGoesOnAfterAFailureFromTheCursor) {
  // The quote, a and quote fill the first 3-byte block, so the offending x is the first byte of
  // the second.
  PieceSource source("'a'x;b\nc\n");
  CCsvParser reader;
  reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ';', '\'', row_test::S("\n"), 3);
  std::vector<Kelu::stringEx> row;
  // The throw consumes the x but not the ';' after it, so the next call begins with an empty
  // field.
  EXPECT_THROW(reader.GetNextRow(row), Kelu::csvExp);
  ASSERT_TRUE(reader.GetNextRow(row));
  EXPECT_EQ((row_test::Row{"", "b"}), row_test::ToRow(row));  // starts at the ";"
  ASSERT_TRUE(reader.GetNextRow(row));
  EXPECT_EQ((row_test::Row{"c"}), row_test::ToRow(row));
  EXPECT_FALSE(reader.GetNextRow(row));
}

TEST(CsvParser, RowQuotaCountsCharactersBeforeTheLineEnd) {
  struct Quota {
    const char* input;
    size_t quota;
    bool fails;
  };
  // Without a line end, one character more passes: abc at quota 2 and a at 0 are read, while abcd
  // and a followed by LF fail. Quotes and delimiters count like any other character, so 'ab' and
  // a;bc exceed 3.
  const Quota cases[] = {
      {"ab\n", 2, false},  {"abc\n", 2, true},  {"abc", 2, false},  {"abcd", 2, true},
      {"'a'\n", 3, false}, {"'ab'\n", 3, true}, {"a;b\n", 3, false}, {"a;bc\n", 3, true},
      {"\n", 0, false},    {"a\n", 0, true},    {"a", 0, false},
  };
  for (const Quota& c : cases) {
    for (uint32_t block : kBlocks) {
      const Outcome got = ReadCsv(c.input, "\n", block, block, c.quota);
      EXPECT_EQ(c.fails, got.failed) << c.input << " quota " << c.quota << " block " << block;
      if (c.fails) {
        EXPECT_EQ(Kelu::CSV_ERR_ROW_QUOTA, got.code);
        EXPECT_EQ("CCsvParser::GetNextRow - out of row length quota\n  current quota = " +
                      std::to_string(c.quota),
                  got.message);
      }
    }
  }
  // Each row has the quota anew.
  EXPECT_EQ((Rows{{"ab"}, {"cd"}, {"ef"}}), ReadCsv("ab\ncd\nef\n", "\n", 1, 1, 2).rows);
}

TEST(CsvParser, TwoCharacterLineEndSkipsTheCharacterAfterItsFirst) {
  for (uint32_t block : kBlocks) {
    // With CR LF as the mark, the CR ends the row and the byte after it is dropped whatever it is,
    // so that byte never reaches the next row.
    EXPECT_EQ((Rows{{"a", "b"}, {"c"}}), ReadCsv("a;b\r\nc\r\n", "\r\n", block, block).rows);
    // A lone CR takes the next character with it.
    EXPECT_EQ((Rows{{"a"}, {"", "c"}}), ReadCsv("a\rb;c", "\r\n", block, block).rows);
    // The data ends inside the mark: the row ends there, nothing more is read.
    EXPECT_EQ((Rows{{"a"}}), ReadCsv("a\r", "\r\n", block, block).rows);
    // A mark longer than two characters ends the row the same way when the data stops right after
    // its first character.
    EXPECT_EQ((Rows{{"a"}}), ReadCsv("a\r", "\r\n\n\n", block, block).rows);
  }
}

TEST(CsvParser, EmptyLineEndMarkIsDetectedFromTheFirstBlock) {
  struct Detect {
    std::string input;
    Rows rows;
    size_t quota;
  };
  const size_t kQuota = Kelu::CSV_DEFAULT_ROW_QUOTA;
  const std::string longField(70000, 'x');  // longer than the first read
  // Each input is read with an empty mark, so the parser must find CR LF, CR or LF outside quotes,
  // or split nothing when none appears. In the last case the row is 15 characters, one under the
  // quota of 16, so its CR is the sixteenth byte and its LF the seventeenth.
  const std::vector<Detect> cases = {
      {"a;b\r\nc\r\n", {{"a", "b"}, {"c"}}, kQuota},
      {"a\rb\r", {{"a"}, {"b"}}, kQuota},
      {"a\nb\n", {{"a"}, {"b"}}, kQuota},
      {"ab", {{"ab"}}, kQuota},
      {"", {}, kQuota},
      // Only the line ends outside quoted fields count.
      {"a;'x\ny';b\r\nc\r\n", {{"a", "x\ny", "b"}, {"c"}}, kQuota},
      {"'x\ry\rz';b\n", {{"x\ry\rz", "b"}}, kQuota},
      {"'a''\nb\n'\rc\r", {{"a'\nb\n"}, {"c"}}, kQuota},   // a doubled quote stays inside
      {"a'b\r\n'c\nd'\r\n", {{"a'b"}, {"c\nd"}}, kQuota},  // a quote opens a field only first
      // A first row longer than the first read, and a CR LF pair that read cuts.
      {"'" + longField + "'\r\nb\r\n", {{longField}, {"b"}}, kQuota},
      {"abc;defghijklmn\r\nx\r\n", {{"abc", "defghijklmn"}, {"x"}}, 16},
  };
  for (const Detect& c : cases) {
    for (uint32_t block : kBlocks) {
      // The source gives everything at once, or a few bytes per Read.
      for (size_t piece : {static_cast<size_t>(-1), size_t(3)}) {
        // The empty line end string asks for detection; a piece of 3 feeds the bytes in threes, so
        // a mark's two bytes can arrive in separate reads.
        const Outcome got = ReadCsv(c.input, "", piece, block, c.quota);
        EXPECT_FALSE(got.failed) << got.message;
        EXPECT_EQ(c.rows, got.rows)
            << c.input.substr(0, 40) << " block " << block << " piece " << piece;
      }
    }
  }
  // A block larger than the quota still fits the buffer at each refill.
  std::string big;
  // 200 rows of 9 bytes make 1800 bytes, so the second 1000-byte block starts inside a row, while
  // each row's 7 characters before its CR LF stay under the quota of 16.
  for (int i = 0; i < 200; ++i) big += "abc;def\r\n";
  const Outcome got = ReadCsv(big, "", static_cast<size_t>(-1), 1000, 16);
  EXPECT_FALSE(got.failed) << got.message;
  EXPECT_EQ(200u, got.rows.size());
  EXPECT_EQ((row_test::Row{"abc", "def"}), got.rows.back());
}

TEST(CsvParser, ByteOrderMarkIsDroppedOnRequestBeforeTheFirstField) {
  // EF BB BF is the UTF-8 byte order mark.
  const std::string bom = "\xEF\xBB\xBF";
  struct Mark {
    std::string input;
    std::string lineEnd;
    bool dropped;
    Rows rows;
  };
  // Only a whole mark at the very start is dropped: one inside a row is field text, and the mark's
  // first two bytes alone are not taken for it.
  const std::vector<Mark> cases = {
      {bom + "'a;b';c\n", "\n", true, {{"a;b", "c"}}},
      {bom + "'a\nb';c\r\nd\r\n", "", true, {{"a\nb", "c"}, {"d"}}},  // detected too
      {bom, "\n", true, {}},
      {"x;" + bom + "\n", "\n", false, {{"x", bom}}},
      {"\xEF\xBB;x\n", "\n", false, {{"\xEF\xBB", "x"}}},
  };
  for (const Mark& c : cases) {
    for (uint32_t block : kBlocks) {
      // Source pieces and blocks share one size, so at 1 and 2 the mark arrives split across
      // reads.
      PieceSource source(c.input, block);
      CCsvParser reader;
      reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ';', '\'', row_test::S(c.lineEnd),
                  block);
      EXPECT_EQ(c.dropped, reader.SkipByteOrderMark()) << c.input << " block " << block;
      // A second call finds no mark left to drop.
      EXPECT_FALSE(reader.SkipByteOrderMark());
      EXPECT_EQ(c.rows, row_test::Drain(reader).rows) << c.input << " block " << block;
    }
  }
  // Unasked, and once a row was read, the mark is text.
  EXPECT_EQ((Rows{{bom + "'a'"}}), ReadCsv(bom + "'a'\n").rows);
  PieceSource source("a\n" + bom + "b\n");
  CCsvParser reader;
  reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ';', '\'', row_test::S("\n"), 4096);
  std::vector<Kelu::stringEx> row;
  ASSERT_TRUE(reader.GetNextRow(row));
  EXPECT_FALSE(reader.SkipByteOrderMark());
  EXPECT_EQ((Rows{{bom + "b"}}), row_test::Drain(reader).rows);
}

TEST(CsvParser, ReadThatBringsNothingEndsTheData) {
  // The source denies its end but has nothing more to give.
  for (uint32_t block : kBlocks) {
    // The inputs stop in four states: inside a bare field (LF is not the mark here), inside the CR
    // LF mark, right after a closing quote, and right after a delimiter.
    for (const char* input : {"a;b\nc", "a;b\r", "'a'", "a;"}) {
      PieceSource source(input, block, true);
      CCsvParser reader;
      reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ';', '\'', row_test::S("\r\n"),
                  block);
      const Outcome got = row_test::Drain(reader, 10);
      EXPECT_FALSE(got.failed) << input;
      // The row count is bounded, not fixed: the reader must stop without failing and give at
      // least the first row.
      EXPECT_LE(got.rows.size(), 2u) << input;
      EXPECT_FALSE(got.rows.empty()) << input;
    }
  }
}

TEST(CsvParser, UnattachedAndClosedReadersReadNothing) {
  CCsvParser reader;
  std::vector<Kelu::stringEx> row = {row_test::S("stale")};
  // A reader never opened reports end of data, and GetNextRow clears the caller's row before
  // returning false.
  EXPECT_TRUE(reader.IsEof());
  EXPECT_FALSE(reader.GetNextRow(row));
  EXPECT_TRUE(row.empty());

  PieceSource source("a\nb\n");
  // Block 2 takes exactly the first row's two bytes, so nothing of the second row is buffered
  // after it.
  reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ';', '\'', row_test::S("\n"), 2);
  EXPECT_FALSE(reader.IsEof());
  ASSERT_TRUE(reader.GetNextRow(row));
  EXPECT_FALSE(reader.IsEof());  // "b\n" not read yet
  // After Close the reader behaves as if it had never been opened.
  reader.Close();
  row = {row_test::S("stale")};
  EXPECT_TRUE(reader.IsEof());
  EXPECT_FALSE(reader.GetNextRow(row));
  EXPECT_TRUE(row.empty());
}

TEST(CsvParser, ZeroBlockSizeIsRefusedAndTheReaderKeepsItsSource) {
  PieceSource source("a\nb\n");
  CCsvParser reader;
  reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ';', '\'', row_test::S("\n"), 2);
  std::vector<Kelu::stringEx> row;
  ASSERT_TRUE(reader.GetNextRow(row));
  PieceSource other("x\n");
  kelu_test::ScratchDir dir;
  kelu_test::WriteFile(dir.File("rows.csv"), "x\n");
  // Every form of Open is tried with block size 0: a borrowed source, an existing file and a
  // missing one; each must throw the argument error.
  const std::function<void()> kOpens[] = {
      [&] {
        reader.Open(CSharedHandle<TDataSource>::Borrow(&other), ';', '\'', row_test::S("\n"), 0);
      },
      [&] {
        // (an undetected line end would otherwise parse one block and stop)
        reader.Open(CSharedHandle<TDataSource>::Borrow(&other), ';', '\'', row_test::S(""), 0);
      },
      [&] { reader.Open(row_test::S(dir.File("rows.csv")), ';', '\'', row_test::S("\n"), 0); },
      [&] { reader.Open(row_test::S(dir.File("missing.csv")), ';', '\'', row_test::S("\n"), 0); },
  };
  for (const auto& open : kOpens) {
    try {
      open();
      ADD_FAILURE() << "a block size of 0 was taken";
    } catch (Kelu::csvExp& e) {
      EXPECT_EQ(Kelu::CSV_ERR_ARGUMENT, e.code);
      EXPECT_EQ("CCsvParser::Open - invalid block size\n  block size = 0",
                row_test::Str(e.message));
    }
  }
  // The new source was never read, and the old one is still attached, so the next row is b.
  EXPECT_EQ(0u, other.reads);
  ASSERT_TRUE(reader.GetNextRow(row));
  EXPECT_EQ((row_test::Row{"b"}), row_test::ToRow(row));
}

TEST(CsvParser, ReopeningDropsTheOldSourcesBufferedBytes) {
  PieceSource first("a\nb\nc\n");
  PieceSource second("x\n");
  CCsvParser reader;
  // Block 4096 takes all six bytes in the first read, so rows b and c sit buffered when the second
  // Open comes.
  reader.Open(CSharedHandle<TDataSource>::Borrow(&first), ';', '\'', row_test::S("\n"), 4096);
  std::vector<Kelu::stringEx> row;
  ASSERT_TRUE(reader.GetNextRow(row));
  reader.Open(CSharedHandle<TDataSource>::Borrow(&second), ';', '\'', row_test::S("\n"), 4096);
  const Outcome rest = row_test::Drain(reader);
  EXPECT_EQ((Rows{{"x"}}), rest.rows);
  EXPECT_TRUE(reader.IsEof());
}

TEST(CsvParser, CountedSourceIsReleasedByCloseAndSharedWithTheCaller) {
  CSharedHandle<TDataSource> source(new PieceSource("a\n"));
  CCsvParser reader;
  reader.Open(source, ';', '\'', row_test::S("\n"), 16);
  // The caller's handle and the reader's each hold one reference.
  EXPECT_EQ(2, source.GetRefCount());
  reader.Open(source, ';', '\'', row_test::S("\n"), 16);  // the same object again
  // Opening the source the reader already holds adds no reference.
  EXPECT_EQ(2, source.GetRefCount());
  reader.Close();
  EXPECT_EQ(1, source.GetRefCount());
}

TEST(CsvParser, FieldsTheCallerKeptAreNotReusedForLaterRows) {
  PieceSource source("first;second\nthird;fourth\nfifth;sixth\n");
  CCsvParser reader;
  // Block 5 is shorter than every row, so later rows are read over several refills while kept and
  // keptRow still hold the first row's fields.
  reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ';', '\'', row_test::S("\n"), 5);
  std::vector<Kelu::stringEx> row;
  ASSERT_TRUE(reader.GetNextRow(row));
  const Kelu::stringEx kept = row[1];
  const std::vector<Kelu::stringEx> keptRow = row;
  ASSERT_TRUE(reader.GetNextRow(row));
  ASSERT_TRUE(reader.GetNextRow(row));
  EXPECT_EQ("second", row_test::Str(kept));
  EXPECT_EQ((row_test::Row{"first", "second"}), row_test::ToRow(keptRow));
  EXPECT_EQ((row_test::Row{"fifth", "sixth"}), row_test::ToRow(row));
}

TEST(CsvParser, OpensFilesByPath) {
  kelu_test::ScratchDir dir;
  const std::string path = dir.File("rows.csv");
  kelu_test::WriteFile(path, "a;'b;c'\r\nd\r\n");

  CCsvParser reader;
  // Block 3 splits the quoted field and the CR LF pairs across reads.
  reader.Open(row_test::S(path), ';', '\'', Kelu::stringEx(), 3);  // CR LF detected
  EXPECT_EQ((Rows{{"a", "b;c"}, {"d"}}), row_test::Drain(reader).rows);

  // A missing file fails and leaves the reader attached as it was.
  PieceSource source("x\n");
  reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ';', '\'', row_test::S("\n"), 16);
  EXPECT_THROW(reader.Open(row_test::S(dir.File("missing.csv")), ';', '\'', row_test::S("\n"), 16),
               Kelu::sysfileExp);
  EXPECT_EQ((Rows{{"x"}}), row_test::Drain(reader).rows);
}

// A file whose reported size is not its content (0 for /proc) gives the rows
// that the same bytes give from an ordinary file.
TEST(CsvParser, ProcFilesAreReadToTheirEnd) {
  // With NUL, which ends each environment entry, as the delimiter, the rows read from the ordinary
  // copy are the reference the /proc read must match at block 64.
  const std::string proc = "/proc/self/environ";
  kelu_test::ScratchDir dir;
  const std::string copy = dir.File("environ");
  kelu_test::WriteFile(copy, kelu_test::ReadFile(proc));
  CCsvParser reader;
  reader.Open(row_test::S(copy), '\0', '\x01', row_test::S("\n"), 64);
  const Rows expected = row_test::Drain(reader).rows;
  ASSERT_FALSE(expected.empty());
  // (The rows are the environment: only their counts are shown.)
  reader.Open(row_test::S(proc), '\0', '\x01', row_test::S("\n"), 64);
  Rows got = row_test::Drain(reader).rows;
  EXPECT_TRUE(expected == got) << got.size() << " rows of " << expected.size();
  // The line end is detected from what the file holds.
  reader.Open(row_test::S(proc), '\0', '\x01', Kelu::stringEx(), 64);
  got = row_test::Drain(reader).rows;
  EXPECT_TRUE(expected == got) << got.size() << " rows of " << expected.size();
}

TEST(CsvParser, HostileInputIsReadInLinearTime) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  // Long runs inside each state, each well past any block; with a quota the
  // over-long row is refused.
  const size_t n = size_t(4) << 20;
  // n x's, a doubled quote and n semicolons in one quoted field decode to 2n + 1 bytes: the x's,
  // one quote and the semicolons.
  const std::string quoted = "'" + std::string(n, 'x') + "''" + std::string(n, ';') + "'\n";
  // Quota size_t(-1) lifts the limit so the whole field is read.
  const Outcome got = ReadCsv(quoted, "\n", static_cast<size_t>(-1), 4096, size_t(-1));
  ASSERT_EQ(1u, got.rows.size());
  EXPECT_EQ(2 * n + 1, got.rows[0][0].size());

  const std::string delimiters(n, ';');
  // n delimiters and no line end give one row of n + 1 empty fields.
  const Outcome many = ReadCsv(delimiters, "\n", static_cast<size_t>(-1), 4096, size_t(-1));
  ASSERT_EQ(1u, many.rows.size());
  EXPECT_EQ(n + 1, many.rows[0].size());

  // Four MiB of one bare field against a quota of 65535 must end with the quota error.
  const Outcome refused = ReadCsv(std::string(n, 'y'), "\n", static_cast<size_t>(-1), 4096, 65535);
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(Kelu::CSV_ERR_ROW_QUOTA, refused.code);
}

}  // namespace
