// The conversion functions over the calling thread's converters.
#include "TextConv/convfuncs.h"

#include <cstdint>

#include "TextConv/internal/textutil.h"
#include "TextConv/sysconv.h"

namespace Kelu {

namespace {

// Narrow to wide through conv; on any exception the bytes sign-extended are
// appended after whatever the conversion had appended.
template <class GetConv>
void AppendToWide(GetConv getConv, wstringEx& out, const stringEx& in) KL_NOTHROW {
  try {
    getConv()->AppendMBtoWC(out, in);
  } catch (...) {
    out.append_cast(in);
  }
}

template <class GetConv>
void AppendToNarrow(GetConv getConv, stringEx& out, const wstringEx& in) KL_NOTHROW {
  try {
    getConv()->AppendWCtoMB(out, in);
  } catch (...) {
    out.append_cast(in);
  }
}

template <class GetConv>
void AssignWide(GetConv getConv, wstringEx& out, const stringEx& in) KL_NOTHROW {
  try {
    out.clear();
    getConv()->AppendMBtoWC(out, in);
  } catch (...) {
    out.clear();
    out.append_cast(in);
  }
}

template <class GetConv>
void AssignNarrow(GetConv getConv, stringEx& out, const wstringEx& in) KL_NOTHROW {
  try {
    out.clear();
    getConv()->AppendWCtoMB(out, in);
  } catch (...) {
    out.clear();
    out.append_cast(in);
  }
}

template <class GetConv>
wstringEx ReturnWide(GetConv getConv, const stringEx& in) KL_NOTHROW {
  wstringEx result;
  AssignWide(getConv, result, in);
  return result;
}

template <class GetConv>
stringEx ReturnNarrow(GetConv getConv, const wstringEx& in) KL_NOTHROW {
  stringEx result;
  AssignNarrow(getConv, result, in);
  return result;
}

// Narrow text from one encoding to the other through scratch: in is
// converted to wide text by the source converter and appended to out by the
// target converter (assign: out is emptied first). With a UTF-8 system
// encoding nothing needs converting. On any exception in is appended
// unchanged after whatever was appended (assign: out becomes a copy of in).
template <class GetFrom, class GetTo>
void AppendThroughWide(GetFrom getFrom, GetTo getTo, stringEx& out, const stringEx& in,
                       wstringEx& scratch, bool assign) KL_NOTHROW {
  const stringEx src(in);  // out may be in itself
  if (!IsSysDefaultUTF8()) {
    try {
      TTextConv* from = getFrom();
      TTextConv* to = getTo();
      scratch.clear();
      from->AppendMBtoWC(scratch, src);
      if (assign) out.clear();
      to->AppendWCtoMB(out, scratch);
      return;
    } catch (...) {
    }
  }
  if (assign) {
    out = src;
  } else {
    out.append(src);
  }
}

TTextConv* Utf8Conv() { return GetThreadUTF8Conv(); }
TTextConv* SysConv() { return GetThreadSysConv(); }

}  // namespace

void AppendUTF8ToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW {
  AppendToWide(Utf8Conv, out, in);
}
void AppendWStrToUTF8(stringEx& out, const wstringEx& in) KL_NOTHROW {
  AppendToNarrow(Utf8Conv, out, in);
}
void ConvUTF8ToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW {
  AssignWide(Utf8Conv, out, in);
}
void ConvWStrToUTF8(stringEx& out, const wstringEx& in) KL_NOTHROW {
  AssignNarrow(Utf8Conv, out, in);
}
wstringEx UTF8StrToWStr(const stringEx& in) KL_NOTHROW { return ReturnWide(Utf8Conv, in); }
stringEx WStrToUTF8Str(const wstringEx& in) KL_NOTHROW { return ReturnNarrow(Utf8Conv, in); }

void AppendSysStrToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW {
  AppendToWide(SysConv, out, in);
}
void AppendWStrToSysStr(stringEx& out, const wstringEx& in) KL_NOTHROW {
  AppendToNarrow(SysConv, out, in);
}
void ConvSysStrToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW {
  AssignWide(SysConv, out, in);
}
void ConvWStrToSysStr(stringEx& out, const wstringEx& in) KL_NOTHROW {
  AssignNarrow(SysConv, out, in);
}
wstringEx SysStrToWStr(const stringEx& in) KL_NOTHROW { return ReturnWide(SysConv, in); }
stringEx WStrToSysStr(const wstringEx& in) KL_NOTHROW { return ReturnNarrow(SysConv, in); }

void AppendUTF8ToSysStr(stringEx& out, const stringEx& in, wstringEx& scratch) KL_NOTHROW {
  AppendThroughWide(Utf8Conv, SysConv, out, in, scratch, false);
}
void AppendUTF8ToSysStr(stringEx& out, const stringEx& in) KL_NOTHROW {
  wstringEx scratch;
  AppendUTF8ToSysStr(out, in, scratch);
}
void AppendSysStrToUTF8(stringEx& out, const stringEx& in, wstringEx& scratch) KL_NOTHROW {
  AppendThroughWide(SysConv, Utf8Conv, out, in, scratch, false);
}
void AppendSysStrToUTF8(stringEx& out, const stringEx& in) KL_NOTHROW {
  wstringEx scratch;
  AppendSysStrToUTF8(out, in, scratch);
}
void ConvUTF8ToSysStr(stringEx& out, const stringEx& in, wstringEx& scratch) KL_NOTHROW {
  AppendThroughWide(Utf8Conv, SysConv, out, in, scratch, true);
}
void ConvUTF8ToSysStr(stringEx& out, const stringEx& in) KL_NOTHROW {
  wstringEx scratch;
  ConvUTF8ToSysStr(out, in, scratch);
}
void ConvSysStrToUTF8(stringEx& out, const stringEx& in, wstringEx& scratch) KL_NOTHROW {
  AppendThroughWide(SysConv, Utf8Conv, out, in, scratch, true);
}
void ConvSysStrToUTF8(stringEx& out, const stringEx& in) KL_NOTHROW {
  wstringEx scratch;
  ConvSysStrToUTF8(out, in, scratch);
}
stringEx UTF8StrToSysStr(const stringEx& in) KL_NOTHROW {
  stringEx result;
  ConvUTF8ToSysStr(result, in);
  return result;
}
stringEx SysStrToUTF8Str(const stringEx& in) KL_NOTHROW {
  stringEx result;
  ConvSysStrToUTF8(result, in);
  return result;
}

namespace {

// "U+" and the unit in upper-case hexadecimal, at least four digits.
stringEx UnitName(wchar_t unit) {
  stringEx name;
  name.format(16, "U+%04X", static_cast<unsigned>(unit));
  return name;
}

// A Unicode scalar value: no surrogate, nothing past U+10FFFF.
bool IsCharacter(wchar_t unit) {
  const uint32_t u = static_cast<uint32_t>(unit);
  return u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF);
}

// The first position at which back differs from in; npos when equal.
size_t FirstDifference(const wstringEx& in, const wstringEx& back) {
  const size_t common = in.size() < back.size() ? in.size() : back.size();
  for (size_t i = 0; i < common; ++i) {
    if (in[i] != back[i]) return i;
  }
  return in.size() == back.size() ? stringEx::npos : common;
}

}  // namespace

