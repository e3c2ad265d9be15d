// The ICU back end.
#include "TextConv/libicu.h"

#include <dlfcn.h>

#include <climits>
#include <cstddef>
#include <exception>
#include <memory>

#include "TextConv/dllloader.h"
#include "TextConv/internal/icusuffix.h"
#include "TextConv/internal/libshare.h"
#include "TextConv/internal/textutil.h"
#include "TextConv/posix_textconv.h"
#include "platform/forkfence.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

// ICU's converter, a C type of the global namespace, as its functions take it.
struct UConverter;

namespace Kelu {

namespace {

// ICU's types as the five functions use them.
typedef int32_t UErrorCode;
typedef uint16_t UChar;

const UErrorCode kInvalidCharFound = 10;
const UErrorCode kTruncatedCharFound = 11;
const UErrorCode kIllegalCharFound = 12;
const UErrorCode kBufferOverflow = 15;
const UErrorCode kIllegalArgument = 1;

struct IcuApi {
  CDllLoader* loader = nullptr;
  UConverter* (*open)(const char* name, UErrorCode* error) = nullptr;
  int32_t (*toUChars)(UConverter* cnv, UChar* dest, int32_t destCapacity, const char* src,
                      int32_t srcLength, UErrorCode* error) = nullptr;
  int32_t (*fromUChars)(UConverter* cnv, char* dest, int32_t destCapacity, const UChar* src,
                        int32_t srcLength, UErrorCode* error) = nullptr;
  void (*close)(UConverter* cnv) = nullptr;
  const char* (*errorName)(UErrorCode code) = nullptr;
  // ucnv_getName, the canonical name of a converter's encoding; null when
  // the library has no such function.
  const char* (*getName)(const UConverter* cnv, UErrorCode* error) = nullptr;
  // u_cleanup, which frees ICU's caches; null when ICU was already in the
  // program's global scope (others may use it) or has no such function.
  void (*cleanup)() = nullptr;

