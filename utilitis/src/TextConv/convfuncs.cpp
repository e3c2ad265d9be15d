// The conversion functions over the calling thread's converters.
#include "TextConv/convfuncs.h"

#include <cstdint>

#include "TextConv/internal/byteescape.h"
#include "TextConv/internal/textutil.h"
#include "TextConv/sysconv.h"

namespace Kelu {

namespace {

// Narrow to wide through decode; on any exception the bytes sign-extended are
// appended after whatever the conversion had appended.
template <class Decode>
void AppendToWide(Decode decode, wstringEx& out, const stringEx& in) KL_NOTHROW {
  // decode writes straight into out and nothing is undone when it throws, so a partial result
  // stays ahead of the copy: had decode appended L"ca" before throwing on "caf\xE9", out gains
  // L"ca" and then the four bytes of in.
  try {
    decode(out, in);
  } catch (...) {
    out.append_cast(in);
  }
}

template <class Encode>
void AppendToNarrow(Encode encode, stringEx& out, const wstringEx& in) KL_NOTHROW {
  try {
    encode(out, in);
  } catch (...) {
    out.append_cast(in);
  }
}

template <class Decode>
void AssignWide(Decode decode, wstringEx& out, const stringEx& in) KL_NOTHROW {
  // out is emptied first so the result holds only in's conversion; out and in are of different
  // string types, so clearing out cannot touch in.
  try {
    out.clear();
    decode(out, in);
  } catch (...) {
    // The second clear drops what decode appended before it threw, so on failure out is exactly
    // the copy of in and never a mix of both.
    out.clear();
    out.append_cast(in);
  }
}

template <class Encode>
void AssignNarrow(Encode encode, stringEx& out, const wstringEx& in) KL_NOTHROW {
  try {
    // The same order as AssignWide: empty, encode, and on an exception empty again before the
    // low-byte copy.
    out.clear();
    encode(out, in);
  } catch (...) {
    out.clear();
    out.append_cast(in);
  }
}

template <class Decode>
wstringEx ReturnWide(Decode decode, const stringEx& in) KL_NOTHROW {
  // Assigning into a fresh local keeps the Assign rule, so the returned text is either the whole
  // conversion or the whole fallback copy.
  wstringEx result;
  AssignWide(decode, result, in);
  return result;
}

template <class Encode>
stringEx ReturnNarrow(Encode encode, const wstringEx& in) KL_NOTHROW {
  stringEx result;
  AssignNarrow(encode, result, in);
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
  // The Conv forms may get out and in as one string: out is cleared before the target converter
  // writes, and the fallback's assignment after that clear would otherwise copy an already emptied
  // string.
  const stringEx src(in);  // out may be in itself
  // Under a UTF-8 system encoding source and target agree, so control falls straight to the copy
  // below and scratch is not touched.
  if (!IsSysDefaultUTF8()) {
    try {
      TTextConv* from = getFrom();
      TTextConv* to = getTo();
      // A reused caller buffer may still hold the previous string's wide text, which would
      // otherwise prefix this one.
      scratch.clear();
      from->AppendMBtoWC(scratch, src);
      // out is emptied only after the source decode succeeded, so a decode failure reaches the
      // fallback with out as the caller left it.
      if (assign) out.clear();
      to->AppendWCtoMB(out, scratch);
      return;
    } catch (...) {
    }
  }
  // Reached under a UTF-8 system or after any exception; in append mode out may already hold what
  // the target converter wrote before throwing, and the whole of src follows it.
  if (assign) {
    out = src;
  } else {
    out.append(src);
  }
}

// Fetches the calling thread's converter on each call, so AppendThroughWide can take source and
// target as arguments and fetch them only inside its try block.
TTextConv* Utf8Conv() { return GetThreadUTF8Conv(); }
TTextConv* SysConv() { return GetThreadSysConv(); }

// Converter exceptions are not caught here; the Append, Assign and Return helpers above catch them
// and fall back.
void DecodeUtf8(wstringEx& out, const stringEx& in) { Utf8Conv()->AppendMBtoWC(out, in); }
void EncodeUtf8(stringEx& out, const wstringEx& in) { Utf8Conv()->AppendWCtoMB(out, in); }
// System text keeps the bytes its encoding cannot decode as escape units.
void DecodeSys(wstringEx& out, const stringEx& in) {
  textconv::AppendDecodedKeepingBytes(SysConv(), out, in);
}
// The inverse of DecodeSys: units that stand for kept bytes go out as those bytes again.
void EncodeSys(stringEx& out, const wstringEx& in) {
  textconv::AppendEncodedKeepingBytes(SysConv(), out, in);
}

}  // namespace

void AppendUTF8ToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW {
  AppendToWide(DecodeUtf8, out, in);
}
void AppendWStrToUTF8(stringEx& out, const wstringEx& in) KL_NOTHROW {
  AppendToNarrow(EncodeUtf8, out, in);
}
void ConvUTF8ToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW {
  AssignWide(DecodeUtf8, out, in);
}
void ConvWStrToUTF8(stringEx& out, const wstringEx& in) KL_NOTHROW {
  AssignNarrow(EncodeUtf8, out, in);
}
wstringEx UTF8StrToWStr(const stringEx& in) KL_NOTHROW { return ReturnWide(DecodeUtf8, in); }
stringEx WStrToUTF8Str(const wstringEx& in) KL_NOTHROW { return ReturnNarrow(EncodeUtf8, in); }

void AppendSysStrToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW {
  AppendToWide(DecodeSys, out, in);
}
void AppendWStrToSysStr(stringEx& out, const wstringEx& in) KL_NOTHROW {
  AppendToNarrow(EncodeSys, out, in);
}
void ConvSysStrToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW {
  AssignWide(DecodeSys, out, in);
}
void ConvWStrToSysStr(stringEx& out, const wstringEx& in) KL_NOTHROW {
  AssignNarrow(EncodeSys, out, in);
}
wstringEx SysStrToWStr(const stringEx& in) KL_NOTHROW { return ReturnWide(DecodeSys, in); }
stringEx WStrToSysStr(const wstringEx& in) KL_NOTHROW { return ReturnNarrow(EncodeSys, in); }

void AppendUTF8ToSysStr(stringEx& out, const stringEx& in, wstringEx& scratch) KL_NOTHROW {
  AppendThroughWide(Utf8Conv, SysConv, out, in, scratch, false);
}
// Each call allocates its own scratch buffer; callers converting many strings pass one to the
// three-argument form.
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
// A fresh result, so the assigning Conv form yields the same bytes the Append form would.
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
  // %04X pads to at least four upper-case digits and never truncates: 0xE9 gives "U+00E9", 0x1F600
  // gives "U+1F600".
  name.format(16, "U+%04X", static_cast<unsigned>(unit));
  return name;
}

