// Names shared instead of held once per key: the keys of a store tend to
// repeat their value and subkey names, and a name met before is shared
// (copy-on-write) with the earlier one of the same bytes. Fewer blocks, and
// a walk over many keys finds the names it hands out in cache.
#ifndef KELU_REGISTRY_INTERNAL_REGNAMES_H_
#define KELU_REGISTRY_INTERNAL_REGNAMES_H_

#include <stddef.h>

#include "string/stringex.h"

namespace Kelu {
namespace reg_internal {

// A bounded table of names: names of 1 to kLongest bytes, kSlots of them,
// each in one of kProbes places; any other name is held as usual.
class NameCache {
 public:
  // out := an owned name holding the n bytes at p, shared with the cached one
  // of the same bytes. A name not cached is copied and takes a free place.
  // position is the number of the name's record in its list (SIZE_MAX for
  // none): the keys of a store tend to hold the same names in the same order,
  // and a name read at the same position as last time is taken from there
  // without a search.
  void Get(stringEx& out, const char* p, size_t n, size_t position);
  // out := name as a store keeps it (owned; a view is copied), shared with the
  // cached one of the same bytes. A name not cached takes a free place, or
  // the first of its places when none is free.
  void Share(stringEx& out, const stringEx& name);

 private:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kProbes = 8;
  static constexpr size_t kLongest = 64;
  static constexpr size_t kPositions = 16;

  // The place holding the n bytes at p, or null; free is set to the first
  // empty place among the probed ones (null when none), first to the first
  // probed place.
  stringEx* Find(const char* p, size_t n, stringEx*& free, stringEx*& first);
  // As Get without position; returns the place that holds the name, null
  // when none does.
  stringEx* Take(stringEx& out, const char* p, size_t n);

  stringEx slots_[kSlots];
  // The place of the name last read at each of the first positions.
  stringEx* positions_[kPositions] = {};
};

// The name a new value or subkey entry is stored under: owned, and shared
// with the same name written before on this thread.
stringEx WrittenName(const stringEx& name);

}  // namespace reg_internal
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_REGNAMES_H_
