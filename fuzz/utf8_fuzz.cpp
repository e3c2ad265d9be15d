// UTF-8 and wide text: valid UTF-8 converts to its code points and back
// unchanged; any bytes convert to wide text of valid code points, and any wide
// text (lone surrogates and units past U+10FFFF included) converts to valid
// UTF-8. Checked through the conversion functions (the thread's UTF-8
// converter, whichever back end the process chose) and through the ICU back
// end when its library can be loaded.
//
// Known: what a back end does with input it cannot convert differs (libiconv
// drops it, ICU substitutes U+FFFD); only the validity of the result is
// checked there, not its content.
#include <memory>
#include <string>

#include "TextConv/convfuncs.h"
#include "TextConv/libicu.h"
#include "fuzz_util.h"
#include "string/stringex.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_fuzz::Input;

bool Scalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void Encode(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes strict UTF-8 (shortest forms, no surrogates, at most U+10FFFF);
// false for anything else.
bool Decode(const std::string& s, std::wstring* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t c;
    if (b < 0x80) n = 1, c = b;
    else if (b >= 0xC2 && b <= 0xDF) n = 2, c = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, c = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, c = b & 0x07;
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = c << 6 | (t & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || !Scalar(c)) return false;
    out->push_back(static_cast<wchar_t>(c));
    i += n;
  }
  return true;
}

bool AllScalars(const wstringEx& w) {
  for (size_t i = 0; i < w.size(); ++i)
    if (!Scalar(static_cast<uint32_t>(w[i]))) return false;
  return true;
}

Kelu::TTextConv* Icu() {
  static Kelu::TTextConv* conv = [] () -> Kelu::TTextConv* {
    try {
      Kelu::CTextLibIcu::SetLibVersion(stringEx("72"));
      return new Kelu::CTextLibIcu(stringEx("UTF-8"));
    } catch (const Kelu::klExp&) {
      return nullptr;
    }
  }();
  return conv;
}

struct Library {
  wstringEx ToWide(const stringEx& s) { return Kelu::UTF8StrToWStr(s); }
  stringEx ToUtf8(const wstringEx& w) { return Kelu::WStrToUTF8Str(w); }
};

struct Converter {
  Kelu::TTextConv* conv;
  wstringEx ToWide(const stringEx& s) {
    wstringEx w;
    conv->AppendMBtoWC(w, s);
    return w;
  }
  stringEx ToUtf8(const wstringEx& w) {
    stringEx s;
    conv->AppendWCtoMB(s, w);
    return s;
  }
};

template <class C>
void Check(C conv, const std::string& valid, const std::wstring& points, const std::string& bytes,
           const std::wstring& units) {
  KELU_FUZZ_CHECK(kelu_fuzz::WStr(conv.ToWide(kelu_fuzz::S(valid))) == points);
  KELU_FUZZ_CHECK(kelu_fuzz::Str(conv.ToUtf8(kelu_fuzz::W(points))) == valid);

  const wstringEx wide = conv.ToWide(kelu_fuzz::S(bytes));
  KELU_FUZZ_CHECK(AllScalars(wide));
  std::wstring decoded;
  const std::string again = kelu_fuzz::Str(conv.ToUtf8(wide));
  KELU_FUZZ_CHECK(Decode(again, &decoded));
  if (Decode(bytes, &decoded)) KELU_FUZZ_CHECK(again == bytes);

  const std::string narrow = kelu_fuzz::Str(conv.ToUtf8(kelu_fuzz::W(units)));
  KELU_FUZZ_CHECK(Decode(narrow, &decoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Code points from three bytes each, made valid; the same input as raw
  // bytes; and as raw 32-bit units.
  Input in(data, size);
  std::string valid;
  std::wstring points;
  while (in.Left() >= 3) {
    uint32_t c = static_cast<uint32_t>(in.Byte()) << 16;
    c |= static_cast<uint32_t>(in.Byte()) << 8;
    c |= in.Byte();
    c %= 0x110000;
    if (!Scalar(c)) c -= 0x800;
    Encode(c, valid);
    points.push_back(static_cast<wchar_t>(c));
  }
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::wstring units;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t u;
    memcpy(&u, data + i, 4);
    units.push_back(static_cast<wchar_t>(u));
  }
  Check(Library(), valid, points, bytes, units);
  if (Kelu::TTextConv* icu = Icu()) Check(Converter{icu}, valid, points, bytes, units);
  return 0;
}
