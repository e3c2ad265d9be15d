// The conversion functions: text in the system encoding (SysStr), the
// library's own narrow text (TStr, also in the system encoding, so every TStr
// form behaves as its SysStr twin), UTF-8 (UTF8) and wide text (WStr) convert
// into each other through the calling thread's converters
// (TextConv/sysconv.h).
//
// Append forms append to out and keep what it held; Conv forms replace out;
// the others return a new string. None fails: on any exception a function
// falls back on a byte-wise copy (each byte sign-extended to a wide unit, the
// low byte of each wide unit, or the narrow bytes unchanged), which the caller
// cannot tell from a conversion. Memory exhaustion in the fallback ends the
// process.
//
// Thread-safety: each thread converts with its own converters, without a lock;
// callers may hold GetProcessEnvLock.
//
//   stringEx path = WStrToSysStr(L"/tmp/caf\u00e9");   // the system's bytes
#ifndef KELU_TEXTCONV_CONVFUNCS_H_
#define KELU_TEXTCONV_CONVFUNCS_H_

#include "string/errmsg.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// ---------------------------------------------------------------------------
// UTF-8 and wide text (the thread's UTF-8 converter).
// ---------------------------------------------------------------------------

void AppendUTF8ToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW;
void AppendWStrToUTF8(stringEx& out, const wstringEx& in) KL_NOTHROW;
void ConvUTF8ToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW;
void ConvWStrToUTF8(stringEx& out, const wstringEx& in) KL_NOTHROW;
wstringEx UTF8StrToWStr(const stringEx& in) KL_NOTHROW;
stringEx WStrToUTF8Str(const wstringEx& in) KL_NOTHROW;

// ---------------------------------------------------------------------------
// System text and wide text (the thread's system converter). A byte that the
// system encoding cannot decode (0xE9 of a Latin-1 name under a UTF-8 or the
// C locale) becomes one unit from U+DC80 to U+DCFF, U+DC00 + the byte (a lone
// low surrogate, which is no character), and such a unit becomes that byte
// again on the way back, in these forms and in ConvWStrToSysStrExact: a name
// read from the system as wide text names the same file when handed back,
// under every locale. The UTF-8 forms take these units as the non-characters
// they are.
//   SysStrToWStr("caf\xE9")            // under the C locale: L"caf\uDCE9"
//   WStrToSysStr(L"caf\uDCE9")         // "caf\xE9"
// ---------------------------------------------------------------------------

void AppendSysStrToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW;
void AppendWStrToSysStr(stringEx& out, const wstringEx& in) KL_NOTHROW;
void ConvSysStrToWStr(wstringEx& out, const stringEx& in) KL_NOTHROW;
void ConvWStrToSysStr(stringEx& out, const wstringEx& in) KL_NOTHROW;
wstringEx SysStrToWStr(const stringEx& in) KL_NOTHROW;
stringEx WStrToSysStr(const wstringEx& in) KL_NOTHROW;

inline void AppendWStrToTStr(stringEx& out, const wstringEx& in) KL_NOTHROW {
  AppendWStrToSysStr(out, in);
}
inline void ConvWStrToTStr(stringEx& out, const wstringEx& in) KL_NOTHROW {
  ConvWStrToSysStr(out, in);
}
inline stringEx WStrToTStr(const wstringEx& in) KL_NOTHROW { return WStrToSysStr(in); }

// ---------------------------------------------------------------------------
// Wide names for the system. Every wide entry point that hands a text to the
// system (a path, the name or value of an environment variable, a command, the
// name of a named object or of a library) converts it here and refuses it
// when this says no, instead of passing a different text on.
// ---------------------------------------------------------------------------

// out becomes in's system form, and true is returned, only when that form is
// exact: in holds only characters (no surrogate, nothing past U+10FFFF) and
// the units that stand for undecodable bytes (U+DC80 to U+DCFF, above), and
// no NUL (the system takes C strings), the thread's system converter took it
// without an exception and the result converts back to in unit for unit
// (SysStrToWStr gives in again). A character the encoding cannot hold
// (dropped, written as "?" or a substitute, or as another character that
// reads back differently) makes it false, and so does a unit for a byte that
// reads back as part of a character (U+DCC3 U+DCA9 under UTF-8: the bytes of
// U+00E9); so does everything but ASCII and those units when the system
// converter is the plain byte converter. Then out is empty and *reason,
// unless reason is null, says which unit and why. Never falls back on a
// byte-wise copy. Memory exhaustion ends the process.
//   ConvWStrToSysStrExact(out, L"caf\u00e9", &why)   // under the C locale: false,
//   // why = "U+00E9 at 3 has no exact form in ANSI_X3.4-1968"
//   ConvWStrToSysStrExact(out, L"caf\uDCE9", &why)   // true, out = "caf\xE9"
bool ConvWStrToSysStrExact(stringEx& out, const wstringEx& in, stringEx* reason) KL_NOTHROW;

