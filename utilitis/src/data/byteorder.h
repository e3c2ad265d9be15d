// Little-endian loads and stores: the library's binary forms (ISXF elements,
// the store's image and list form) keep every multi-byte number and every
// wide character with its least significant byte first, whatever the host.
// On a little-endian host each operation is one plain copy (the swap is
// compiled away); on a big-endian one it adds a byte swap.
//
// Thread-safety: plain functions over the caller's memory.
//
//   unsigned char bytes[4];
//   StoreLittleEndian(bytes, uint32_t(258));   // 02 01 00 00
//   uint32_t n = LoadLittleEndian<uint32_t>(bytes);
#ifndef KELU_DATA_BYTEORDER_H_
#define KELU_DATA_BYTEORDER_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "string/throws.h"

namespace Kelu {

constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
static_assert(kHostLittleEndian || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__,
              "hosts store numbers in one of the two byte orders");

namespace data_internal {

// The unsigned integer of n bytes and its byte swap.
template <size_t N>
struct Word;
template <>
struct Word<1> {
  using type = uint8_t;
  static uint8_t Swap(uint8_t v) KL_NOTHROW { return v; }
};
template <>
struct Word<2> {
  using type = uint16_t;
  static uint16_t Swap(uint16_t v) KL_NOTHROW { return __builtin_bswap16(v); }
};
template <>
struct Word<4> {
  using type = uint32_t;
  static uint32_t Swap(uint32_t v) KL_NOTHROW { return __builtin_bswap32(v); }
};
template <>
struct Word<8> {
  using type = uint64_t;
  static uint64_t Swap(uint64_t v) KL_NOTHROW { return __builtin_bswap64(v); }
};

}  // namespace data_internal

// Stores value (an integer, float, double or wchar_t of 1, 2, 4 or 8 bytes)
// at at, least significant byte first; floating values by their bits.
template <class V>
inline void StoreLittleEndian(void* at, V value) KL_NOTHROW {
  static_assert(std::is_arithmetic<V>::value, "numbers only");
  using W = data_internal::Word<sizeof(V)>;
  typename W::type bits;
  memcpy(&bits, &value, sizeof bits);
  if (!kHostLittleEndian) bits = W::Swap(bits);
  memcpy(at, &bits, sizeof bits);
}

// The value whose little-endian bytes are at at.
template <class V>
inline V LoadLittleEndian(const void* at) KL_NOTHROW {
  static_assert(std::is_arithmetic<V>::value, "numbers only");
  using W = data_internal::Word<sizeof(V)>;
  typename W::type bits;
  memcpy(&bits, at, sizeof bits);
  if (!kHostLittleEndian) bits = W::Swap(bits);
  V value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// Wide text in the binary forms: 32-bit little-endian code units.
static_assert(sizeof(wchar_t) == 4, "wide characters are 32-bit code units");

// Stores count wide characters of text at at as little-endian units.
inline void StoreLittleEndianUnits(void* at, const wchar_t* text, size_t count) KL_NOTHROW {
  if (kHostLittleEndian) {
    if (count != 0) memcpy(at, text, count * 4);
    return;
  }
  unsigned char* out = static_cast<unsigned char*>(at);
  for (size_t i = 0; i < count; ++i) StoreLittleEndian(out + 4 * i, text[i]);
}

// Turns count little-endian units, read as they are into text, into the
// host's wide characters, in place.
inline void LittleEndianUnitsInPlace(wchar_t* text, size_t count) KL_NOTHROW {
  if (kHostLittleEndian) return;
  for (size_t i = 0; i < count; ++i) text[i] = LoadLittleEndian<wchar_t>(text + i);
}

}  // namespace Kelu

#endif  // KELU_DATA_BYTEORDER_H_
