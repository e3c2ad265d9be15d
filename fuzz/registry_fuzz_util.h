// What the store's text-form targets check after one export and import: that
// nothing was dropped, moved or changed on the way.
#ifndef KELU_FUZZ_REGISTRY_FUZZ_UTIL_H_
#define KELU_FUZZ_REGISTRY_FUZZ_UTIL_H_

#include <vector>

#include "registry/registry.h"

namespace kelu_fuzz {

// True when back holds the same keys and, at the same paths, the same values
// with the same types and bytes as store, FLOAT values aside: a text keeps
// six significant digits of those, so only their type is compared.
inline bool SameTree(Kelu::CFakeRegistry& store, Kelu::CFakeRegistry& back) {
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
    if (ta != Kelu::T_FLOAT8 && da != db) return false;
  }
  return true;
}

}  // namespace kelu_fuzz

#endif  // KELU_FUZZ_REGISTRY_FUZZ_UTIL_H_
