// Names as the wiping tool shows them on the console and in its log: any
// bytes go in, and what comes out
// - holds no C0 control or DEL byte;
// - read as UTF-8 by the C library (C.UTF-8), holds no C1 control, neither as
//   a character nor as a byte of no valid sequence;
// - is shown as it is when shown again;
// - is the name itself when the name held no control of either set.
#include <locale.h>
#include <wchar.h>

#include <string>

#include "fuzz_util.h"
#include "walk.h"

namespace {

bool IsC0(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsC1(uint32_t c) { return c >= 0x80 && c <= 0x9F; }

// Whether the text holds a control of either set, read as the C library
// reads UTF-8, taking what it would decode past U+10FFFF or as a surrogate
// as bytes of no valid sequence (each of which stands for itself).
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
    if (IsC1(c) || (length == 1 && IsC0(static_cast<unsigned char>(c)))) return true;
    i += length;
  }
  return false;
}

std::string Shown(const std::string& name) {
  const Kelu::stringEx shown = Kelu::EscapeControls(Kelu::stringEx(name.data(), name.size()));
  return std::string(shown.data(), shown.size());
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
  KELU_FUZZ_CHECK(Shown(shown) == shown);
  if (!HoldsControl(name)) KELU_FUZZ_CHECK(shown == name);
  return 0;
}
