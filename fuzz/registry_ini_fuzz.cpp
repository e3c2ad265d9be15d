// The store's INI import over any text and line break: it never reads
// outside the text, and what it stores survives the writer and the reader:
// after one round (which may drop blanks a line cannot carry at its ends,
// round FLOAT values to six digits and fold names that differ only in case)
// an export read back gives an equal store and the same text again.
#include <string>

#include "data/memobj.h"
#include "fuzz_util.h"
#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::stringEx;
using kelu_fuzz::Exact;
using kelu_fuzz::Input;

std::string Export(CFakeRegistry& key, const stringEx& lineBreak) {
  Kelu::CMemSink sink;
  key.ExportIni(sink, true, lineBreak);
  Kelu::byteEx bytes;
  sink.GetBuffer(bytes);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

CFakeRegistry Import(const std::string& text, bool recursive, bool overwrite,
                     const stringEx& lineBreak) {
  const Exact<char> exact(text);
  const Kelu::byteEx bytes =
      exact.size() == 0 ? Kelu::byteEx()
                        : Kelu::byteEx(Kelu::byteEx::ATTACH,
                                       reinterpret_cast<const unsigned char*>(exact.data()),
                                       exact.size());
  Kelu::CMemSource source(bytes);
  CFakeRegistry key;
  key.Reset();
  key.ImportIni(source, recursive, overwrite, lineBreak);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const bool recursive = in.Bool();
  const bool overwrite = in.Bool();
  std::string lineBreak;
  switch (in.Pick(4)) {
    case 0: lineBreak = "\n"; break;
    case 1: lineBreak = "\r\n"; break;
    case 2: lineBreak = "\r"; break;
    default: {
      // Up to four CRs and LFs, or none at all. (A line break that values may
      // hold would cut them into other lines on the way back.)
      const unsigned n = in.Pick(5);
      for (unsigned i = 0; i < n; ++i) lineBreak += in.Bool() ? '\r' : '\n';
      break;
    }
  }
  const std::string raw = in.Rest();
  const stringEx lb = kelu_fuzz::S(lineBreak);

  CFakeRegistry first = Import(raw, recursive, overwrite, lb);
  if (lineBreak.empty()) {
    KELU_FUZZ_CHECK(first.IsEmpty());
    return 0;
  }
  const std::string once = Export(first, lb);
  CFakeRegistry second = Import(once, true, true, lb);
  const std::string twice = Export(second, lb);
  CFakeRegistry third = Import(twice, true, true, lb);
  KELU_FUZZ_CHECK(third.IsEqual(second, true));
  KELU_FUZZ_CHECK(Export(third, lb) == twice);
  return 0;
}
