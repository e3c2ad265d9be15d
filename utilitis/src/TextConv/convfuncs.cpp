// The conversion functions over the calling thread's converters.
#include "TextConv/convfuncs.h"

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
