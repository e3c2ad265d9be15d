// The plain byte converter and the locale converter.
#include "TextConv/textconv.h"

#include <locale.h>

#include <climits>
#include <cstring>
#include <cwchar>

#include "TextConv/internal/tables.h"
#include "TextConv/internal/textutil.h"

namespace Kelu {

bool EncNameLess::operator()(const stringEx& a, const stringEx& b) const KL_NOTHROW {
  return textconv::CompareNoCase(a, b) < 0;
}

TTextConv::~TTextConv() KL_THROWS(tconvExp) {}

TTextConv* TTextConv::CreateByCodePage(uint32_t) { return new TTextConv; }

TTextConv* TTextConv::CreateByName(const stringEx&) { return new TTextConv; }

TTextConv* TTextConv::Clone() { return new TTextConv; }

void TTextConv::AppendMBtoWC(wstringEx& out, const stringEx& in) { out.append_cast(in); }

void TTextConv::AppendWCtoMB(stringEx& out, const wstringEx& in) { out.append_cast(in); }

namespace {

// Whether a wide unit is a Unicode code point (negative units and those past
// U+10FFFF are none).
bool IsCodePoint(wchar_t unit) { return static_cast<uint32_t>(unit) <= 0x10FFFF; }

// Makes the system locale the calling thread's locale for the scope
// (uselocale): the C library's multibyte functions then convert in the system
// encoding, while the process's locale and other threads stay as they are.
class CSysLocaleScope {
 public:
  CSysLocaleScope() : previous_(static_cast<locale_t>(0)) {
    const locale_t sys = textconv::GetSysLocale();
    if (sys != static_cast<locale_t>(0)) previous_ = uselocale(sys);
  }
  ~CSysLocaleScope() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  CSysLocaleScope(const CSysLocaleScope&) = delete;
  CSysLocaleScope& operator=(const CSysLocaleScope&) = delete;

 private:
  locale_t previous_;
};

// Converts in the system encoding (the character set of the locale the
// environment names, as GetSysDefaultEncName reports it), whatever locale the
// process or the calling thread has selected. Every call starts from the
// initial shift state; a NUL converts like any other character; a character
// that the encoding cannot convert becomes "?". The C library takes units
// past U+10FFFF in both directions (reading F4 90 80 80 as 0x110000, writing
// such a unit in a form no UTF-8 reader accepts): they are no characters, so
// they are treated as broken input and as units without representation.
class CIsoSysDefConv : public TTextConv {
 public:
  TTextConv* CreateByCodePage(uint32_t) override { return new CIsoSysDefConv; }
  TTextConv* CreateByName(const stringEx&) override { return new CIsoSysDefConv; }
  TTextConv* Clone() override { return new CIsoSysDefConv; }

  void AppendMBtoWC(wstringEx& out, const stringEx& in) override {
    const size_t n = in.size();
    if (n == 0) return;
    const char* src = in.data();
    out.reserve(out.size() + n / 2 + 1 + 1);
    const CSysLocaleScope sysLocale;
    std::mbstate_t state;
    std::memset(&state, 0, sizeof(state));
    size_t pos = 0;
    while (pos < n) {
      wchar_t wc = 0;
      const size_t r = std::mbrtowc(&wc, src + pos, n - pos, &state);
      if (r == 0) {  // a NUL byte: one character like any other
        out.push_back(L'\0');
        ++pos;
        continue;
      }
      if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) || !IsCodePoint(wc)) {
        // The state is undefined after an invalid sequence and holds the
        // partial bytes after an incomplete one: start afresh at the next byte
        // so no character is made up from the bytes of a broken one.
        out.push_back(L'?');
        std::memset(&state, 0, sizeof(state));
        ++pos;
        continue;
      }
      out.push_back(wc);
      pos += r;
    }
  }

  void AppendWCtoMB(stringEx& out, const wstringEx& in) override {
    const size_t n = in.size();
    if (n == 0) return;
    const wchar_t* src = in.data();
    out.reserve(out.size() + n / 2 + 1 + 1);
    std::mbstate_t state;
    std::memset(&state, 0, sizeof(state));
    char bytes[MB_LEN_MAX];
    const CSysLocaleScope sysLocale;
    for (size_t i = 0; i < n; ++i) {
      const size_t r =
          IsCodePoint(src[i]) ? std::wcrtomb(bytes, src[i], &state) : static_cast<size_t>(-1);
      if (r == static_cast<size_t>(-1)) {
        out.push_back('?');
        std::memset(&state, 0, sizeof(state));
      } else {
        out.append(bytes, r);
      }
    }
  }
};

}  // namespace

namespace textconv {

TTextConv* NewLocaleConv() { return new CIsoSysDefConv; }

}  // namespace textconv

}  // namespace Kelu
