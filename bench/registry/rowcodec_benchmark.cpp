// The row readers against two peers on a 64 MiB file of 8-field rows, made
// once in the benchmark scratch directory (CSV and JSON forms of the same
// rows, written by the library's row writers) and removed at exit:
//   CsvRead/kelu:       CCsvParser over the file, 64 KiB blocks
//   CsvRead/libcsv:     libcsv's csv_parse over 64 KiB reads, its callbacks
//                       collecting each row's fields as std::string
//   JsonRead/kelu:      CJsonParser over the file, 64 KiB blocks
//   JsonRead/rapidjson: RapidJSON's SAX Reader over a FileReadStream with a
//                       64 KiB buffer, its handler collecting each row's strings
// Every reader hands its rows to the caller as owned strings; rows/s is the
// figure to compare. The writers beside theirs are described below.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "data/memobj.h"
#include "registry/rowcodec.h"

#ifdef KELU_HAVE_LIBCSV
#include <csv.h>
#endif
#ifdef KELU_HAVE_RAPIDJSON
#include <rapidjson/filereadstream.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/reader.h>
#include <rapidjson/writer.h>
#endif

namespace {

using Kelu::stringEx;

constexpr size_t kFileSize = size_t(64) << 20;
constexpr uint32_t kBlock = 64 << 10;
constexpr int kFields = 8;

// Fields of 3 to 14 characters; one in twelve holds a delimiter or a quote
// and so is quoted, one in twelve is a number.
std::vector<stringEx> MakeRow(std::mt19937& rng) {
  static const char kAlpha[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-.";
  std::uniform_int_distribution<int> len(3, 14), pick(0, sizeof kAlpha - 2), kind(0, 11);
  std::vector<stringEx> row;
  for (int f = 0; f < kFields; ++f) {
    std::string text;
    const int k = kind(rng);
    if (k == 0) {
      text = std::to_string(rng() % 1000000);
    } else {
      const int n = len(rng);
      for (int i = 0; i < n; ++i) text += kAlpha[pick(rng)];
      if (k == 1) text[text.size() / 2] = ',';
      if (k == 2) text[text.size() / 2] = '"';
    }
    row.push_back(stringEx(text.data(), text.size()));
  }
  return row;
}

struct Files {
  std::string csv;
  std::string json;
  size_t rows = 0;
};

// Writes both files once; they go at exit.
const Files& TestFiles() {
  static const Files files = [] {
    Files f;
    const std::string& dir = kelu_bench::ScratchDir();
    if (dir.empty()) return f;
    f.csv = dir + "/rows.csv";
    f.json = dir + "/rows.json";
    std::mt19937 rng(64);
    Kelu::CCsvWriter csv;
    Kelu::CJsonWriter json;
    csv.Open(stringEx(f.csv.c_str()), ',', '"', false, stringEx("\n"), kBlock);
    json.Open(stringEx(f.json.c_str()), true, kBlock, stringEx("\n"));
    size_t written = 0;
    while (written < kFileSize) {
      const std::vector<stringEx> row = MakeRow(rng);
      csv.WriteRow(row);
      json.WriteRow(row);
      written += kFields;  // separators
      for (const stringEx& field : row) written += field.size();
      ++f.rows;
    }
    csv.Close();
    json.Close();
    static std::string csvPath, jsonPath;
    csvPath = f.csv;
    jsonPath = f.json;
    atexit([] {
      unlink(csvPath.c_str());
      unlink(jsonPath.c_str());
    });
    return f;
  }();
  return files;
}

void Report(benchmark::State& state, size_t rows, size_t bytes) {
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

size_t FileBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Reads every row of path with a library reader opened by open; rows/s
// counts the rows of the data (less the enclosing array's final row for JSON).
template <class Reader, class OpenReader>
void ReadWithKelu(benchmark::State& state, const std::string& path, size_t extraRows,
                  OpenReader open) {
  if (path.empty()) return state.SkipWithError("no scratch directory");
  size_t rows = 0;
  size_t bytes = 0;
  std::vector<stringEx> row;
  for (auto _ : state) {
    Reader reader;
    open(reader, stringEx(path.c_str()));
    size_t n = 0;
    size_t chars = 0;
    while (reader.GetNextRow(row)) {
      ++n;
      for (const stringEx& field : row) chars += field.size();
    }
    benchmark::DoNotOptimize(chars);
    rows += n - extraRows;
    bytes += FileBytes(path);
  }
  Report(state, rows, bytes);
}

void BM_CsvRead_Kelu(benchmark::State& state) {
  ReadWithKelu<Kelu::CCsvParser>(state, TestFiles().csv, 0,
                                 [](Kelu::CCsvParser& reader, const stringEx& path) {
                                   reader.Open(path, ',', '"', stringEx("\n"), kBlock);
                                 });
}
BENCHMARK(BM_CsvRead_Kelu)->Name("CsvRead/kelu")->Unit(benchmark::kMillisecond);

#ifdef KELU_HAVE_LIBCSV
struct CsvRows {
  std::vector<std::string> row;
  size_t rows = 0;
  size_t chars = 0;
};

void CsvField(void* text, size_t length, void* data) {
  CsvRows* out = static_cast<CsvRows*>(data);
  out->row.emplace_back(static_cast<const char*>(text), length);
}

void CsvRowEnd(int, void* data) {
  CsvRows* out = static_cast<CsvRows*>(data);
  for (const std::string& field : out->row) out->chars += field.size();
  out->row.clear();
  ++out->rows;
}

void BM_CsvRead_Libcsv(benchmark::State& state) {
  const Files& files = TestFiles();
  if (files.csv.empty()) return state.SkipWithError("no scratch directory");
  size_t rows = 0;
  size_t bytes = 0;
  std::vector<char> block(kBlock);
  for (auto _ : state) {
    struct csv_parser parser;
    csv_init(&parser, 0);
    CsvRows out;
    const int fd = open(files.csv.c_str(), O_RDONLY);
    ssize_t got;
    while ((got = read(fd, block.data(), block.size())) > 0) {
      csv_parse(&parser, block.data(), static_cast<size_t>(got), CsvField, CsvRowEnd, &out);
    }
    csv_fini(&parser, CsvField, CsvRowEnd, &out);
    csv_free(&parser);
    close(fd);
    benchmark::DoNotOptimize(out.chars);
    rows += out.rows;
    bytes += FileBytes(files.csv);
  }
  Report(state, rows, bytes);
}
BENCHMARK(BM_CsvRead_Libcsv)->Name("CsvRead/libcsv")->Unit(benchmark::kMillisecond);
#endif

void BM_JsonRead_Kelu(benchmark::State& state) {
  // The enclosing array's own "]" reads as one more row.
  ReadWithKelu<Kelu::CJsonParser>(state, TestFiles().json, 1,
                                  [](Kelu::CJsonParser& reader, const stringEx& path) {
                                    reader.Open(path, kBlock);
                                  });
}
BENCHMARK(BM_JsonRead_Kelu)->Name("JsonRead/kelu")->Unit(benchmark::kMillisecond);

#ifdef KELU_HAVE_RAPIDJSON
struct JsonRows : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonRows> {
  std::vector<std::string> row;
  int depth = 0;
  size_t rows = 0;
  size_t chars = 0;
  bool String(const char* text, rapidjson::SizeType length, bool) {
    row.emplace_back(text, length);
    return true;
  }
  bool StartArray() {
    ++depth;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    if (--depth == 1) {
      for (const std::string& field : row) chars += field.size();
      row.clear();
      ++rows;
    }
    return true;
  }
  bool Default() { return true; }
};

void BM_JsonRead_RapidJson(benchmark::State& state) {
  const Files& files = TestFiles();
  if (files.json.empty()) return state.SkipWithError("no scratch directory");
  size_t rows = 0;
  size_t bytes = 0;
  std::vector<char> block(kBlock);
  for (auto _ : state) {
    FILE* file = fopen(files.json.c_str(), "rb");
    rapidjson::FileReadStream stream(file, block.data(), block.size());
    rapidjson::Reader reader;
    JsonRows out;
    reader.Parse(stream, out);
    fclose(file);
    benchmark::DoNotOptimize(out.chars);
    rows += out.rows;
    bytes += FileBytes(files.json);
  }
  Report(state, rows, bytes);
}
BENCHMARK(BM_JsonRead_RapidJson)->Name("JsonRead/rapidjson")->Unit(benchmark::kMillisecond);
#endif

// The writers: 1000 rows of the same kind, written 200 times over into
// /dev/null (the writers' own work, not the disk's, is what differs), each
// writer with a 64 KiB buffer:
//   CsvWrite/kelu:       CCsvWriter (quoting mode 0)
//   CsvWrite/stdio:      fwrite and putc on a FILE with a 64 KiB buffer, the
//                        same quoting (a field holding ',', '"' or LF is
//                        quoted, its quotes doubled)
//   JsonWrite/kelu:      CJsonWriter, one enclosing array, LF between rows
//   JsonWrite/stdio:     fwrite runs and escapes on a FILE, the same escapes
//                        (" \ and every byte below 0x20)
//   JsonWrite/rapidjson: RapidJSON's Writer over a FileWriteStream with a
//                        64 KiB buffer (no LF between rows)
constexpr int kRowSet = 1000;
constexpr int kRepeats = 200;
const char kNull[] = "/dev/null";

const std::vector<std::vector<stringEx>>& WriteSet() {
  static const std::vector<std::vector<stringEx>> rows = [] {
    std::mt19937 rng(8);
    std::vector<std::vector<stringEx>> out;
    for (int i = 0; i < kRowSet; ++i) out.push_back(MakeRow(rng));
    return out;
  }();
  return rows;
}

// Runs write(rows) once per iteration; rows/s counts the rows written, bytes/s
// textBytes, the library's CSV or JSON text of one iteration's rows.
template <class Write>
void WriteRows(benchmark::State& state, size_t textBytes, Write write) {
  const std::vector<std::vector<stringEx>>& rows = WriteSet();
  size_t iterations = 0;
  for (auto _ : state) {
    write(rows);
    ++iterations;
  }
  Report(state, iterations * kRowSet * kRepeats, iterations * textBytes);
}

// The size of one pass over the row set in each form, written by the library.
size_t TextBytes(bool json) {
  Kelu::CMemSink sink;
  {
    Kelu::CSharedHandle<Kelu::TDataSink> handle = Kelu::CSharedHandle<Kelu::TDataSink>::Borrow(&sink);
    Kelu::CCsvWriter csv;
    Kelu::CJsonWriter js;
    if (json) {
      js.Open(handle, true, kBlock, stringEx("\n"));
      for (const std::vector<stringEx>& row : WriteSet()) js.WriteRow(row);
      js.Close();
    } else {
      csv.Open(handle, ',', '"', stringEx("\n"), kBlock);
      for (const std::vector<stringEx>& row : WriteSet()) csv.WriteRow(row);
      csv.Close();
    }
  }
  Kelu::byteEx bytes;
  sink.GetBuffer(bytes);
  return bytes.size() * kRepeats;
}

FILE* OpenNull(std::vector<char>& buffer) {
  FILE* file = fopen(kNull, "wb");
  if (file != nullptr) setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  return file;
}

void BM_CsvWrite_Kelu(benchmark::State& state) {
  WriteRows(state, TextBytes(false), [](const std::vector<std::vector<stringEx>>& rows) {
    Kelu::CCsvWriter writer;
    writer.Open(stringEx(kNull), ',', '"', false, stringEx("\n"), kBlock);
    for (int i = 0; i < kRepeats; ++i)
      for (const std::vector<stringEx>& row : rows) writer.WriteRow(row);
  });
}
BENCHMARK(BM_CsvWrite_Kelu)->Name("CsvWrite/kelu")->Unit(benchmark::kMillisecond);

void BM_CsvWrite_Stdio(benchmark::State& state) {
  bool special[256] = {};
  special[static_cast<unsigned char>(',')] = true;
  special[static_cast<unsigned char>('"')] = true;
  special[static_cast<unsigned char>('\n')] = true;
  std::vector<char> buffer(kBlock);
  WriteRows(state, TextBytes(false), [&](const std::vector<std::vector<stringEx>>& rows) {
    FILE* file = OpenNull(buffer);
    bool first = true;
    for (int i = 0; i < kRepeats; ++i) {
      for (const std::vector<stringEx>& row : rows) {
        if (!first) putc('\n', file);
        first = false;
        for (size_t f = 0; f < row.size(); ++f) {
          if (f > 0) putc(',', file);
          const char* p = row[f].data();
          const size_t n = row[f].size();
          bool quote = false;
          for (size_t k = 0; k < n && !quote; ++k) quote = special[static_cast<unsigned char>(p[k])];
          if (!quote) {
            fwrite(p, 1, n, file);
            continue;
          }
          putc('"', file);
          const char* end = p + n;
          for (;;) {
            const char* q = static_cast<const char*>(memchr(p, '"', static_cast<size_t>(end - p)));
            if (q == nullptr) {
              fwrite(p, 1, static_cast<size_t>(end - p), file);
              break;
            }
            fwrite(p, 1, static_cast<size_t>(q - p), file);
            fwrite("\"\"", 1, 2, file);
            p = q + 1;
          }
          putc('"', file);
        }
      }
    }
    fclose(file);
  });
}
BENCHMARK(BM_CsvWrite_Stdio)->Name("CsvWrite/stdio")->Unit(benchmark::kMillisecond);

void BM_JsonWrite_Kelu(benchmark::State& state) {
  WriteRows(state, TextBytes(true), [](const std::vector<std::vector<stringEx>>& rows) {
    Kelu::CJsonWriter writer;
    writer.Open(stringEx(kNull), true, kBlock, stringEx("\n"));
    for (int i = 0; i < kRepeats; ++i)
      for (const std::vector<stringEx>& row : rows) writer.WriteRow(row);
  });
}
BENCHMARK(BM_JsonWrite_Kelu)->Name("JsonWrite/kelu")->Unit(benchmark::kMillisecond);

void BM_JsonWrite_Stdio(benchmark::State& state) {
  std::vector<char> buffer(kBlock);
  WriteRows(state, TextBytes(true), [&](const std::vector<std::vector<stringEx>>& rows) {
    static const char kHex[] = "0123456789abcdef";
    FILE* file = OpenNull(buffer);
    fwrite("[\n", 1, 2, file);
    bool first = true;
    for (int i = 0; i < kRepeats; ++i) {
      for (const std::vector<stringEx>& row : rows) {
        if (!first) fwrite(",\n", 1, 2, file);
        first = false;
        putc('[', file);
        for (size_t f = 0; f < row.size(); ++f) {
          if (f > 0) putc(',', file);
          putc('"', file);
          const unsigned char* p = reinterpret_cast<const unsigned char*>(row[f].data());
          const unsigned char* end = p + row[f].size();
          const unsigned char* run = p;
          for (; p < end; ++p) {
            const unsigned char c = *p;
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            fwrite(run, 1, static_cast<size_t>(p - run), file);
            run = p + 1;
            char escape[6] = {'\\', static_cast<char>(c), 0, 0, 0, 0};
            size_t len = 2;
            switch (c) {
              case '"': case '\\': break;
              case '\n': escape[1] = 'n'; break;
              case '\r': escape[1] = 'r'; break;
              case '\t': escape[1] = 't'; break;
              case '\b': escape[1] = 'b'; break;
              case '\f': escape[1] = 'f'; break;
              default:
                memcpy(escape + 1, "u00", 3);
                escape[4] = kHex[c >> 4];
                escape[5] = kHex[c & 15];
                len = 6;
                break;
            }
            fwrite(escape, 1, len, file);
          }
          fwrite(run, 1, static_cast<size_t>(p - run), file);
          putc('"', file);
        }
        putc(']', file);
      }
    }
    fwrite("\n]", 1, 2, file);
    fclose(file);
  });
}
BENCHMARK(BM_JsonWrite_Stdio)->Name("JsonWrite/stdio")->Unit(benchmark::kMillisecond);

#ifdef KELU_HAVE_RAPIDJSON
void BM_JsonWrite_RapidJson(benchmark::State& state) {
  std::vector<char> buffer(kBlock);
  WriteRows(state, TextBytes(true), [&](const std::vector<std::vector<stringEx>>& rows) {
    FILE* file = fopen(kNull, "wb");
    rapidjson::FileWriteStream stream(file, buffer.data(), buffer.size());
    rapidjson::Writer<rapidjson::FileWriteStream> writer(stream);
    writer.StartArray();
    for (int i = 0; i < kRepeats; ++i) {
      for (const std::vector<stringEx>& row : rows) {
        writer.StartArray();
        for (const stringEx& field : row) {
          writer.String(field.data(), static_cast<rapidjson::SizeType>(field.size()));
        }
        writer.EndArray();
      }
    }
    writer.EndArray();
    stream.Flush();
    fclose(file);
  });
}
BENCHMARK(BM_JsonWrite_RapidJson)->Name("JsonWrite/rapidjson")->Unit(benchmark::kMillisecond);
#endif

}  // namespace
