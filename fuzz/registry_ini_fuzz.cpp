// The store's INI import over any text and line break: it never reads
// outside the text, and what it stores survives the writer and the reader:
// after one round (which may drop blanks a line cannot carry at its ends,
// round FLOAT values to six digits and fold names that differ only in case)
// an export read back gives an equal store and the same text again. The end
// of a string set can shrink with every round (its last empty strings have
// no text, and blanks at the end of its last string are trimmed with the
// line, which can leave that string empty in turn), so each set is cut to
// what the form keeps before the first export.
#include <string>
#include <vector>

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

// Cuts every string set below key: blanks off the end of its last string,
// then that string when it is empty, until neither applies.
void CutStringSetEnds(CFakeRegistry& key) {
  CFakeRegistry::ValueList values;
  key.GetAllValues(values, true);
  for (const auto& v : values) {
    CFakeRegistry owner = key.ObtainSubkey(v.first);
    if (owner.GetValueType(v.second) != Kelu::T_STRING_SET) continue;
    std::vector<stringEx> items;
    owner.ReadValue(v.second, items);
    for (;;) {
      if (items.empty()) break;
      std::string last = kelu_fuzz::Str(items.back());
      while (!last.empty() && std::string(" \t\v\0", 4).find(last.back()) != std::string::npos) {
        last.pop_back();
      }
      if (!last.empty()) {
        items.back() = kelu_fuzz::S(last);
        break;
      }
      items.pop_back();
    }
    owner.WriteValue(v.second, items);
  }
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
  CutStringSetEnds(first);
  const std::string once = Export(first, lb);
  CFakeRegistry second = Import(once, true, true, lb);
  const std::string twice = Export(second, lb);
  CFakeRegistry third = Import(twice, true, true, lb);
  KELU_FUZZ_CHECK(third.IsEqual(second, true));
  KELU_FUZZ_CHECK(Export(third, lb) == twice);
  return 0;
}
