// The store's INI import over any text and line break: it never reads outside
// the text, and what it stores survives the writer and the reader: an export
// read back gives the same keys and values (a FLOAT value as strtod reads its
// "%g" text in the C locale, to the bit), and from then on an equal store and
// the same text again. With a line break of any bytes the export may refuse a
// line that holds it (regExp 17, before it has written anything), but never
// writes one the reader would cut. A store whose names and texts are the
// input's bytes comes back with every byte, and a FLOAT of any eight bytes as
// said. All of it holds under any locale (the C locale unless KELU_FUZZ_LOCALE
// names another).
#include <string>
#include <vector>

#include "data/memobj.h"
#include "fuzz_util.h"
#include "registry_fuzz_util.h"
#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::stringEx;
using kelu_fuzz::Exact;
using kelu_fuzz::Input;

// The export's text. An export that fails has written nothing.
std::string Export(CFakeRegistry& key, const stringEx& lineBreak) {
  Kelu::CMemSink sink;
  Kelu::byteEx bytes;
  try {
    key.ExportIni(sink, true, lineBreak);
  } catch (Kelu::regExp&) {
    sink.GetBuffer(bytes);
    KELU_FUZZ_CHECK(bytes.empty());
    throw;
  }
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelu_fuzz::UseFuzzLocale();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const bool recursive = in.Bool();
  const bool overwrite = in.Bool();
  std::string lineBreak;
  switch (in.Pick(5)) {
    case 0: lineBreak = "\n"; break;
    case 1: lineBreak = "\r\n"; break;
    case 2: lineBreak = "\r"; break;
    case 3: {
      // Up to four CRs and LFs, or none at all.
      const unsigned n = in.Pick(5);
      for (unsigned i = 0; i < n; ++i) lineBreak += in.Bool() ? '\r' : '\n';
      break;
    }
    default:
      lineBreak = in.Take(1 + in.Pick(3));
      break;
  }
  const std::string raw = in.Rest();
  const stringEx lb = kelu_fuzz::S(lineBreak);

  {
    const stringEx lf("\n");
    CFakeRegistry bytes = kelu_fuzz::ByteStore(raw.substr(0, 64));
    CFakeRegistry back = Import(Export(bytes, lf), true, true, lf);
    KELU_FUZZ_CHECK(kelu_fuzz::SameTree(bytes, back, true));
  }

  CFakeRegistry first = Import(raw, recursive, overwrite, lb);
  if (lineBreak.empty()) {
    KELU_FUZZ_CHECK(first.IsEmpty());
    return 0;
  }
  std::string once;
  try {
    once = Export(first, lb);
  } catch (Kelu::regExp& e) {
    KELU_FUZZ_CHECK(e.code == 17);  // a line that would hold the line break
    return 0;
  }
  CFakeRegistry second = Import(once, true, true, lb);
  KELU_FUZZ_CHECK(kelu_fuzz::SameTree(first, second, true));
  const std::string twice = Export(second, lb);
  CFakeRegistry third = Import(twice, true, true, lb);
  KELU_FUZZ_CHECK(third.IsEqual(second, true));
  KELU_FUZZ_CHECK(Export(third, lb) == twice);
  return 0;
}
