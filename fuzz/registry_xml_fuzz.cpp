// The store's XML import over any text: it never reads outside the text; it
// refuses a text with regExp 18 and the store as it was, or takes it, and what
// it stores survives the writer and the reader: an export read back gives the
// same keys and values (a FLOAT value as strtod reads its "%g" text in the C
// locale, to the bit), and from then on an equal store and the same text again.
// The same holds for an export as XML libraries rewrite it (empty elements as
// "<x />", references in decimal, a declaration, a byte-order mark and a
// comment). A store whose names and texts are the input's bytes comes back with
// every byte, and a FLOAT of any eight bytes as said. All of it holds under any
// locale (the C locale unless KELU_FUZZ_LOCALE names another).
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

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// An export as an XML library writes it back: empty elements as "<x />", the
// references of TAB, LF and CR in decimal, a mark, a declaration and a
// comment in front.
std::string AsLibraryWrites(std::string xml) {
  ReplaceAll(xml, "\"></key>", "\" />");
  ReplaceAll(xml, "\"></value>", "\" />");
  ReplaceAll(xml, "<string></string>", "<string />");
  ReplaceAll(xml, "&#x9;", "&#09;");
  ReplaceAll(xml, "&#xA;", "&#10;");
  ReplaceAll(xml, "&#xD;", "&#13;");
  return "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\n<!-- rewritten -->" + xml + "\n";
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
  const std::string bytesXml = Export(bytes);
  CFakeRegistry bytesBack = Import(kelu_fuzz::S(bytesXml), true, true);
  KELU_FUZZ_CHECK(kelu_fuzz::SameTree(bytes, bytesBack, true));
  CFakeRegistry bytesRewritten = Import(kelu_fuzz::S(AsLibraryWrites(bytesXml)), true, true);
  KELU_FUZZ_CHECK(kelu_fuzz::SameTree(bytes, bytesRewritten, true));

  CFakeRegistry first;
  first.Reset();
  try {
    first.ImportXml(kelu_fuzz::View(exact), recursive, overwrite);
  } catch (Kelu::regExp& e) {
    KELU_FUZZ_CHECK(e.code == 18);
    KELU_FUZZ_CHECK(first.IsEmpty());  // nothing was stored
    return 0;
  }
  const std::string once = Export(first);
  CFakeRegistry second = Import(kelu_fuzz::S(once), true, true);
  KELU_FUZZ_CHECK(kelu_fuzz::SameTree(first, second, true));
  CFakeRegistry rewritten = Import(kelu_fuzz::S(AsLibraryWrites(once)), true, true);
  KELU_FUZZ_CHECK(rewritten.IsEqual(second, true));
  const std::string twice = Export(second);
  CFakeRegistry third = Import(kelu_fuzz::S(twice), true, true);
  KELU_FUZZ_CHECK(third.IsEqual(second, true));
  KELU_FUZZ_CHECK(Export(third) == twice);
  return 0;
}