// in as printable ASCII, for a message about a wide text that may have no
// system form: the characters from " " to "~" as they are ("\" doubled), every
// other unit as "\u" and four upper-case hexadecimal digits, or "\U" and eight
// above U+FFFF.
//   WStrToEscapedStr(L"caf\u00e9") -> "caf\\u00E9"
stringEx WStrToEscapedStr(const wstringEx& in) KL_NOTHROW;

// ---------------------------------------------------------------------------
// Narrow names for the system. The system takes C strings: a narrow name
// holding a NUL would reach it cut at the NUL, naming another file, variable,
// library or object, so every narrow entry point refuses such a name here.
// ---------------------------------------------------------------------------

// True when name can reach the system as it is (it holds no NUL); otherwise
// false and *reason, unless reason is null, says where:
//   IsSysName("caf\0x", &why)   // false, why = "the name holds a NUL character at 3"
bool IsSysName(const stringEx& name, stringEx* reason) KL_NOTHROW;

// name as a message shows it: unchanged when it holds no NUL; otherwise with
// each "\" doubled and each NUL written "\0", so the message holds no NUL and
// still shows the whole name.
//   SysNameShown("a\\b\0") -> "a\\\\b\\0"
stringEx SysNameShown(const stringEx& name) KL_NOTHROW;

// Returns when name can reach the system (IsSysName); otherwise throws E with
// code and errno EINVAL, the message naming where and what, then the name
// under field (SysNameShown) and the reason:
//   RequireSysName<dirExp>(path, "CDir::RemoveDir", "the path cannot reach the system", "path", 9);
template <class E>
void RequireSysName(const stringEx& name, const char* where, const char* what, const char* field,
                    int32_t code) KL_THROWS(E) {
  stringEx reason;
  if (IsSysName(name, &reason)) return;
  ThrowError<E>(CErrMsg(where, what).Field(field, SysNameShown(name)).Field("reason", reason),
                EINVAL, code);
}

// ---------------------------------------------------------------------------
// UTF-8 and system text, through wide text. With a UTF-8 system encoding they
// only copy. The scratch forms take the intermediate wide text in the caller's
// string (emptied first; left alone when nothing is converted), so a caller
// converting many strings reuses one buffer.
// ---------------------------------------------------------------------------

void AppendUTF8ToSysStr(stringEx& out, const stringEx& in, wstringEx& scratch) KL_NOTHROW;
void AppendUTF8ToSysStr(stringEx& out, const stringEx& in) KL_NOTHROW;
void AppendSysStrToUTF8(stringEx& out, const stringEx& in, wstringEx& scratch) KL_NOTHROW;
void AppendSysStrToUTF8(stringEx& out, const stringEx& in) KL_NOTHROW;
void ConvUTF8ToSysStr(stringEx& out, const stringEx& in, wstringEx& scratch) KL_NOTHROW;
void ConvUTF8ToSysStr(stringEx& out, const stringEx& in) KL_NOTHROW;
void ConvSysStrToUTF8(stringEx& out, const stringEx& in, wstringEx& scratch) KL_NOTHROW;
void ConvSysStrToUTF8(stringEx& out, const stringEx& in) KL_NOTHROW;
stringEx UTF8StrToSysStr(const stringEx& in) KL_NOTHROW;
stringEx SysStrToUTF8Str(const stringEx& in) KL_NOTHROW;

inline void AppendUTF8ToTStr(stringEx& out, const stringEx& in, wstringEx& scratch) KL_NOTHROW {
  AppendUTF8ToSysStr(out, in, scratch);
}
inline void AppendUTF8ToTStr(stringEx& out, const stringEx& in) KL_NOTHROW {
  AppendUTF8ToSysStr(out, in);
}
inline void ConvUTF8ToTStr(stringEx& out, const stringEx& in, wstringEx& scratch) KL_NOTHROW {
  ConvUTF8ToSysStr(out, in, scratch);
}
inline void ConvUTF8ToTStr(stringEx& out, const stringEx& in) KL_NOTHROW {
  ConvUTF8ToSysStr(out, in);
}
inline stringEx UTF8StrToTStr(const stringEx& in) KL_NOTHROW { return UTF8StrToSysStr(in); }

// ---------------------------------------------------------------------------
// Library text to system text: copies (the same encoding). Each makes sure the
// calling thread has its converters, as every conversion does.
// ---------------------------------------------------------------------------

// A shared copy of in.
stringEx TStrToSysStr(const stringEx& in) KL_NOTHROW;
// Appends in unchanged.
void AppendTStrToSysStr(stringEx& out, const stringEx& in) KL_NOTHROW;
// out becomes a copy of in (out and in may be the same string).
void ConvTStrToSysStr(stringEx& out, const stringEx& in) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_TEXTCONV_CONVFUNCS_H_
