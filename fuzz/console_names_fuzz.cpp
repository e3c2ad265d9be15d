// Names as the wiping tool shows them on the console and in its log: any
// bytes go in, and what comes out
// - holds no C0 control or DEL byte;
// - read as UTF-8 by the C library (C.UTF-8), holds no C1 control, neither as
//   a character nor as a byte of no valid sequence, no bidirectional control
//   and no line or paragraph separator;
// - reads back, escape by escape, as the name itself, so no two names are
//   shown alike;
// - is the name itself when the name held none of these and no backslash.
#include <locale.h>
#include <wchar.h>

#include <string>

#include "fuzz_util.h"
#include "walk.h"

namespace {

bool IsC0(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsC1(uint32_t c) { return c >= 0x80 && c <= 0x9F; }

// A character that reorders or breaks the lines a terminal shows.
bool IsLayoutControl(uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Whether the text holds a control of any of these kinds, read as the C
// library reads UTF-8, taking what it would decode past U+10FFFF or as a
// surrogate as bytes of no valid sequence (each of which stands for itself).
bool HoldsControl(const std::string& text) {
  mbstate_t state{};
  size_t i = 0;
  while (i < text.size()) {
    wchar_t wc = 0;
    const size_t length = mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    const uint32_t c = static_cast<uint32_t>(wc);
    if (length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2) || c > 0x10FFFF ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      state = mbstate_t{};
      if (IsC1(static_cast<unsigned char>(text[i]))) return true;
      ++i;
      continue;
    }
    if (length == 0) return true;  // NUL
    if (IsC1(c) || IsLayoutControl(c) || (length == 1 && IsC0(static_cast<unsigned char>(c)))) {
      return true;
    }
    i += length;
  }
  return false;
}

std::string Shown(const std::string& name) {
  const Kelu::stringEx shown = Kelu::EscapeControls(Kelu::stringEx(name.data(), name.size()));
  return std::string(shown.data(), shown.size());
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The bytes a shown text stands for: \n, \t, \\ and \ooo read back, every
// other byte as it is. False when a backslash begins no escape.
bool ReadBack(const std::string& shown, std::string* name) {
  name->clear();
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      name->push_back(shown[i]);
      continue;
    }
    if (i + 1 == shown.size()) return false;
    const char next = shown[++i];
    if (next == 'n' || next == 't' || next == '\\') {
      name->push_back(next == 'n' ? '\n' : next == 't' ? '\t' : '\\');
    } else if (i + 2 < shown.size() && next <= '3' && IsOctal(next) && IsOctal(shown[i + 1]) &&
               IsOctal(shown[i + 2])) {
      name->push_back(
          static_cast<char>((next - '0') * 64 + (shown[i + 1] - '0') * 8 + (shown[i + 2] - '0')));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  KELU_FUZZ_CHECK(utf8 != nullptr);
  uselocale(utf8);
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string shown = Shown(name);
  for (unsigned char c : shown) KELU_FUZZ_CHECK(!IsC0(c));
  KELU_FUZZ_CHECK(!HoldsControl(shown));
  std::string readBack;
  KELU_FUZZ_CHECK(ReadBack(shown, &readBack));
  KELU_FUZZ_CHECK(readBack == name);
  if (!HoldsControl(name) && name.find('\\') == std::string::npos) KELU_FUZZ_CHECK(shown == name);
  return 0;
}
