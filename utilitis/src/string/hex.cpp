// Hexadecimal and C-array text of the byte class.
#include <cstddef>
#include <new>

#include "string/bytex.h"
#include "string/stringex.h"

namespace Kelu {

namespace {

const char kUpperDigits[] = "0123456789ABCDEF";
const char kLowerDigits[] = "0123456789abcdef";

// need as a size of D; throws std::bad_alloc when no string of D can be that
// large (sizes are added and multiplied in 128 bits, so nothing wraps).
template <class D>
size_t Room(unsigned __int128 need) {
  if (need > D::max_size()) throw std::bad_alloc();
  return static_cast<size_t>(need);
}

// Room for the text of n bytes with an s-element separator, plus one more
// separator and the terminator: 2n + 2 + (n + 1)s.
inline unsigned __int128 HexRoom(size_t n, size_t s) {
  return static_cast<unsigned __int128>(n + 1) * (static_cast<unsigned __int128>(s) + 2);
}

// Writes the text of the bytes behind out's content. Requires: n != 0 and
// room reserved in out.
template <class D>
void WriteHex(const unsigned char* bytes, size_t n, D& out, const D& separator, bool upper) {
  using T = typename D::value_type;
  const char* digits = upper ? kUpperDigits : kLowerDigits;
  const size_t s = separator.size();
  const T* sep = separator.data();
  const size_t start = out.size();
  out.set_length(start + 2 * n + (n - 1) * s);
  T* p = &out[start];
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) {
      D::copy_elements(p, sep, s);
      p += s;
    }
    *p++ = static_cast<T>(digits[bytes[i] >> 4]);
    *p++ = static_cast<T>(digits[bytes[i] & 15]);
  }
}

template <class D>
void HexAppend(const byteEx& b, D& out, const D& separator, bool upper) {
  if (b.empty()) return;
  const D sep(separator);  // shared: out may be the separator
  out.reserve(Room<D>(out.size() + HexRoom(b.size(), sep.size())));
  WriteHex(b.data(), b.size(), out, sep, upper);
}

template <class D>
void HexAssign(const byteEx& b, D& out, const D& separator, bool upper) {
  const D sep(separator);
  out.clear();
  if (b.empty()) return;
  out.reserve(Room<D>(HexRoom(b.size(), sep.size())));
  WriteHex(b.data(), b.size(), out, sep, upper);
}

// The value of a hexadecimal digit; 0 for any other element (wide units are
// tested whole, so no unit above 0xFF is a digit).
template <class T>
unsigned HexValue(T e) {
  if (e >= '0' && e <= '9') return static_cast<unsigned>(e - '0');
  if (e >= 'A' && e <= 'F') return static_cast<unsigned>(e - 'A' + 10);
  if (e >= 'a' && e <= 'f') return static_cast<unsigned>(e - 'a' + 10);
  return 0;
}

template <class T>
void ReadHex(byteEx& out, const T* text, size_t t, size_t s) {
  out.clear();
  if (t == 0) return;
  // A separator as long as the text leaves room for the pair at 0 alone.
  const size_t step = s < t ? s + 2 : t + 1;
  out.reserve(t / step + 1);
  out.set_length((t + step - 1) / step);
  unsigned char* p = &out[0];
  for (size_t pos = 0; pos < t; pos += step) {
    *p++ = pos + 1 < t
               ? static_cast<unsigned char>(HexValue(text[pos]) * 16 + HexValue(text[pos + 1]))
               : 0;
  }
}

}  // namespace

void byteEx::hex_append_to(stringEx& out, const stringEx& separator, bool upper) const {
  HexAppend(*this, out, separator, upper);
}

void byteEx::hex_append_to(wstringEx& out, const wstringEx& separator, bool upper) const {
  HexAppend(*this, out, separator, upper);
}

void byteEx::hex_assign_to(stringEx& out, const stringEx& separator, bool upper) const {
  HexAssign(*this, out, separator, upper);
}

void byteEx::hex_assign_to(wstringEx& out, const wstringEx& separator, bool upper) const {
  HexAssign(*this, out, separator, upper);
}

stringEx byteEx::to_hex(const stringEx& separator, bool upper) const {
  stringEx result;
  HexAssign(*this, result, separator, upper);
  return result;
}

wstringEx byteEx::to_hex(const wstringEx& separator, bool upper) const {
  wstringEx result;
  HexAssign(*this, result, separator, upper);
  return result;
}

stringEx byteEx::to_c_array(const stringEx& name, bool is_const) const {
  stringEx text;
  if (name.empty()) return text;
  const size_t n = size();
  text.reserve(Room<stringEx>(static_cast<unsigned __int128>(n) * 6 + name.size() + n / 6 + 33));
  if (is_const) text.append("const ", 6);
  text.append("unsigned char ", 14);
  text.append(name);
  text.append("[] = {\n", 7);
  const unsigned char* bytes = data();
  for (size_t i = 0; i < n; ++i) {
    if (i % 12 == 0) text.push_back('\t');
    const char item[6] = {'0', 'X', kUpperDigits[bytes[i] >> 4], kUpperDigits[bytes[i] & 15],
                          ',', ' '};
    text.append(item, i + 1 < n ? 6 : 4);
    if (i % 12 == 11 || i + 1 == n) text.push_back('\n');
  }
  text.append("};\n", 3);
  return text;
}

byteEx& byteEx::from_hex(const stringEx& text, const stringEx& separator) {
  const stringEx keep(text);  // shared: text stays readable whatever this becomes
  ReadHex(*this, keep.data(), keep.size(), separator.size());
  return *this;
}

byteEx& byteEx::from_hex(const wstringEx& text, const wstringEx& separator) {
  const wstringEx keep(text);
  ReadHex(*this, keep.data(), keep.size(), separator.size());
  return *this;
}

}  // namespace Kelu
