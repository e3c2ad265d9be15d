// The JSON row reader over any text and row quota: it never reads outside its
// buffer, it gives the same rows, failure and failure text whatever its block
// size and however short the source's reads, and the rows it gives, written
// back by the JSON writer, read back the same.
#include <string>

#include "../tests/registry/rowcodec_test_util.h"
#include "fuzz_util.h"
#include "registry/rowcodec.h"

namespace {

using kelu_fuzz::Input;
using row_test::Outcome;

const size_t kWhole = static_cast<size_t>(-1);

std::string WriteBack(const row_test::Rows& rows, bool enclose, const std::string& lineBreak) {
  row_test::RecordingSink sink;
  {
    Kelu::CJsonWriter writer;
    writer.Open(Kelu::CSharedHandle<Kelu::TDataSink>::Borrow(&sink), enclose, 8,
                kelu_fuzz::S(lineBreak));
    for (const row_test::Row& row : rows) writer.WriteRow(row_test::FromRow(row));
  }
  return sink.All();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  static const size_t kQuotas[] = {0, 1, 3, 7, 64, 65535, kWhole, kWhole};
  const size_t quota = kQuotas[in.Pick(8)];
  const bool enclose = in.Bool();
  const std::string text = in.Rest();

  const Outcome large = row_test::ReadJson(text, kWhole, 1 << 16, quota);
  const Outcome small = row_test::ReadJson(text, kWhole, 8, quota);
  const Outcome pieces = row_test::ReadJson(text, 3, 5, quota);
  KELU_FUZZ_CHECK(small == large);
  KELU_FUZZ_CHECK(pieces == large);

  if (large.failed) return 0;
  // Every row read holds a field, so none is lost on the way back; an
  // enclosing array adds one row of one empty field.
  const std::string back = WriteBack(large.rows, enclose, enclose ? "\r\n" : "\n");
  const Outcome again = row_test::ReadJson(back, kWhole, 7, kWhole);
  KELU_FUZZ_CHECK(!again.failed);
  row_test::Rows expected = large.rows;
  if (enclose) expected.push_back({""});
  KELU_FUZZ_CHECK(again.rows == expected);
  return 0;
}
