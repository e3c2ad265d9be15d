// The store's parsers of outside text and bytes. Key paths split as the
// reference below does (components between backslashes, empty ones skipped)
// and a store walks the same components; a raw string-list form that passes
// RegIsStringSet is rebuilt byte for byte from its items, and any bytes parse
// without reading past them; an INI item escaped with the item table reads
// back whole through RegIniUnescape.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using kelu_fuzz::Exact;
using kelu_fuzz::Input;
using kelu_fuzz::Str;

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const int mode = in.Pick(3);
  const std::string raw = in.Rest();
  const Exact<char> exact(raw);

  if (mode == 0) {
    // Splitting step by step gives the reference components.
    std::vector<std::string> parts;
    stringEx path = kelu_fuzz::View(exact);
    stringEx rest;
    while (Kelu::RegSplitKeyPath(path, rest)) {
      parts.push_back(Str(path));
      if (rest.empty()) break;
      path = rest;
    }
    KELU_FUZZ_CHECK(parts == Components(raw));
    // A store creates exactly those keys and finds them again.
    Kelu::CFakeRegistry store;
    store.Reset();
    Kelu::CFakeRegistry key = store.GainSubkey(kelu_fuzz::View(exact));
    KELU_FUZZ_CHECK(store.IsSubkeyExist(kelu_fuzz::View(exact)));
    std::vector<stringEx> all;
    store.GetAllSubkeys(all, true);
    KELU_FUZZ_CHECK(all.size() == parts.size());
  } else if (mode == 1) {
    const byteEx bytes(reinterpret_cast<const unsigned char*>(exact.data()), exact.size());
    std::vector<stringEx> items;
    Kelu::RegParseStringSet(bytes, items);
    if (Kelu::RegIsStringSet(bytes)) {
      const byteEx again = Kelu::RegMakeStringSet(items);
      // A count of 0 is read as no items, whose form is no bytes at all.
      if (!items.empty() || raw.empty()) {
        KELU_FUZZ_CHECK(std::string(reinterpret_cast<const char*>(again.data()), again.size()) ==
                        raw);
      }
    }
  } else {
    stringEx item(raw.data(), raw.size());
    item.escape_by_table('~', Kelu::RegIniItemEscapes, true);
    const stringEx line = item + stringEx("|tail");
    stringEx out;
    size_t pos = 0;
    Kelu::RegIniUnescape(out, line, '|', pos);
    KELU_FUZZ_CHECK(Str(out) == raw);
    KELU_FUZZ_CHECK(pos == item.size() + 1);
  }
  return 0;
}
