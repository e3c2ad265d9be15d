// The regular-expression compiler, narrow and wide: every compile ends in a
// result code of the compiler's set (never RX_INTERNAL), argument checks
// answer RX_INVARG exactly for the invalid flag combinations, a second
// compile gives the same result, and for ASCII patterns without numeric
// escapes the two instances agree on code, group count and info bits.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "regex/regex.h"

namespace {

using kelu_fuzz::Exact;
using kelu_fuzz::Input;

struct Result {
  int code;
  size_t groups;
  int64_t info;
};

bool KnownCode(int code) {
  switch (code) {
    case 0:
    case Kelu::RX_BADPAT:
    case Kelu::RX_BADCOLL:
    case Kelu::RX_BADCLASS:
    case Kelu::RX_BADESC:
    case Kelu::RX_BADREF:
    case Kelu::RX_NOBRACKET:
    case Kelu::RX_NOPAREN:
    case Kelu::RX_NOBRACE:
    case Kelu::RX_BADCOUNT:
    case Kelu::RX_BADRANGE:
    case Kelu::RX_ESPACE:
    case Kelu::RX_BADRPT:
    case Kelu::RX_INVARG:
    case Kelu::RX_BADOPT:
      return true;
    default:
      return false;
  }
}

template <class T>
Result Compile(const std::basic_string<T>& pattern, int flags) {
  // A heap block of exactly the pattern's size: a read past it is caught.
  static const T kEmpty[1] = {0};
  const Exact<T> exact(pattern);
  const T* data = exact.size() != 0 ? exact.data() : kEmpty;
  Kelu::rx_handle h;
  const int code = Kelu::rx_compile(&h, data, exact.size(), flags);
  Result r{code, code == 0 ? h.group_count : 0, code == 0 ? h.info : 0};
  KELU_FUZZ_CHECK(KnownCode(code));
  KELU_FUZZ_CHECK((code == 0) == (h.magic == Kelu::RX_HANDLE_MAGIC));
  Kelu::rx_free(&h);
  KELU_FUZZ_CHECK(h.magic != Kelu::RX_HANDLE_MAGIC);
  return r;
}

// Bytes 0xF8 to 0xFF stand for wide units past the narrow range, so that the
// wide map's blocks above U+00FF and beyond U+FFFF are exercised.
const wchar_t kWideUnits[8] = {0x130,  0x1C5,   0x2126,     0x4E00,
                               0xFFFF, 0x10041, 0x7FFFFFFF, static_cast<wchar_t>(-1)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const int raw = in.Byte() | (in.Byte() << 8);
  const int flags = raw & 0x3FFF & ~Kelu::RX_DEBUG_DUMP;
  std::string pattern = in.Rest();
  if (pattern.size() > 4096) pattern.resize(4096);

  const bool invalid = ((flags & Kelu::RX_LITERAL) && (flags & 0xe3)) ||
                       ((flags & Kelu::RX_ADVANCED_BIT) && !(flags & Kelu::RX_EXTENDED));
  const Result narrow = Compile(pattern, flags);
  KELU_FUZZ_CHECK((narrow.code == Kelu::RX_INVARG) == invalid);
  const Result again = Compile(pattern, flags);
  KELU_FUZZ_CHECK(again.code == narrow.code && again.groups == narrow.groups &&
                  again.info == narrow.info);

  const Result wide = Compile(kelu_fuzz::Widen(pattern), flags);
  if (kelu_fuzz::RegexComparable(pattern)) {
    KELU_FUZZ_CHECK(wide.code == narrow.code);
    KELU_FUZZ_CHECK(wide.groups == narrow.groups);
    KELU_FUZZ_CHECK(wide.info == narrow.info);
  }
  std::wstring units;
  for (unsigned char c : pattern) units.push_back(c >= 0xF8 ? kWideUnits[c - 0xF8] : wchar_t(c));
  Compile(units, flags);
  return 0;
}
