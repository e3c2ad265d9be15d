// Element operations of the string core, one specialisation per element type:
// the C library's narrow routines for char and unsigned char, the wide ones for
// wchar_t. Every routine accepts a zero count with any pointer (also NULL).
// Private to the string component. Stateless; safe from any thread.
#ifndef KELU_STRING_INTERNAL_ELEMENTS_H_
#define KELU_STRING_INTERNAL_ELEMENTS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace Kelu {
namespace internal {

template <class T>
struct element_traits;

// Shared by the two one-byte element types; U is char or unsigned char.
template <class U>
struct byte_element_traits {
  // Largest element count of a buffer: one less than SIZE_MAX / sizeof(U).
  static constexpr size_t max_size = SIZE_MAX - 1;
  // Capacity rounding mask: capacities end one element short of 32 bytes.
  static constexpr size_t round_mask = 31;

  static size_t length(const U* s) { return std::strlen(reinterpret_cast<const char*>(s)); }
  static void copy(U* dst, const U* src, size_t n) {
    if (n != 0) std::memcpy(dst, src, n);
  }
  static void move(U* dst, const U* src, size_t n) {
    if (n != 0) std::memmove(dst, src, n);
  }
  static void fill(U* dst, size_t n, U value) {
    if (n != 0) std::memset(dst, static_cast<unsigned char>(value), n);
  }
  static const U* find(const U* p, size_t n, U c) {
    return n == 0 ? nullptr
                  : static_cast<const U*>(std::memchr(p, static_cast<unsigned char>(c), n));
  }
  // -1, 0 or 1, bytes taken as unsigned (memcmp may return any magnitude).
  static int compare(const U* a, const U* b, size_t n) {
    if (n == 0) return 0;
    const int r = std::memcmp(a, b, n);
    return (r > 0) - (r < 0);
  }
  static bool equal(const U* a, const U* b, size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
  }
};

template <>
struct element_traits<char> : byte_element_traits<char> {
  static constexpr bool terminated = true;
};

template <>
struct element_traits<unsigned char> : byte_element_traits<unsigned char> {
  static constexpr bool terminated = false;
};

template <>
struct element_traits<wchar_t> {
  static_assert(sizeof(wchar_t) == 4, "wide strings hold 4-byte units");
  static constexpr bool terminated = true;
  static constexpr size_t max_size = SIZE_MAX / sizeof(wchar_t) - 1;
  static constexpr size_t round_mask = 7;

  static size_t length(const wchar_t* s) { return std::wcslen(s); }
  static void copy(wchar_t* dst, const wchar_t* src, size_t n) {
    if (n != 0) std::wmemcpy(dst, src, n);
  }
  static void move(wchar_t* dst, const wchar_t* src, size_t n) {
    if (n != 0) std::wmemmove(dst, src, n);
  }
  static void fill(wchar_t* dst, size_t n, wchar_t value) {
    if (n != 0) std::wmemset(dst, value, n);
  }
  static const wchar_t* find(const wchar_t* p, size_t n, wchar_t c) {
    return n == 0 ? nullptr : std::wmemchr(p, c, n);
  }
  // -1, 0 or 1, units taken as signed 32-bit values.
  static int compare(const wchar_t* a, const wchar_t* b, size_t n) {
    if (n == 0) return 0;
    const int r = std::wmemcmp(a, b, n);
    return (r > 0) - (r < 0);
  }
  static bool equal(const wchar_t* a, const wchar_t* b, size_t n) {
    return n == 0 || std::wmemcmp(a, b, n) == 0;
  }
};

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_ELEMENTS_H_
