// The bounded table of shared names, used while an image is read and for the
// names written into a store.
#include "registry/internal/regnames.h"

#include <stdint.h>
#include <string.h>

#include "registry/internal/regcore.h"

namespace Kelu {
namespace reg_internal {

stringEx* NameCache::Find(const char* p, size_t n, stringEx*& free, stringEx*& first) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
  free = nullptr;
  first = &slots_[hash & (kSlots - 1)];
  for (size_t probe = 0; probe < kProbes; ++probe) {
    stringEx& slot = slots_[(hash + probe) & (kSlots - 1)];
    if (slot.empty()) {
      if (free == nullptr) free = &slot;
    } else if (slot.size() == n && EqualBytes(slot.data(), p, n)) {
      return &slot;
    }
  }
  return nullptr;
}

stringEx* NameCache::Take(stringEx& out, const char* p, size_t n) {
  if (n == 0) {
    out.clear();
    return nullptr;
  }
  stringEx* free = nullptr;
  stringEx* first;
  stringEx* slot = n > kLongest ? nullptr : Find(p, n, free, first);
  if (slot != nullptr) {
    out = *slot;
  } else if (free != nullptr) {
    free->assign(p, n);
    out = *free;
    slot = free;
  } else {
    out.assign(p, n);
  }
  return slot;
}

void NameCache::Get(stringEx& out, const char* p, size_t n, size_t position) {
  if (position >= kPositions) {
    Take(out, p, n);
    return;
  }
  stringEx* last = positions_[position];
  if (last != nullptr && last->size() == n && EqualBytes(last->data(), p, n)) {
    out = *last;
    return;
  }
  positions_[position] = Take(out, p, n);
}

void NameCache::Share(stringEx& out, const stringEx& name) {
  const size_t n = name.size();
  if (n == 0 || n > kLongest) {
    out = OwnedName(name);
    return;
  }
  stringEx* free;
  stringEx* first;
  stringEx* slot = Find(name.data(), n, free, first);
  if (slot == nullptr) {
    slot = free != nullptr ? free : first;
    *slot = OwnedName(name);
  }
  out = *slot;
}

namespace {

// This thread's table of written names, made at its first use and freed with
// the thread; names written while the thread's objects are being destroyed
// are held as usual.
struct WrittenNames {
  NameCache* table = nullptr;
  ~WrittenNames();
};
thread_local WrittenNames t_written;
thread_local bool t_writtenGone = false;
WrittenNames::~WrittenNames() {
  delete table;
  t_writtenGone = true;
}

}  // namespace

stringEx WrittenName(const stringEx& name) {
  if (t_writtenGone) return OwnedName(name);
  NameCache*& table = t_written.table;
  if (table == nullptr) table = new NameCache();
  stringEx out;
  table->Share(out, name);
  return out;
}

}  // namespace reg_internal
}  // namespace Kelu
