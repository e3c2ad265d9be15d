// The CSV row reader over any text, delimiter, quote character, line end mark
// (detected too) and row quota: it never reads outside its buffer, it gives
// the same rows, failure and failure text whatever its block size and however
// short the source's reads, and the rows it gives, written back by the CSV
// writer (empty fields quoted) with the same settings, read back the same;
// written back with each line break a reader can detect, they read back the
// same with the line end detected.
#include <string>

#include "../tests/registry/rowcodec_test_util.h"
#include "fuzz_util.h"
#include "registry/rowcodec.h"

namespace {

using kelu_fuzz::Input;
using row_test::Outcome;

const size_t kWhole = static_cast<size_t>(-1);

std::string WriteBack(const row_test::Rows& rows, char delimiter, char quote,
                      const std::string& lineBreak) {
  row_test::RecordingSink sink;
  {
    Kelu::CCsvWriter writer(1);
    writer.Open(Kelu::CSharedHandle<Kelu::TDataSink>::Borrow(&sink), delimiter, quote,
                kelu_fuzz::S(lineBreak), 8);
    for (const row_test::Row& row : rows) writer.WriteRow(row_test::FromRow(row));
  }
  return sink.All();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  static const char kDelimiters[] = {',', ';', '\t', '|'};
  static const char kQuotes[] = {'"', '\'', '`'};
  static const char* const kMarks[] = {"\n", "\r\n", "\r", "", "\n\n\n"};
  static const size_t kQuotas[] = {0, 1, 2, 3, 7, 64, 65535, kWhole};
  const char delimiter = kDelimiters[in.Pick(4)];
  const char quote = kQuotes[in.Pick(3)];
  const std::string mark = kMarks[in.Pick(5)];
  const size_t quota = kQuotas[in.Pick(8)];
  const std::string text = in.Rest();

  const Outcome large = row_test::ReadCsv(text, mark, kWhole, 1 << 16, quota, delimiter, quote);
  const Outcome small = row_test::ReadCsv(text, mark, kWhole, 8, quota, delimiter, quote);
  KELU_FUZZ_CHECK(small == large);
  if (!mark.empty()) {  // (short reads may judge a mark from other line ends)
    const Outcome pieces = row_test::ReadCsv(text, mark, 3, 5, quota, delimiter, quote);
    KELU_FUZZ_CHECK(pieces == large);
  }

  if (large.failed) return 0;
  for (const char* lineBreak : {"\n", "\r\n", "\r"}) {
    const std::string written = WriteBack(large.rows, delimiter, quote, lineBreak);
    for (size_t piece : {kWhole, size_t(3)}) {
      const Outcome detected = row_test::ReadCsv(written, "", piece, 7, kWhole, delimiter, quote);
      KELU_FUZZ_CHECK(!detected.failed);
      KELU_FUZZ_CHECK(detected.rows == large.rows);
    }
  }
  if (mark.empty()) return 0;
  const std::string back = WriteBack(large.rows, delimiter, quote, mark);
  const Outcome again = row_test::ReadCsv(back, mark, kWhole, 7, kWhole, delimiter, quote);
  KELU_FUZZ_CHECK(!again.failed);
  KELU_FUZZ_CHECK(again.rows == large.rows);
  return 0;
}
