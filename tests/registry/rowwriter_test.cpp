// CCsvWriter and CJsonWriter: the bytes of the examples, quoting modes and
// escapes, the threshold's cut into Writes, failing sinks, files by path
// (appending included; what is no regular file refused, for the readers too),
// and write-then-read round trips over random rows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/not_regular.h"
#include "data/memobj.h"
#include "file/file_test_util.h"
#include "file/sysfile.h"
#include "registry/rowcodec.h"
#include "registry/rowcodec_test_util.h"

namespace {

using Kelu::CCsvParser;
using Kelu::CCsvWriter;
using Kelu::CJsonParser;
using Kelu::CJsonWriter;
using Kelu::CSharedHandle;
using Kelu::TDataSink;
using Kelu::TDataSource;
using row_test::FromRow;
using row_test::RecordingSink;
using row_test::Row;
using row_test::Rows;
using row_test::S;

CSharedHandle<TDataSink> Lend(RecordingSink& sink) {
  return CSharedHandle<TDataSink>::Borrow(&sink);
}

std::string WriteCsv(const Rows& rows, int32_t mode, uint32_t threshold = 4096,
                     const std::string& lineBreak = "\n", RecordingSink* keep = nullptr) {
  RecordingSink local;
  RecordingSink& sink = keep != nullptr ? *keep : local;
  {
    CCsvWriter writer(mode);
    writer.Open(Lend(sink), ';', '\'', S(lineBreak), threshold);
    for (const Row& r : rows) writer.WriteRow(FromRow(r));
  }
  return sink.All();
}

std::string WriteJson(const Rows& rows, bool enclose, const std::string& lineBreak,
                      uint32_t threshold = 4096, RecordingSink* keep = nullptr) {
  RecordingSink local;
  RecordingSink& sink = keep != nullptr ? *keep : local;
  {
    CJsonWriter writer;
    writer.Open(Lend(sink), enclose, threshold, S(lineBreak));
    for (const Row& r : rows) writer.WriteRow(FromRow(r));
  }
  return sink.All();
}

TEST(CsvWriter, QuotingModes) {
  const Rows rows = {{"a", "b;c", "d'e"}, {"x"}};
  EXPECT_EQ("a;'b;c';'d''e'\nx", WriteCsv(rows, 0));
  EXPECT_EQ("'a';'b;c';'d''e'\n'x'", WriteCsv(rows, 2));
  EXPECT_EQ("a;'';c", WriteCsv({{"a", "", "c"}}, 1));
  EXPECT_EQ("a;;c", WriteCsv({{"a", "", "c"}}, 0));
  EXPECT_EQ("a;;c", WriteCsv({{"a", "", "c"}}, 7));  // any other mode acts as 0
  EXPECT_EQ("'a\nb';   ", WriteCsv({{"a\nb", "   "}}, 0));
  EXPECT_EQ("'a\rb'", WriteCsv({{"a\rb"}}, 0, 4096, "\r\n"));  // each line break character
  // CR and LF whatever the line break, so that a reader detecting the line
  // end meets them only between rows.
  EXPECT_EQ("'a\rb';'c\nd'|e", WriteCsv({{"a\rb", "c\nd"}, {"e"}}, 0, 4096, "|"));
  EXPECT_EQ("a\r\nb", WriteCsv({{"a"}, {"b"}}, 0, 4096, "\r\n"));
  EXPECT_EQ("a\nb", WriteCsv({{"a"}, {"b"}}, 0, 4096, ""));  // empty: "\n"
  EXPECT_EQ("\n\na", WriteCsv({{}, {}, {"a"}}, 0));  // empty rows: only their separators
  EXPECT_EQ(std::string("'\0''';", 6), WriteCsv({{std::string("\0'", 2), ""}}, 0));
}

TEST(CsvWriter, ThresholdCutsTheSameBytesIntoSmallWrites) {
  const Rows rows = {{"alpha", "be;ta", "ga'mma"}, {"", "x"}, {"a longer unquoted field"}};
  for (int32_t mode : {0, 1, 2}) {
    RecordingSink small;
    const std::string cut = WriteCsv(rows, mode, 8, "\r\n", &small);
    EXPECT_EQ(WriteCsv(rows, mode, 1 << 20, "\r\n"), cut);
    EXPECT_GT(small.writes.size(), 4u);
    for (const std::string& w : small.writes) {
      // A piece may pass the threshold alone; single bytes never do.
      EXPECT_TRUE(w.size() <= 8 || w.find("a longer") != std::string::npos) << w;
    }
  }
  // Threshold 0: every byte is its own Write.
  RecordingSink each;
  WriteCsv({{"ab"}}, 2, 0, "\n", &each);
  EXPECT_EQ((std::vector<std::string>{"'", "a", "b", "'"}), each.writes);
}

TEST(CsvWriter, FailedWriteKeepsThePendingBytes) {
  RecordingSink sink;
  sink.failAt = 1;
  CCsvWriter writer;
  writer.Open(Lend(sink), ';', '\'', S("\n"), 4);
  // The delimiter fills the buffer; its Write fails and "d" is never put.
  EXPECT_THROW(writer.WriteRow(FromRow({"abc", "d"})), Kelu::csvExp);
  writer.WriteRow(FromRow({"e"}));
  writer.Flush();
  EXPECT_EQ("abc;e", sink.All());
  EXPECT_EQ(1, sink.flushes);
}

TEST(CsvWriter, CloseAndReopenWriteOutWithoutFlushing) {
  RecordingSink first;
  RecordingSink second;
  CCsvWriter writer;
  writer.WriteRow(FromRow({"ignored"}));  // no sink: nothing happens
  writer.Flush();
  writer.Open(Lend(first), ';', '\'', S("\n"), 4096);
  writer.WriteRow(FromRow({"a"}));
  writer.Open(Lend(second), ',', '"', S("\n"), 4096);
  writer.WriteRow(FromRow({"b,c", "d;e"}));  // the new delimiter and quote
  writer.Close();
  writer.WriteRow(FromRow({"ignored"}));
  EXPECT_EQ("a", first.All());
  EXPECT_EQ("\"b,c\",d;e", second.All());
  EXPECT_EQ(0, first.flushes + second.flushes);
}

TEST(CsvWriter, FilesAreTruncatedOrAppendedTo) {
  kelu_test::ScratchDir dir;
  const std::string path = dir.File("rows.csv");
  kelu_test::WriteFile(path, "old content that is long\n");
  {
    CCsvWriter writer;
    writer.Open(S(path), ';', '\'', true, S("\n"), 4096);
    writer.WriteRow(FromRow({"new", "row"}));
  }
  EXPECT_EQ("old content that is long\nnew;row", kelu_test::ReadFile(path));
  {
    CCsvWriter writer;
    writer.Open(S(path), ';', '\'', false, S("\n"), 4096);
    writer.WriteRow(FromRow({"only"}));
  }
  EXPECT_EQ("only", kelu_test::ReadFile(path));
  {
    CCsvWriter writer;
    writer.Open(S(dir.File("fresh.csv")), ';', '\'', true, S("\n"), 4096);
    writer.WriteRow(FromRow({"a"}));
    // The file is held exclusively while the writer has it.
    CCsvParser reader;
    EXPECT_THROW(reader.Open(S(dir.File("fresh.csv")), ';', '\'', S("\n"), 64), Kelu::sysfileExp);
  }
  EXPECT_EQ("a", kelu_test::ReadFile(dir.File("fresh.csv")));
  CCsvWriter writer;
  EXPECT_THROW(writer.Open(S(dir.File("no/such/dir.csv")), ';', '\'', false, S("\n"), 64),
               Kelu::sysfileExp);
}

TEST(JsonWriter, DocumentsAndEscapes) {
  EXPECT_EQ("[\n[\"a\",\"b\"],\n[\"c\"]\n]", WriteJson({{"a", "b"}, {"c"}}, true, "\n"));
  EXPECT_EQ("[\"a\",\"b\"]", WriteJson({{"a", "b"}}, false, ""));
  EXPECT_EQ("[]", WriteJson({{}}, false, ""));
  EXPECT_EQ("[\"a\"],[\"b\"]", WriteJson({{"a"}, {"b"}}, false, ""));
  EXPECT_EQ("[\n\n]", WriteJson({}, true, "\n"));
  EXPECT_EQ("[\"\\r\\n\\\"\\\\\"]", WriteJson({{"\r\n\"\\"}}, false, ""));
  // Every control character is escaped; bytes from 0x80 and DEL pass.
  EXPECT_EQ("[\"\\t\\b\\f\\u0001\\u001f\\u0000/\x7f\xc3\xa9\"]",
            WriteJson({{std::string("\t\b\f\x01\x1f\0/\x7f\xc3\xa9", 10)}}, false, ""));
}

TEST(JsonWriter, ThresholdCutsTheSameBytesIntoSmallWrites) {
  const Rows rows = {{"alpha", "b\"e\\ta"}, {"\x01\x02", ""}, {"last"}};
  RecordingSink small;
  const std::string cut = WriteJson(rows, true, "\r\n", 8, &small);
  EXPECT_EQ(WriteJson(rows, true, "\r\n", 1 << 20), cut);
  EXPECT_GT(small.writes.size(), 4u);
  for (const std::string& w : small.writes) EXPECT_LE(w.size(), 8u + 5u) << w;
}

TEST(JsonWriter, ReopenClosesTheDocumentOnce) {
  RecordingSink first;
  RecordingSink second;
  CJsonWriter writer;
  writer.Open(Lend(first), true, 4096, S("\n"));
  writer.WriteRow(FromRow({"a"}));
  writer.Open(Lend(second), false, 4096, S(""));
  writer.WriteRow(FromRow({"b"}));
  writer.Flush();
  writer.Close();
  writer.Close();
  EXPECT_EQ("[\n[\"a\"]\n]", first.All());
  EXPECT_EQ("[\"b\"]", second.All());
  EXPECT_EQ(0, first.flushes);
  EXPECT_EQ(1, second.flushes);

  // A Close whose Write fails puts the closing bracket once.
  RecordingSink failing;
  failing.failAt = 1;
  {
    CJsonWriter w;
    w.Open(Lend(failing), true, 4096, S("\n"));
    EXPECT_THROW(w.Close(), Kelu::csvExp);
  }
  EXPECT_EQ("[\n\n]", failing.All());
}

TEST(JsonWriter, FilesByPath) {
  kelu_test::ScratchDir dir;
  const std::string path = dir.File("rows.json");
  kelu_test::WriteFile(path, "a much longer old content");
  {
    CJsonWriter writer;
    writer.Open(S(path), true, 8, S("\n"));
    writer.WriteRow(FromRow({"x"}));
  }
  EXPECT_EQ("[\n[\"x\"]\n]", kelu_test::ReadFile(path));
}

// A FIFO at the name (another user's, in a shared directory), reached
// directly or through a link, or put in a regular file's place after it was
// looked at, and a device: every opening by path refuses it at once, as a
// failed open with its reason, and leaves it as it was (a FIFO without a
// peer would keep the open waiting for ever).
TEST(RowCodecs, FilesByPathRefuseWhatIsNoRegularFileWithoutWaiting) {
  kelu_test::ScratchDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  ASSERT_EQ(0, symlink("fifo", dir.File("link").c_str()));
  const std::string swapped = kelu_test::SwappedAtOpen() = dir.File("swapped");
  // A device of /dev/null's numbers; only root may make one.
  const std::string device = dir.File("null");
  const bool madeDevice = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const struct {
    const char* where;
    std::function<void(const Kelu::stringEx&)> open;
  } kOpenings[] = {
      {"CCsvWriter::Open",
       [](const Kelu::stringEx& p) { CCsvWriter().Open(p, ';', '\'', false, S("\n"), 64); }},
      {"CCsvWriter::Open",
       [](const Kelu::stringEx& p) { CCsvWriter().Open(p, ';', '\'', true, S("\n"), 64); }},
      {"CJsonWriter::Open",
       [](const Kelu::stringEx& p) { CJsonWriter().Open(p, true, 64, S("")); }},
      {"CCsvParser::Open",
       [](const Kelu::stringEx& p) { CCsvParser().Open(p, ';', '\'', S(""), 64); }},
      {"CJsonParser::Open", [](const Kelu::stringEx& p) { CJsonParser().Open(p, 64); }},
  };
  const struct {
    std::string path;
    const char* type;
    bool swap;
  } kNames[] = {
      {fifo, "fifo", false},
      {dir.File("link"), "fifo", false},
      {swapped, "fifo", true},
      {madeDevice ? device : std::string(), "character device", false},
  };
  for (const auto& o : kOpenings) {
    for (const auto& n : kNames) {
      if (n.path.empty()) continue;
      if (n.swap) {
        unlink(n.path.c_str());
        kelu_test::WriteFile(n.path, "regular");
      }
      const std::string expected = std::string(o.where) +
                                   " - not a regular file\n  file path = " + n.path +
                                   "\n  file type = " + n.type;
      EXPECT_EQ(0, kelu_test::RefusedInChild<Kelu::sysfileExp>([&] { o.open(S(n.path)); },
                                                                n.swap, expected))
          << o.where << " " << n.path << " (1: opened, -1: still waiting)";
      struct stat st;
      EXPECT_EQ(0, stat(n.path.c_str(), &st)) << n.path;
      EXPECT_FALSE(S_ISREG(st.st_mode)) << n.path;
    }
  }
}

// A sink that takes part of a Write is given the rest; one that takes
// nothing more fails with ioExp 9 (whatever the writer was doing: here a
// Flush), and what it took is not handed over again: once it takes bytes
// again, the output is whole, every byte once.
TEST(RowWriters, ShortWritesAreCompletedAndWhatASinkTookIsNotWrittenTwice) {
  const Rows rows = {{"alpha", "be;ta"}, {"ga'mma", "d\"elta"}};
  CCsvWriter csv(0);
  CJsonWriter json;
  struct Case {
    const char* what;
    std::function<void(RecordingSink&)> writeAndFlush;
    std::function<void()> close;
    std::string whole;
  };
  const Case kCases[] = {
      {"csv",
       [&](RecordingSink& sink) {
         csv.Open(Lend(sink), ';', '\'', S("\n"), 4096);
         for (const Row& r : rows) csv.WriteRow(FromRow(r));
         csv.Flush();
       },
       [&] { csv.Close(); }, WriteCsv(rows, 0)},
      {"json",
       [&](RecordingSink& sink) {
         json.Open(Lend(sink), true, 4096, S("\n"));
         for (const Row& r : rows) json.WriteRow(FromRow(r));
         json.Flush();
       },
       [&] { json.Close(); }, WriteJson(rows, true, "\n")},
  };
  for (const Case& c : kCases) {
    RecordingSink sink;
    bool stalled = true;
    sink.take = [&](int call) -> size_t { return call == 1 ? 3 : stalled ? 0 : 2; };
    try {
      c.writeAndFlush(sink);
      ADD_FAILURE() << c.what << ": the Flush into a sink that takes nothing succeeded";
    } catch (const Kelu::ioExp& e) {
      EXPECT_EQ(Kelu::DATA_ERR_WRITE, e.code) << c.what;
      EXPECT_EQ(0u, row_test::Str(e.message).find("WriteAll - the data sink takes no more bytes"))
          << c.what << ": " << row_test::Str(e.message);
    }
    EXPECT_EQ(c.whole.substr(0, 3), sink.All()) << c.what;
    stalled = false;
    c.close();
    EXPECT_EQ(c.whole, sink.All()) << c.what;
    EXPECT_EQ(0, sink.flushes) << c.what;
  }
}

// Random rows of fields drawn from bytes that matter to the formats.
Rows RandomRows(std::mt19937& rng, bool allowEmptyRows) {
  static const char kBytes[] = "ab;'\"`,\\[]\r\n\t \x01\x80\xff/u0";
  std::uniform_int_distribution<int> rowCount(1, 6), fieldCount(allowEmptyRows ? 0 : 1, 5),
      length(0, 12), pick(0, sizeof kBytes - 1);
  Rows rows(static_cast<size_t>(rowCount(rng)));
  for (Row& row : rows) {
    row.resize(static_cast<size_t>(fieldCount(rng)));
    for (std::string& f : row) {
      const int n = length(rng);
      for (int i = 0; i < n; ++i) f += kBytes[pick(rng)];  // the final NUL included
    }
  }
  return rows;
}

TEST(RowCodecs, WrittenRowsReadBackTheSame) {
  std::mt19937 rng(20261212);
  for (int round = 0; round < 400; ++round) {
    const Rows rows = RandomRows(rng, false);
    for (const char* lineBreak : {"\n", "\r\n", "\r"}) {
      for (int32_t mode : {1, 2}) {
        const std::string text = WriteCsv(rows, mode, 8, lineBreak);
        for (uint32_t block : {1u, 7u, 4096u}) {
          // The line end given, and detected.
          for (const std::string& lineEnd : {std::string(lineBreak), std::string()}) {
            const row_test::Outcome back =
                row_test::ReadCsv(text, lineEnd, static_cast<size_t>(-1), block, size_t(-1));
            ASSERT_FALSE(back.failed) << back.message;
            ASSERT_EQ(rows, back.rows) << "mode " << mode << " text [" << text << "]";
          }
        }
      }
    }
    const std::string json = WriteJson(rows, false, "\n", 8);
    for (uint32_t block : {1u, 7u, 4096u}) {
      const row_test::Outcome back =
          row_test::ReadJson(json, static_cast<size_t>(-1), block, size_t(-1));
      ASSERT_FALSE(back.failed) << back.message;
      ASSERT_EQ(rows, back.rows) << json;
    }
    // In an enclosing array the rows come back followed by one empty field.
    Rows enclosed = rows;
    enclosed.push_back({""});
    EXPECT_EQ(enclosed, row_test::ReadJson(WriteJson(rows, true, "\r\n"), static_cast<size_t>(-1),
                                           4096, size_t(-1))
                            .rows);
  }
}

TEST(RowCodecs, NestedFormOverMemoryObjects) {
  // The store's way: a writer and a reader on memory objects on the stack.
  Kelu::CMemSink sink(64);
  {
    CCsvWriter writer;
    writer.Open(CSharedHandle<TDataSink>::Borrow(&sink), ';', '`', S("\n"), 65535);
    writer.WriteRow(FromRow({"one", "t;wo", "th`ree"}));
  }
  Kelu::byteEx bytes;
  sink.GetBuffer(bytes);
  EXPECT_EQ("one;`t;wo`;`th``ree`",
            std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  Kelu::CMemSource source(bytes);
  CCsvParser reader(65535);
  reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ';', '`', S("\n"), 65535);
  EXPECT_EQ((Rows{{"one", "t;wo", "th`ree"}}), row_test::Drain(reader).rows);
}

}  // namespace
