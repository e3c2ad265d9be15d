// Read-only algorithms of the string core over a run of elements (data, size):
// searches, windowed comparison and the FNV-1a hash. Written once for every
// element type, so the text classes and the byte class share them. Nothing here
// allocates or throws. Private to the string component.
#ifndef KELU_STRING_INTERNAL_SEARCH_H_
#define KELU_STRING_INTERNAL_SEARCH_H_

#include <cstddef>
#include <cstdint>

#include "string/internal/elements.h"

namespace Kelu {
namespace internal {

constexpr size_t kNpos = static_cast<size_t>(-1);

inline size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

// First occurrence of s[0, n) at or after pos.
template <class T>
size_t find(const T* data, size_t size, const T* s, size_t pos, size_t n) {
  using tr = element_traits<T>;
  if (n == 0) return pos <= size ? pos : kNpos;
  if (pos >= size || size - pos < n) return kNpos;
  const T* p = data + pos;
  const T* const last = data + (size - n);  // last candidate start
  const T first = s[0];
  while (p <= last) {
    p = tr::find(p, static_cast<size_t>(last - p) + 1, first);
    if (p == nullptr) return kNpos;
    if (tr::equal(p + 1, s + 1, n - 1)) return static_cast<size_t>(p - data);
    ++p;
  }
  return kNpos;
}

template <class T>
size_t find(const T* data, size_t size, T c, size_t pos) {
  if (pos >= size) return kNpos;
  const T* p = element_traits<T>::find(data + pos, size - pos, c);
  return p == nullptr ? kNpos : static_cast<size_t>(p - data);
}

// Last occurrence of s[0, n) starting at or before pos.
template <class T>
size_t rfind(const T* data, size_t size, const T* s, size_t pos, size_t n) {
  if (n == 0) return min_size(pos, size);
  if (size < n) return kNpos;
  const T first = s[0];
  for (size_t i = min_size(pos, size - n);; --i) {
    if (data[i] == first && element_traits<T>::equal(data + i + 1, s + 1, n - 1)) return i;
    if (i == 0) return kNpos;
  }
}

template <class T>
size_t rfind(const T* data, size_t size, T c, size_t pos) {
  if (size == 0) return kNpos;
  for (size_t i = min_size(pos, size - 1);; --i) {
    if (data[i] == c) return i;
    if (i == 0) return kNpos;
  }
}

template <class T>
inline bool in_set(const T* set, size_t n, T e) {
  return element_traits<T>::find(set, n, e) != nullptr;
}

template <class T>
size_t find_first_of(const T* data, size_t size, const T* set, size_t pos, size_t n) {
  if (n == 0 || pos >= size) return kNpos;
  if (n == 1) return find(data, size, set[0], pos);
  for (size_t i = pos; i < size; ++i)
    if (in_set(set, n, data[i])) return i;
  return kNpos;
}

template <class T>
size_t find_last_of(const T* data, size_t size, const T* set, size_t pos, size_t n) {
  if (n == 0 || size == 0) return kNpos;
  for (size_t i = min_size(pos, size - 1);; --i) {
    if (in_set(set, n, data[i])) return i;
    if (i == 0) return kNpos;
  }
}

template <class T>
size_t find_first_not_of(const T* data, size_t size, const T* set, size_t pos, size_t n) {
  for (size_t i = pos; i < size; ++i)
    if (!in_set(set, n, data[i])) return i;
  return kNpos;
}

template <class T>
size_t find_last_not_of(const T* data, size_t size, const T* set, size_t pos, size_t n) {
  if (size == 0) return kNpos;
  for (size_t i = min_size(pos, size - 1);; --i) {
    if (!in_set(set, n, data[i])) return i;
    if (i == 0) return kNpos;
  }
}

// True when p[0, n) begins (ends) the run; the empty run begins and ends
// every run.
template <class T>
bool starts_with(const T* data, size_t size, const T* p, size_t n) {
  return n <= size && element_traits<T>::equal(data, p, n);
}

template <class T>
bool ends_with(const T* data, size_t size, const T* p, size_t n) {
  return n <= size && element_traits<T>::equal(data + (size - n), p, n);
}

// True when the first (last) element of the run is in the set; false when
// either is empty.
template <class T>
bool starts_with_any_of(const T* data, size_t size, const T* set, size_t n) {
  return size != 0 && in_set(set, n, data[0]);
}

template <class T>
bool ends_with_any_of(const T* data, size_t size, const T* set, size_t n) {
  return size != 0 && in_set(set, n, data[size - 1]);
}

// Three-way comparison of a[0, na) with b[0, nb): -1, 0 or 1. Runs that start
// at the same address compare by length alone.
template <class T>
int compare(const T* a, size_t na, const T* b, size_t nb) {
  const size_t n = min_size(na, nb);
  if (a != b && n != 0) {
    const int r = element_traits<T>::compare(a, b, n);
    if (r != 0) return r;
  }
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

// 64-bit FNV-1a of the bytes of the run in memory order.
template <class T>
uint64_t hash(const T* data, size_t size) {
  uint64_t h = 0xCBF29CE484222325ULL;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const size_t bytes = size * sizeof(T);
  for (size_t i = 0; i < bytes; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ULL;
  }
  return h;
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_SEARCH_H_
