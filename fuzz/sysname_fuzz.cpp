// Names read from the system as wide text: any bytes read as wide text hold
// only characters and the units that stand for undecodable bytes, and go back
// to the same bytes (through the exact conversion too, when they hold no
// NUL); any wide text the exact conversion takes reads back as that text.
//
// The process runs under C.UTF-8 (unless LC_ALL names another locale), where
// a byte may or may not begin a character: the case that needs the units.
#include <cstdlib>
#include <string>

#include "TextConv/convfuncs.h"
#include "fuzz_util.h"
#include "string/stringex.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_fuzz::Input;

bool CharacterOrByte(wchar_t unit) {
  const uint32_t u = static_cast<uint32_t>(unit);
  return u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF || (u >= 0xDC80 && u <= 0xDCFF));
}

// Wide text that often holds units near and inside the escape range: pairs of
// a kind and a value.
std::wstring Units(Input& in) {
  std::wstring units;
  while (in.Left() >= 2) {
    const unsigned kind = in.Byte() % 5;
    const uint32_t v = in.Byte();
    switch (kind) {
      case 0: units.push_back(static_cast<wchar_t>(v)); break;           // ASCII, Latin-1
      case 1: units.push_back(static_cast<wchar_t>(0xDC00 + v)); break;  // escapes, around
      case 2: units.push_back(static_cast<wchar_t>(0x100 + v * 0x7F)); break;  // the BMP
      case 3: units.push_back(static_cast<wchar_t>(0x1F000 + v)); break;       // beyond it
      default: units.push_back(static_cast<wchar_t>(0xD700 + v * 4)); break;  // surrogates
    }
  }
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("LC_ALL", "C.UTF-8", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const wstringEx wide = Kelu::SysStrToWStr(kelu_fuzz::S(bytes));
  for (size_t i = 0; i < wide.size(); ++i) KELU_FUZZ_CHECK(CharacterOrByte(wide[i]));
  KELU_FUZZ_CHECK(kelu_fuzz::Str(Kelu::WStrToSysStr(wide)) == bytes);
  stringEx exact;
  const bool taken = Kelu::ConvWStrToSysStrExact(exact, wide, nullptr);
  KELU_FUZZ_CHECK(taken == (bytes.find('\0') == std::string::npos));
  if (taken) KELU_FUZZ_CHECK(kelu_fuzz::Str(exact) == bytes);

  Input in(data, size);
  const wstringEx units = kelu_fuzz::W(Units(in));
  stringEx reason;
  if (Kelu::ConvWStrToSysStrExact(exact, units, &reason)) {
    KELU_FUZZ_CHECK(exact.find('\0') == stringEx::npos);
    KELU_FUZZ_CHECK(kelu_fuzz::WStr(Kelu::SysStrToWStr(exact)) == kelu_fuzz::WStr(units));
  } else {
    KELU_FUZZ_CHECK(exact.empty() && !reason.empty());
  }
  return 0;
}
