// Helpers of the row codec tests: a source that hands out its bytes in small
// pieces (and can deny its end while it has nothing left), a sink that keeps
// every Write apart and can fail on demand, and readers run to the end with
// their rows and failure collected as plain values.
#ifndef KELU_TESTS_REGISTRY_ROWCODEC_TEST_UTIL_H_
#define KELU_TESTS_REGISTRY_ROWCODEC_TEST_UTIL_H_

#include <stddef.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "data/dataobject.h"
#include "registry/rowcodec.h"
#include "string/klexp.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"

namespace row_test {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

inline std::string Str(const Kelu::stringEx& s) { return std::string(s.data(), s.size()); }
inline Kelu::stringEx S(const std::string& s) { return Kelu::stringEx(s.data(), s.size()); }

inline Row ToRow(const std::vector<Kelu::stringEx>& row) {
  Row out;
  for (const Kelu::stringEx& f : row) out.push_back(Str(f));
  return out;
}
inline std::vector<Kelu::stringEx> FromRow(const Row& row) {
  std::vector<Kelu::stringEx> out;
  for (const std::string& f : row) out.push_back(S(f));
  return out;
}

// Reads text at most piece bytes per Read. With lieAtEnd, IsEof stays false
// after the last byte, and Read then returns 0.
class PieceSource : public Kelu::TDataSource {
 public:
  explicit PieceSource(std::string text, size_t piece = static_cast<size_t>(-1),
                       bool lieAtEnd = false)
      : text_(std::move(text)), piece_(piece), lie_(lieAtEnd) {}
  bool IsOk() override { return true; }
  bool IsEof() override { return !lie_ && pos_ >= text_.size(); }
  size_t Read(void* buffer, size_t length) override {
    ++reads;
    size_t n = text_.size() - pos_;
    if (n > length) n = length;
    if (n > piece_) n = piece_;
    if (n != 0) memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t reads = 0;

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t piece_;
  bool lie_;
};

// Keeps each Write's bytes; the failAt-th Write (1-based; 0: never) throws
// csvExp 99 without taking its bytes. With take set, the n-th Write keeps at
// most take(n) bytes and returns that count (0: it takes nothing).
class RecordingSink : public Kelu::TDataSink {
 public:
  bool IsOk() override { return true; }
  size_t Write(const void* buffer, size_t length) override {
    if (++calls == failAt) throw Kelu::csvExp(Kelu::stringEx("sink failed"), 99);
    if (take && take(calls) < length) length = take(calls);
    writes.emplace_back(static_cast<const char*>(buffer), length);
    return length;
  }
  void Flush() override { ++flushes; }
  std::string All() const {
    std::string out;
    for (const std::string& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
  int calls = 0;
  int failAt = 0;
  int flushes = 0;
  std::function<size_t(int call)> take;
};

// Everything a reader gave until false or a failure.
struct Outcome {
  Rows rows;
  bool failed = false;
  int32_t code = 0;
  std::string message;
  Row partial;  // the row list after the failure
  bool operator==(const Outcome& o) const {
    return rows == o.rows && failed == o.failed && code == o.code && message == o.message &&
           partial == o.partial;
  }
};

// Runs reader.GetNextRow until false or a csvExp (at most limit rows).
template <class Reader>
Outcome Drain(Reader& reader, size_t limit = 1000000) {
  Outcome out;
  std::vector<Kelu::stringEx> row;
  try {
    while (out.rows.size() < limit && reader.GetNextRow(row)) out.rows.push_back(ToRow(row));
  } catch (Kelu::csvExp& e) {
    out.failed = true;
    out.code = e.code;
    out.message = Str(e.message);
    out.partial = ToRow(row);
  }
  return out;
}

inline Outcome ReadCsv(const std::string& text, const std::string& lineEnd = "\n",
                       size_t piece = static_cast<size_t>(-1), uint32_t block = 4096,
                       size_t quota = Kelu::CSV_DEFAULT_ROW_QUOTA, char delimiter = ';',
                       char quote = '\'') {
  PieceSource source(text, piece);
  Kelu::CCsvParser reader(quota);
  reader.Open(Kelu::CSharedHandle<Kelu::TDataSource>::Borrow(&source), delimiter, quote,
              S(lineEnd), block);
  return Drain(reader);
}

inline Outcome ReadJson(const std::string& text, size_t piece = static_cast<size_t>(-1),
                        uint32_t block = 4096, size_t quota = Kelu::CSV_DEFAULT_ROW_QUOTA) {
  PieceSource source(text, piece);
  Kelu::CJsonParser reader(quota);
  reader.Open(Kelu::CSharedHandle<Kelu::TDataSource>::Borrow(&source), block);
  return Drain(reader);
}

}  // namespace row_test

#endif  // KELU_TESTS_REGISTRY_ROWCODEC_TEST_UTIL_H_
