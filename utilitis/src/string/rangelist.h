// RangeList: the stretches of a string that an operation found, as (position,
// length) pairs in elements, in text order. Filled by splitting into fields,
// by listing enclosed texts and by the regular-expression searches; a filling
// operation empties the list first (keeping its storage).
// Thread-safety: a plain value; one list is used by one thread at a time.
#ifndef KELU_STRING_RANGELIST_H_
#define KELU_STRING_RANGELIST_H_

#include <cstddef>
#include <vector>

namespace Kelu {

// One stretch of a string: its first element and its number of elements.
struct CRange {
  CRange() = default;
  CRange(size_t p, size_t l) : pos(p), len(l) {}

  size_t pos;
  size_t len;
};

inline bool operator==(const CRange& a, const CRange& b) {
  return a.pos == b.pos && a.len == b.len;
}
inline bool operator!=(const CRange& a, const CRange& b) { return !(a == b); }

using RangeList = std::vector<CRange>;

}  // namespace Kelu

#endif  // KELU_STRING_RANGELIST_H_