// The first position at which back differs from in; npos when equal.
size_t FirstDifference(const wstringEx& in, const wstringEx& back) {
  // Only the common prefix is compared; when one text is a prefix of the other the shorter length
  // is returned: L"abc" against L"ab" gives 2.
  const size_t common = in.size() < back.size() ? in.size() : back.size();
  for (size_t i = 0; i < common; ++i) {
    if (in[i] != back[i]) return i;
  }
  return in.size() == back.size() ? stringEx::npos : common;
}

}  // namespace

bool ConvWStrToSysStrExact(stringEx& out, const wstringEx& in, stringEx* reason) KL_NOTHROW {
  const wstringEx src(in);
  // Every false return below leaves out empty; only the success path assigns it.
  out.clear();
  // The scan stops at the first offending unit, before any conversion: L"a\0b" fails at once with
  // "U+0000 at 1 cannot reach the system: it ends a C string".
  for (size_t i = 0; i < src.size(); ++i) {
    const char* why = nullptr;
    if (src[i] == L'\0') {
      why = " cannot reach the system: it ends a C string";
    } else if (!textconv::IsCharacter(src[i]) && !textconv::IsByteEscape(src[i])) {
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
    // Encoding and then decoding with the same converter is the round trip; a unit the encoder
    // dropped, replaced or merged shows up as the first difference.
    textconv::AppendEncodedKeepingBytes(conv, narrow, src);
    wstringEx back;
    textconv::AppendDecodedKeepingBytes(conv, back, narrow);
    bad = FirstDifference(src, back);
    // A zero byte in the encoded form is refused even when the round trip matches, since the
    // system would stop reading there.
    if (bad == stringEx::npos && narrow.find('\0') == stringEx::npos) {
      out = narrow;
      return true;
    }
  } catch (...) {
    // No position is known when the converter throws, so the reason names only the encoding.
    if (reason != nullptr) {
      *reason = stringEx("the conversion to ").append(GetSysDefaultEncName()).append(" failed");
    }
    return false;
  }
  if (reason != nullptr) {
    // bad is npos when the round trip matched but the encoded form held a zero byte, and equals
    // src.size() when back is longer than src; both give this message.
    if (bad >= src.size()) {
      *reason = stringEx("the text does not read back from ");
    } else if (textconv::IsByteEscape(src[bad])) {
      // The escape's byte reads back as (part of) a character.
      *reason = UnitName(src[bad]).append(" at ").append(textconv::Decimal(bad));
      // The mask keeps one byte whatever EscapedByte returns: U+DCE9 reports 0xE9.
      reason->append_format(64, " stands for the byte 0x%02X, which reads back as text in ",
                            static_cast<unsigned>(textconv::EscapedByte(src[bad]) & 0xFF));
    } else {
      *reason = UnitName(src[bad]).append(" at ").append(textconv::Decimal(bad));
      reason->append(" has no exact form in ");
    }
    reason->append(GetSysDefaultEncName());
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
  // Only the first NUL is reported: "caf\0x\0" gives position 3.
  const size_t nul = name.find('\0');
  if (nul == stringEx::npos) return true;
  if (reason != nullptr) {
    *reason = stringEx("the name holds a NUL character at ").append(textconv::Decimal(nul));
  }
  return false;
}

stringEx SysNameShown(const stringEx& name) KL_NOTHROW {
  // Without a NUL the name comes back as it is, backslashes undoubled; doubling matters only when
  // "\0" must be told apart from a backslash followed by "0".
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
