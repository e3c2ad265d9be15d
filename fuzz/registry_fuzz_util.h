// What the store's targets check after one export and import: that nothing
// was dropped, moved or changed on the way, whatever the locale the process
// runs in.
#ifndef KELU_FUZZ_REGISTRY_FUZZ_UTIL_H_
#define KELU_FUZZ_REGISTRY_FUZZ_UTIL_H_

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/clocale.h"
#include "registry/registry.h"
#include "string/stringex.h"

namespace kelu_fuzz {

// A FLOAT value's eight bytes, least significant first, as a double.
inline double FloatOf(const Kelu::byteEx& data) {
  uint64_t bits = 0;
  for (size_t i = data.size(); i-- > 0;) bits = bits << 8 | data.data()[i];
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// True when the FLOAT value b is the one a text form reads back for a: what
// strtod reads in the C locale from the "%g" text the forms write for a, to
// the bit (a NaN as a NaN of the same sign).
inline bool SameFloatThroughText(const Kelu::byteEx& a, const Kelu::byteEx& b) {
  if (a.size() != 8 || b.size() != 8) return false;
  char text[32];
  {
    const Kelu::CCLocaleScope c;
    snprintf(text, sizeof text, "%g", FloatOf(a));
  }
  const double expected = strtod_l(text, nullptr, Kelu::CLocaleObject());
  const double got = FloatOf(b);
  if (std::isnan(expected)) return std::isnan(got) && std::signbit(got) == std::signbit(expected);
  return memcmp(&expected, &got, sizeof got) == 0;
}

// True when back holds the same keys and, at the same paths, the same values
// with the same types and bytes as store; with throughText a FLOAT value,
// which a text keeps with six significant digits, is in back what a text
// form reads back for it (SameFloatThroughText).
inline bool SameTree(Kelu::CFakeRegistry& store, Kelu::CFakeRegistry& back, bool throughText) {
  std::vector<Kelu::stringEx> keys;
  std::vector<Kelu::stringEx> backKeys;
  store.GetAllSubkeys(keys, true);
  back.GetAllSubkeys(backKeys, true);
  if (keys.size() != backKeys.size()) return false;
  for (const Kelu::stringEx& path : keys) {
    if (!back.IsSubkeyExist(path)) return false;
  }
  Kelu::CFakeRegistry::ValueList values;
  Kelu::CFakeRegistry::ValueList backValues;
  store.GetAllValues(values, true);
  back.GetAllValues(backValues, true);
  if (values.size() != backValues.size()) return false;
  for (const auto& v : values) {
    if (!back.IsSubkeyValueExist(v.first, v.second)) return false;
    Kelu::CFakeRegistry a = store.ObtainSubkey(v.first);
    Kelu::CFakeRegistry b = back.ObtainSubkey(v.first);
    Kelu::byteEx da, db;
    Kelu::RegValueType ta, tb;
    a.ReadRawValue(v.second, da, ta);
    b.ReadRawValue(v.second, db, tb);
    if (ta != tb) return false;
    if (ta == Kelu::T_FLOAT8 && throughText) {
      if (!SameFloatThroughText(da, db)) return false;
    } else if (da != db) {
      return false;
    }
  }
  return true;
}

// For LLVMFuzzerInitialize: the process runs under the locale named by
// KELU_FUZZ_LOCALE, the C locale when it is not set, in which every byte
// outside ASCII is one no converter takes. Set before the library first reads
// the encoding.
inline void UseFuzzLocale() {
  const char* name = getenv("KELU_FUZZ_LOCALE");
  setenv("LC_ALL", name != nullptr ? name : "C", 1);
}

// A store whose names, texts and list items are the input's bytes, whatever
// they are: a subkey, a value of each text type and a list under names made
// of them, and a FLOAT of the first eight bytes (any double: subnormals,
// infinities, NaNs). Each name and text starts and ends with '.', which no
// form trims.
inline Kelu::CFakeRegistry ByteStore(const std::string& bytes) {
  std::string text = "." + bytes + ".";
  std::string name = text;
  for (char& c : name) {
    if (c == '\\') c = '/';  // a subkey name holds no separator
  }
  const Kelu::stringEx n(name.data(), name.size());
  const Kelu::stringEx t(text.data(), text.size());
  Kelu::CFakeRegistry store;
  store.Reset();
  Kelu::CFakeRegistry key = store.GainSubkey(n);
  key.WriteValue(n, t, false);
  key.WriteValue(Kelu::stringEx("x") + n, t, true);
  // List items: the bytes cut at each '|' (a NUL would end an item in the
  // image), kept as they are otherwise.
  std::vector<Kelu::stringEx> items;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '|' || text[i] == '\0') {
      items.emplace_back(text.data() + start, i - start);
      start = i + 1;
    }
  }
  store.WriteValue(n, items);
  std::string bits = bytes.substr(0, 8);
  bits.resize(8);
  key.WriteRawValue(Kelu::stringEx("f") + n, bits.data(), 8, Kelu::T_FLOAT8);
  return store;
}

}  // namespace kelu_fuzz

#endif  // KELU_FUZZ_REGISTRY_FUZZ_UTIL_H_