  // Closing the library unmaps ICU's code but not the memory of its caches:
  // free them first, when nobody else can be using them.
  ~IcuApi() {
    if (loader != nullptr && cleanup != nullptr) cleanup();
    delete loader;
  }
};

textconv::LibShare<IcuApi>& Share() { return textconv::GetLibShare<IcuApi>(); }

const IcuApi& Api() { return textconv::LibApi(Share()); }

// The library version; an empty one is first settled from KELU_LIBICU_VER or
// "38". Requires: the ICU lock.
const stringEx& Version(textconv::LibShare<IcuApi>& share) {
  if (share.version.empty()) {
    share.version = textconv::EnvValue("KELU_LIBICU_VER");
    if (share.version.empty()) share.version = stringEx("38");
  }
  return share.version;
}

// The loader the configuration names: icuuc.so.<version> (or the configured
// path + ".so"), each with the loader's "lib" retry.
CDllLoader* OpenLibrary(textconv::LibShare<IcuApi>& share, bool byPath) {
  const stringEx none;
  const stringEx so(stringEx::ATTACH, "so");
  if (byPath) return new CDllLoader(share.path, none, so);
  return new CDllLoader(textconv::Literal("icuuc"), Version(share), so);
}

template <class F>
void Lookup(CDllLoader& loader, const char* name, const stringEx& suffix, F*& fn) {
  fn = reinterpret_cast<F*>(loader.GetProc(stringEx(name).append(suffix).c_str()));
}

void Load(IcuApi& api, textconv::LibShare<IcuApi>& share) {
  const stringEx suffix = textconv::IcuSymbolSuffix(Version(share));
  const stringEx cleanup = stringEx("u_cleanup").append(suffix);
  const bool alreadyGlobal = PosixDlSym(RTLD_DEFAULT, cleanup.c_str()) != nullptr;
  api.loader = OpenLibrary(share, !share.path.empty());
  Lookup(*api.loader, "ucnv_open", suffix, api.open);
  Lookup(*api.loader, "ucnv_toUChars", suffix, api.toUChars);
  Lookup(*api.loader, "ucnv_fromUChars", suffix, api.fromUChars);
  Lookup(*api.loader, "ucnv_close", suffix, api.close);
  Lookup(*api.loader, "u_errorName", suffix, api.errorName);
  const stringEx getName = stringEx("ucnv_getName").append(suffix);
  api.getName = reinterpret_cast<const char* (*)(const UConverter*, UErrorCode*)>(
      PosixDlSym(api.loader->GetHandle(), getName.c_str()));
  if (!alreadyGlobal) {
    api.cleanup =
        reinterpret_cast<void (*)()>(PosixDlSym(api.loader->GetHandle(), cleanup.c_str()));
  }
}

stringEx Terminated(const stringEx& text) {
  return text.empty() || text.is_terminated() ? text : stringEx(text.data(), text.size());
}

stringEx ErrorName(UErrorCode code) {
  const char* name = Api().errorName(code);
  return stringEx(name != nullptr ? name : "");
}

// Warnings (negative codes) and the substitution codes count as success; the
// sizing call also expects the overflow code.
bool IsGood(UErrorCode code, bool sizing) {
  return code <= 0 || code == kInvalidCharFound || code == kTruncatedCharFound ||
         code == kIllegalCharFound || (sizing && code == kBufferOverflow);
}

libicuExp ConversionError(const char* where, const char* what, UErrorCode code) {
  return libicuExp(CErrMsg(where, what)
                       .Field("error code", static_cast<int32_t>(code))
                       .Field("error desc", ErrorName(code))
                       .Text(),
                   4);
}

// ucnv_open of name; null, with ICU's code in *error, when ICU refuses it.
void* OpenConverter(const stringEx& name, UErrorCode* error) {
  *error = 0;
  CForkFenceGuard fence;  // ICU's cache lock is held inside
  return Api().open(Terminated(name).c_str(), error);
}

// The constructors' failure, ending in ICU's error code and its name.
const char kWhere[] = "CTextLibIcu::CTextLibIcu";
const char kWhat[] = "failed init encoding convertion";
libicuExp InitError(CErrMsg& message, UErrorCode error) {
  return libicuExp(message.Field("error number", static_cast<int32_t>(error))
                       .Field("error desc", ErrorName(error))
                       .Text(),
                   3);
}

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool IsSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }
// U+FFFD, the replacement character.
const UChar kReplacement = 0xFFFD;
bool IsSupplementary(wchar_t c) {
  return static_cast<uint32_t>(c) > 0xFFFF && static_cast<uint32_t>(c) <= 0x10FFFF;
}

// BOCU-1 codes each character as the distance from the one before, starting
// afresh at the start of a text and at the reset byte 0xFF, which stands for
// no character.
const char kBocu1[] = "BOCU-1";
const char kBocu1Reset = '\xFF';

// Whether the converter writes BOCU-1 (ICU's canonical name; the name it was
// opened under when the library cannot tell).
bool IsBocu1(void* cnv, const stringEx& openedName) {
  if (Api().getName != nullptr) {
    UErrorCode error = 0;
    const char* name = Api().getName(static_cast<const UConverter*>(cnv), &error);
    if (name != nullptr && error <= 0)
      return textconv::EqualsNoCase(stringEx(name), textconv::Literal(kBocu1));
  }
  return textconv::EqualsNoCase(openedName, textconv::Literal(kBocu1));
}

}  // namespace

namespace textconv {

stringEx IcuSymbolSuffix(const stringEx& version) {
  bool digits = version.size() >= 2;
  unsigned long value = 0;
  for (size_t i = 0; digits && i < version.size(); ++i) {
    digits = version[i] >= '0' && version[i] <= '9';
    if (value < 1000) value = value * 10 + static_cast<unsigned>(version[i] - '0');
  }
  stringEx suffix;
  if (digits && value >= 49) return suffix.append(1, '_').append(version);
  for (size_t i = 0; i < version.size(); ++i) suffix.append(1, '_').append(1, version[i]);
  return suffix;
}

}  // namespace textconv

void CTextLibIcu::__AddRef() KL_THROWS(libicuExp) {
  textconv::AddLibRef<libicuExp>(Share(), "CTextLibIcu::__AddRef", "icu", "libicu", Load);
}

void CTextLibIcu::__Release() KL_THROWS(syncExp) { textconv::ReleaseLibRef(Share()); }

