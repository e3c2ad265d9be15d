// Hexadecimal text of bytes: to_hex then from_hex gives the bytes back, narrow
// and wide, with any separator; the C-array text holds the same bytes; and
// from_hex reads any text as the reference below does (a pair of digits every
// separator length + 2 elements, anything that is no digit as 0, a lone last
// digit as 00), narrow and wide alike.
#include <string>

#include "fuzz_util.h"
#include "string/bytex.h"
#include "string/stringex.h"

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_fuzz::Input;

unsigned Digit(unsigned e) {
  if (e >= '0' && e <= '9') return e - '0';
  if (e >= 'A' && e <= 'F') return e - 'A' + 10;
  if (e >= 'a' && e <= 'f') return e - 'a' + 10;
  return 0;
}

template <class C>
std::string ReferenceFromHex(const std::basic_string<C>& text, size_t separator) {
  std::string bytes;
  const auto unit = [](C c) { return static_cast<unsigned>(static_cast<uint32_t>(c)); };
  for (size_t pos = 0; pos < text.size(); pos += separator + 2) {
    if (pos + 1 < text.size())
      bytes += static_cast<char>(Digit(unit(text[pos])) * 16 + Digit(unit(text[pos + 1])));
    else
      bytes += '\0';
  }
  return bytes;
}

std::string Bytes(const byteEx& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const bool upper = in.Bool();
  const std::string separator = in.Take(in.Pick(4));
  const std::string raw = in.Rest();
  const byteEx bytes(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  const stringEx sep(separator.data(), separator.size());
  const wstringEx wsep = kelu_fuzz::W(kelu_fuzz::Widen(separator));

  const stringEx text = bytes.to_hex(sep, upper);
  const wstringEx wtext = bytes.to_hex(wsep, upper);
  const size_t n = raw.size();
  KELU_FUZZ_CHECK(text.size() == (n == 0 ? 0 : 2 * n + (n - 1) * separator.size()));
  KELU_FUZZ_CHECK(kelu_fuzz::WStr(wtext) == kelu_fuzz::Widen(kelu_fuzz::Str(text)));
  byteEx back;
  KELU_FUZZ_CHECK(Bytes(back.from_hex(text, sep)) == raw);
  KELU_FUZZ_CHECK(Bytes(back.from_hex(wtext, wsep)) == raw);

  // Appending keeps what out held.
  stringEx out("x=");
  bytes.hex_append_to(out, sep, upper);
  KELU_FUZZ_CHECK(kelu_fuzz::Str(out) == "x=" + kelu_fuzz::Str(text));

  // The C array holds the bytes as 0X.. items.
  const std::string array = kelu_fuzz::Str(bytes.to_c_array(stringEx("t"), upper));
  std::string items;
  for (size_t p = array.find("0X"); p != std::string::npos; p = array.find("0X", p + 4))
    items += static_cast<char>(Digit(static_cast<unsigned char>(array[p + 2])) * 16 +
                               Digit(static_cast<unsigned char>(array[p + 3])));
  KELU_FUZZ_CHECK(items == raw);

  // Any text, with the separator's length only.
  const std::string any(raw);
  KELU_FUZZ_CHECK(Bytes(back.from_hex(stringEx(any.data(), any.size()), sep)) ==
                  ReferenceFromHex(any, separator.size()));
  const std::wstring wany = kelu_fuzz::Widen(any);
  KELU_FUZZ_CHECK(Bytes(back.from_hex(kelu_fuzz::W(wany), wsep)) ==
                  ReferenceFromHex(wany, separator.size()));
  // Units above 0xFF are never digits.
  std::wstring high(wany);
  for (wchar_t& c : high) c += 0x100;
  KELU_FUZZ_CHECK(Bytes(back.from_hex(kelu_fuzz::W(high), wsep)) ==
                  ReferenceFromHex(high, separator.size()));
  return 0;
}
