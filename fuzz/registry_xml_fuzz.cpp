// The store's XML import over any text: it never reads outside the text, and
// what it stores survives the writer and the reader: an export read back
// gives the same keys and values (FLOAT values rounded to six digits), and
// from then on an equal store and the same text again. A store whose names and
// texts are the input's bytes comes back with every byte. All of it holds
// under any locale (the C locale unless KELU_FUZZ_LOCALE names another).
#include <string>

#include "data/memobj.h"
#include "fuzz_util.h"
#include "registry_fuzz_util.h"
#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::stringEx;
using kelu_fuzz::Exact;
using kelu_fuzz::Input;

std::string Export(CFakeRegistry& key) {
  Kelu::CMemSink sink;
  key.ExportXml(sink, true);
  Kelu::byteEx bytes;
  sink.GetBuffer(bytes);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

CFakeRegistry Import(const stringEx& text, bool recursive, bool overwrite) {
  CFakeRegistry key;
  key.Reset();
  key.ImportXml(text, recursive, overwrite);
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
  const std::string raw = in.Rest();
  const Exact<char> exact(raw);

  CFakeRegistry bytes = kelu_fuzz::ByteStore(raw.substr(0, 64));
  CFakeRegistry bytesBack = Import(kelu_fuzz::S(Export(bytes)), true, true);
  KELU_FUZZ_CHECK(kelu_fuzz::SameTree(bytes, bytesBack));

  CFakeRegistry first = Import(kelu_fuzz::View(exact), recursive, overwrite);
  const std::string once = Export(first);
  CFakeRegistry second = Import(kelu_fuzz::S(once), true, true);
  KELU_FUZZ_CHECK(kelu_fuzz::SameTree(first, second));
  const std::string twice = Export(second);
  CFakeRegistry third = Import(kelu_fuzz::S(twice), true, true);
  KELU_FUZZ_CHECK(third.IsEqual(second, true));
  KELU_FUZZ_CHECK(Export(third) == twice);
  return 0;
}