void CTextLibIcu::SetLibPath(const stringEx& path) KL_THROWS(syncExp) {
  textconv::SetLibText(Share(), &textconv::LibShare<IcuApi>::path, path);
  TakeUpCancellation();  // one held off while the path was set
}

void CTextLibIcu::SetLibVersion(const stringEx& version) KL_THROWS(syncExp) {
  textconv::LibShare<IcuApi>& share = Share();
  {
    CForkFenceGuard fence;
    CFastLockGuard guard(share.lock);
    Version(share);  // the default is settled before it is replaced
  }
  textconv::SetLibText(share, &textconv::LibShare<IcuApi>::version, version);
  TakeUpCancellation();  // as SetLibPath
}

bool CTextLibIcu::IsLibAvailable() KL_NOTHROW {
  textconv::LibShare<IcuApi>& share = Share();
  return textconv::IsLibLoadable(share, [&share] {
    // The configured path first, then the default name (a load tries one).
    for (bool byPath : {true, false}) {
      if (byPath && share.path.empty()) continue;
      try {
        delete OpenLibrary(share, byPath);
        return true;
      } catch (...) {
      }
    }
    return false;
  });
}

CTextLibIcu::CTextLibIcu(const stringEx& encodingName) KL_THROWS(tconvExp)
    : converter_(nullptr), resetBetweenTexts_(false) {
  // As CTextLibIConv's: before anything is taken.
  TakeUpCancellation();
  __AddRef();
  textconv::OpenOrUndo(
      [&] {
        encodingName_ = textconv::Owned(encodingName);
        UErrorCode error;
        converter_ = OpenConverter(encodingName_, &error);
        if (converter_ == nullptr) {
          encodingName_ = stringEx("windows-").append(textconv::Decimal(EncToCP(encodingName)));
          converter_ = OpenConverter(encodingName_, &error);
        }
        if (converter_ == nullptr) {
          throw InitError(
              CErrMsg(kWhere, kWhat)
                  .Field("encoding name",
                         stringEx(encodingName).append(" (").append(encodingName_).append(")")),
              error);
        }
        resetBetweenTexts_ = IsBocu1(converter_, encodingName_);
      },
      [this] { __Undo(); });
}

CTextLibIcu::CTextLibIcu(uint32_t codePage) KL_THROWS(tconvExp)
    : converter_(nullptr), resetBetweenTexts_(false) {
  // As CTextLibIConv's: before anything is taken.
  TakeUpCancellation();
  __AddRef();
  textconv::OpenOrUndo(
      [&] {
        encodingName_ = stringEx("windows-").append(textconv::Decimal(codePage));
        UErrorCode error;
        converter_ = OpenConverter(encodingName_, &error);
        if (converter_ == nullptr) {
          encodingName_ = CPToEnc(codePage);
          converter_ = OpenConverter(encodingName_, &error);
        }
        if (converter_ == nullptr) {
          throw InitError(CErrMsg(kWhere, kWhat)
                              .Field("code page", codePage)
                              .Field("encoding name", encodingName_),
                          error);
        }
        resetBetweenTexts_ = IsBocu1(converter_, encodingName_);
      },
      [this] { __Undo(); });
}

void CTextLibIcu::__Undo() KL_NOTHROW {
  converter_ = nullptr;
  __Release();
}

CTextLibIcu::~CTextLibIcu() KL_THROWS(libicuExp) {
  if (converter_ != nullptr) {
    CForkFenceGuard fence;
    Api().close(static_cast<UConverter*>(converter_));
  }
  converter_ = nullptr;
  __Release();
}

TTextConv* CTextLibIcu::CreateByCodePage(uint32_t codePage) KL_THROWS(tconvExp) {
  return new CTextLibIcu(codePage);
}

TTextConv* CTextLibIcu::CreateByName(const stringEx& encodingName) KL_THROWS(tconvExp) {
  return new CTextLibIcu(encodingName);
}

TTextConv* CTextLibIcu::Clone() KL_THROWS(tconvExp) { return new CTextLibIcu(encodingName_); }