bool ConvWStrToSysStrExact(stringEx& out, const wstringEx& in, stringEx* reason) KL_NOTHROW {
  const wstringEx src(in);
  out.clear();
  for (size_t i = 0; i < src.size(); ++i) {
    const char* why = nullptr;
    if (src[i] == L'\0') {
      why = " cannot reach the system: it ends a C string";
    } else if (!IsCharacter(src[i])) {
      why = " is no character";
    }
    if (why == nullptr) continue;
    if (reason != nullptr) {
      *reason = UnitName(src[i]).append(" at ").append(textconv::Decimal(i)).append(why);
    }
    return false;
  }
  size_t bad = 0;
  try {
    TTextConv* conv = GetThreadSysConv();
    stringEx narrow;
    conv->AppendWCtoMB(narrow, src);
    wstringEx back;
    conv->AppendMBtoWC(back, narrow);
    bad = FirstDifference(src, back);
    if (bad == stringEx::npos && narrow.find('\0') == stringEx::npos) {
      out = narrow;
      return true;
    }
  } catch (...) {
    if (reason != nullptr) {
      *reason = stringEx("the conversion to ").append(GetSysDefaultEncName()).append(" failed");
    }
    return false;
  }
  if (reason != nullptr) {
    if (bad < src.size()) {
      *reason = UnitName(src[bad]).append(" at ").append(textconv::Decimal(bad));
      reason->append(" has no exact form in ").append(GetSysDefaultEncName());
    } else {
      *reason = stringEx("the text does not read back from ").append(GetSysDefaultEncName());
    }
  }
  return false;
}

stringEx WStrToEscapedStr(const wstringEx& in) KL_NOTHROW {
  stringEx shown;
  shown.reserve(in.size() + 1);
  for (size_t i = 0; i < in.size(); ++i) {
    const uint32_t unit = static_cast<uint32_t>(in[i]);
    if (unit == '\\') {
      shown.append("\\\\");
    } else if (unit >= 0x20 && unit <= 0x7E) {
      shown.append(1, static_cast<char>(unit));
    } else if (unit <= 0xFFFF) {
      shown.append_format(16, "\\u%04X", unit);
    } else {
      shown.append_format(16, "\\U%08X", unit);
    }
  }
  return shown;
}

bool IsSysName(const stringEx& name, stringEx* reason) KL_NOTHROW {
  const size_t nul = name.find('\0');
  if (nul == stringEx::npos) return true;
  if (reason != nullptr) {
    *reason = stringEx("the name holds a NUL character at ").append(textconv::Decimal(nul));
  }
  return false;
}

stringEx SysNameShown(const stringEx& name) KL_NOTHROW {
  if (name.find('\0') == stringEx::npos) return name;
  stringEx shown;
  shown.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\0') {
      shown.append("\\0");
    } else if (name[i] == '\\') {
      shown.append("\\\\");
    } else {
      shown.append(1, name[i]);
    }
  }
  return shown;
}

stringEx TStrToSysStr(const stringEx& in) KL_NOTHROW {
  const stringEx src(in);
  GetThreadSysConv();  // the thread's converters exist from here on
  return src;
}
void AppendTStrToSysStr(stringEx& out, const stringEx& in) KL_NOTHROW {
  const stringEx src(in);
  GetThreadSysConv();
  out.append(src);
}
void ConvTStrToSysStr(stringEx& out, const stringEx& in) KL_NOTHROW {
  const stringEx src(in);
  GetThreadSysConv();
  out = src;
}

}  // namespace Kelu
