#include "string/wformat.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "string/internal/wformat_length.h"

namespace Kelu {
namespace {

// Output cursor over the caller's buffer; every put checks the room first.
// Without a buffer it only counts the units.
class WideOut {
 public:
  WideOut(wchar_t* buffer, size_t size) : buffer_(buffer), size_(size) {}

  bool Put(wchar_t ch) {
    if (count_ >= size_) return false;
    if (buffer_ != nullptr) buffer_[count_] = ch;
    ++count_;
    return true;
  }

  bool Counting() const { return buffer_ == nullptr; }
  // Counts n units without writing them. Requires: Counting(), n < room().
  void Skip(size_t n) { count_ += n; }

  // Narrow text from the C library, each char sign-extended to a unit.
  bool PutNarrow(const char* text, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      if (!Put(static_cast<wchar_t>(text[k]))) return false;
    }
    return true;
  }

  size_t count() const { return count_; }
  size_t room() const { return size_ - count_; }

 private:
  wchar_t* buffer_;
  size_t size_;
  size_t count_ = 0;
};

// The narrow text of one conversion, "%" plus flags, width, precision,
// modifier and letter. A conversion too long for it is a formatting error; no
// real format comes near the limit.
class NarrowSpec {
 public:
  bool Append(char ch) {
    if (length_ + 1 >= sizeof(text_)) return false;
    text_[length_++] = ch;
    text_[length_] = '\0';
    return true;
  }

  bool AppendInt(int value) {
    char digits[16];
    const int n = snprintf(digits, sizeof(digits), "%d", value);
    for (int k = 0; k < n; ++k) {
      if (!Append(digits[k])) return false;
    }
    return true;
  }

  const char* c_str() const { return text_; }

 private:
  char text_[72] = "%";
  size_t length_ = 1;
};

bool IsFlag(wchar_t ch) {
  return ch == L'0' || ch == L'+' || ch == L'-' || ch == L' ' || ch == L'#' || ch == L'*';
}

bool IsDigit(wchar_t ch) { return ch >= L'0' && ch <= L'9'; }

// Formats one value with the C library and writes it out. Fields longer than
// the stack scratch get a heap one of their exact size.
template <class V>
bool PutFormatted(WideOut& out, const char* spec, V value) {
  char scratch[256];
  const int n = snprintf(scratch, sizeof(scratch), spec, value);
  if (n < 0) return false;
  const size_t length = static_cast<size_t>(n);
  if (length < sizeof(scratch)) return out.PutNarrow(scratch, length);
  if (length >= out.room()) return false;  // cannot fit with its NUL
  if (out.Counting()) {
    out.Skip(length);
    return true;
  }
  char* big = static_cast<char*>(malloc(length + 1));
  if (big == nullptr) return false;
  snprintf(big, length + 1, spec, value);
  const bool ok = out.PutNarrow(big, length);
  free(big);
  return ok;
}

bool IsSignedConversion(wchar_t ch) { return ch == L'd' || ch == L'i'; }

bool IsUnsignedConversion(wchar_t ch) {
  return ch == L'u' || ch == L'o' || ch == L'x' || ch == L'X';
}

bool IsFloatingConversion(wchar_t ch) {
  switch (ch) {
    case L'f':
    case L'F':
    case L'e':
    case L'E':
    case L'g':
    case L'G':
    case L'a':
    case L'A':
      return true;
    default:
      return false;
  }
}

// Formats format with args into out, up to the terminating NUL (not
// written); false when a unit does not fit or a conversion fails.
bool FormatTo(WideOut& out, const wchar_t* format, va_list args) {
  const wchar_t* f = format;
  while (*f != L'\0') {
    if (*f != L'%' || f[1] == L'\0' || f[1] == L'%') {
      // Plain text, "%%", or a lone '%' ending the format.
      if (!out.Put(*f)) return false;
      f += (*f == L'%' && f[1] == L'%') ? 2 : 1;
      continue;
    }
    const wchar_t* start = f++;
    NarrowSpec spec;
    bool ok = true;
    // A '*' always takes its argument, so later conversions stay aligned
    // even when the conversion's text overflows.
    for (; IsFlag(*f); ++f) {
      if (*f == L'*') {
        const int width = va_arg(args, int);
        ok &= spec.AppendInt(width);
      } else {
        ok &= spec.Append(static_cast<char>(*f));
      }
    }
    for (; IsDigit(*f); ++f) ok &= spec.Append(static_cast<char>(*f));
    if (*f == L'.') {
      ok &= spec.Append('.');
      if (*++f == L'*') {
        const int precision = va_arg(args, int);
        ok &= spec.AppendInt(precision);
        ++f;
      } else {
        for (; IsDigit(*f); ++f) ok &= spec.Append(static_cast<char>(*f));
      }
    }
    wchar_t modifier = L'\0';
    if (*f == L'h' || *f == L'l') {
      modifier = *f++;
      ok &= spec.Append(static_cast<char>(modifier));
    }
    const wchar_t letter = *f;
    if (letter != L'\0') ++f;
    if (letter == L'c') {
      if (!out.Put(static_cast<wchar_t>(va_arg(args, int)))) return false;
    } else if (letter == L's') {
      const wchar_t* text = va_arg(args, const wchar_t*);
      if (text == nullptr) text = L"(null)";
      for (; *text != L'\0'; ++text) {
        if (!out.Put(*text)) return false;
      }
    } else if (letter == L'p') {
      const unsigned long address = reinterpret_cast<unsigned long>(va_arg(args, void*));
      if (!PutFormatted(out, "%08lX", address)) return false;
    } else if (letter == L'n') {
      (void)va_arg(args, void*);
    } else if (IsSignedConversion(letter) || IsUnsignedConversion(letter) ||
               IsFloatingConversion(letter)) {
      if (!ok || !spec.Append(static_cast<char>(letter))) return false;
      bool put;
      if (IsFloatingConversion(letter)) {
        put = PutFormatted(out, spec.c_str(), va_arg(args, double));
      } else if (modifier == L'l') {
        put = IsSignedConversion(letter)
                  ? PutFormatted(out, spec.c_str(), va_arg(args, long))
                  : PutFormatted(out, spec.c_str(), va_arg(args, unsigned long));
      } else {
        put = IsSignedConversion(letter)
                  ? PutFormatted(out, spec.c_str(), va_arg(args, int))
                  : PutFormatted(out, spec.c_str(), va_arg(args, unsigned int));
      }
      if (!put) return false;
    } else {
      // Unknown conversion: copied as written, no argument taken.
      for (const wchar_t* p = start; p != f; ++p) {
        if (!out.Put(*p)) return false;
      }
    }
  }
  return true;
}

}  // namespace

int WideVFormat(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) KL_NOTHROW {
  WideOut out(buffer, size);
  if (!FormatTo(out, format, args)) return -1;
  if (!out.Put(L'\0') || out.count() - 1 > static_cast<size_t>(INT_MAX)) return -1;
  return static_cast<int>(out.count() - 1);
}

namespace internal {

int WideVFormatLength(const wchar_t* format, va_list args) KL_NOTHROW {
  WideOut out(nullptr, SIZE_MAX);
  if (!FormatTo(out, format, args) || out.count() > static_cast<size_t>(INT_MAX)) return -1;
  return static_cast<int>(out.count());
}

}  // namespace internal

}  // namespace Kelu