void CTextLibIcu::AppendWCtoMB(stringEx& out, const wstringEx& in) KL_THROWS(libicuExp) {
  static const char kWhere[] = "CTextLibIcu::WCtoMB";
  CFastLockGuard guard(lock_);
  if (in.empty()) return;
  UConverter* const cnv = static_cast<UConverter*>(converter_);
  const size_t old = out.size();

  // UTF-16 of the text: a character above U+FFFF becomes a surrogate pair; a
  // unit past U+10FFFF (or negative) and a surrogate unit are no characters
  // and become U+FFFD, which ICU writes or substitutes as the encoding allows
  // (the low 16 bits of the first would name another character, "/" or NUL
  // among them; two surrogate units in a row would pair into one character).
  const wchar_t* src = in.data();
  size_t units = in.size();
  for (size_t i = 0; i < in.size(); ++i) units += IsSupplementary(src[i]) ? 1 : 0;
  if (units > INT32_MAX)
    throw ConversionError(kWhere, "failed retrive dest size", kIllegalArgument);
  std::unique_ptr<UChar[]> utf16(new UChar[units]);
  UChar* u = utf16.get();
  for (size_t i = 0; i < in.size(); ++i) {
    const uint32_t c = static_cast<uint32_t>(src[i]);
    if (IsSupplementary(src[i])) {
      *u++ = static_cast<UChar>(0xD800 + ((c - 0x10000) >> 10));
      *u++ = static_cast<UChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else if (c > 0x10FFFF || IsSurrogate(c)) {
      *u++ = kReplacement;
    } else {
      *u++ = static_cast<UChar>(c);
    }
  }
  const int32_t length = static_cast<int32_t>(units);

  UErrorCode error = 0;
  const int32_t n = Api().fromUChars(cnv, nullptr, 0, utf16.get(), length, &error);
  if (!IsGood(error, true)) throw ConversionError(kWhere, "failed retrive dest size", error);
  // A BOCU-1 text appended to another starts with the reset byte, so that
  // the joined bytes read as the joined texts.
  const size_t reset = resetBetweenTexts_ && old != 0 ? 1 : 0;
  out.reserve(old + reset + static_cast<size_t>(n) + 2);
  char* const dst = const_cast<char*>(out.data()) + old;
  if (reset != 0) *dst = kBocu1Reset;
  error = 0;
  Api().fromUChars(cnv, dst + reset, n + 1, utf16.get(), length, &error);
  if (!IsGood(error, false)) {
    out.terminate_at(old);
    throw ConversionError(kWhere, "failed converting string", error);
  }
  out.terminate_at(old + reset + static_cast<size_t>(n));
}

void CTextLibIcu::AppendMBtoWC(wstringEx& out, const stringEx& in) KL_THROWS(libicuExp) {
  static const char kWhere[] = "CTextLibIcu::AppendMBtoWC";
  CFastLockGuard guard(lock_);
  if (in.empty()) return;
  if (in.size() > INT32_MAX) {
    throw ConversionError(kWhere, "failed retrive dest size", kIllegalArgument);
  }
  UConverter* const cnv = static_cast<UConverter*>(converter_);
  const int32_t length = static_cast<int32_t>(in.size());
  const size_t old = out.size();

  UErrorCode error = 0;
  const int32_t n = Api().toUChars(cnv, nullptr, 0, in.c_str(), length, &error);
  if (!IsGood(error, true)) throw ConversionError(kWhere, "failed retrive dest size", error);
  out.reserve(old + static_cast<size_t>(n) + 2);
  std::unique_ptr<UChar[]> utf16(new UChar[static_cast<size_t>(n) + 1]);
  error = 0;
  Api().toUChars(cnv, utf16.get(), n + 1, in.c_str(), length, &error);
  if (!IsGood(error, false)) throw ConversionError(kWhere, "failed converting string", error);

  // A surrogate pair becomes the one character it encodes.
  wchar_t* dst = const_cast<wchar_t*>(out.data()) + old;
  const UChar* u = utf16.get();
  size_t written = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t c = u[i];
    if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(u[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00u);
      ++i;
    }
    dst[written++] = static_cast<wchar_t>(c);
  }
  out.terminate_at(old + written);
}

}  // namespace Kelu
