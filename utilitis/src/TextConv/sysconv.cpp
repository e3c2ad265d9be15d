// The system encoding, the choice of back end, the prototype converters and
// the per-thread converters.
#include "TextConv/sysconv.h"

#include <cxxabi.h>
#include <langinfo.h>
#include <locale.h>

#include <atomic>

#include "TextConv/internal/processobject.h"
#include "TextConv/internal/tables.h"
#include "TextConv/internal/textutil.h"
#include "TextConv/libiconv.h"
#include "TextConv/libicu.h"
#include "platform/nocancel.h"
#include "platform/procinit.h"
#include "sync/fastlock.h"
#include "thread/tlsslot.h"

namespace Kelu {

namespace {

// Bits of the ignore mask (KELU_TEXTCONV_IGNORE_LIST).
const int64_t kIgnoreMsw = 1;
const int64_t kIgnoreIconv = 2;
const int64_t kIgnoreIcu = 4;
const int64_t kIgnoreIsoc = 8;

// Process-wide values: 0 (or -1 for the mask) until first computed.
std::atomic<int32_t> utf8Flag{0};  // 1 yes, 2 no
std::atomic<uint32_t> sysCodePage{0};
std::atomic<int64_t> ignoreMask{-1};

// The environment's locale object, kept for the life of the process (the
// locale converters of every thread read it).
struct SysLocaleHolder {
  locale_t locale;
};

SysLocaleHolder* NewSysLocale() {
  locale_t made = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (made == static_cast<locale_t>(0)) made = duplocale(LC_GLOBAL_LOCALE);
  return new SysLocaleHolder{made};
}

// The character set of the environment's locale, read from a locale object
// of its own: the process's locale is never switched, not even briefly.
KL_CATCHES_FORCED_UNWIND stringEx QuerySysEncName() {
  try {
    const locale_t locale = textconv::GetSysLocale();
    if (locale == static_cast<locale_t>(0)) return stringEx("ASCII");
    const stringEx codeset(nl_langinfo_l(CODESET, locale));
    return textconv::Owned(textconv::TrimView(codeset));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return stringEx("ASCII");
  }
}

// A variable's value up to its first "@" and then its first ".", trimmed.
stringEx LocalePart(const char* variable) {
  const stringEx value = textconv::EnvValue(variable)
                             .get_field(textconv::Literal("@"), 0)
                             .get_field(textconv::Literal("."), 0);
  return textconv::Owned(textconv::TrimView(value));
}

KL_CATCHES_FORCED_UNWIND stringEx QueryLocaleName() {
  try {
    for (const char* variable : {"LANG", "LC_CTYPE", "LC_ALL"}) {
      const stringEx name = LocalePart(variable);
      if (!name.empty()) return name;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  return stringEx("en_US");
}

int64_t ReadIgnoreMask() {
  static const struct {
    const char* name;
    int64_t bit;
  } kNames[] = {
      {"ICONV", kIgnoreIconv}, {"ICU", kIgnoreIcu}, {"MSW", kIgnoreMsw}, {"ISOC", kIgnoreIsoc}};
  const stringEx list = textconv::EnvValue("KELU_TEXTCONV_IGNORE_LIST");
  int64_t mask = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(",;/|", start);
    if (end == stringEx::npos) end = list.size();
    const stringEx item = textconv::TrimView(list.substr_view(start, end - start));
    for (const auto& known : kNames) {
      if (textconv::EqualsNoCase(item, textconv::Literal(known.name))) {
        mask |= known.bit;
        break;
      }
    }
    start = end + 1;
  }
  return mask;
}

int64_t IgnoreMask() { return textconv::ComputeOnce<int64_t>(ignoreMask, -1, ReadIgnoreMask); }

// The last resorts: the locale converter unless switched off, the plain one.
TTextConv* NewFallbackConv() {
  return (IgnoreMask() & kIgnoreIsoc) != 0 ? new TTextConv : textconv::NewLocaleConv();
}

// A libiconv, then an ICU converter for name (or, with an empty name, for
// codePage unless it is 0), as far as they are not switched off; null when
// neither can be made.
KL_CATCHES_FORCED_UNWIND TTextConv* NewLibraryConv(const stringEx& name, uint32_t codePage) {
  // For the converter functions, which let nothing out: a request made while
  // a back end opens waits for the caller's next cancellation point.
  CNoCancelGuard noCancel;
  const int64_t mask = IgnoreMask();
  if (name.empty() && codePage == 0) return nullptr;
  if ((mask & kIgnoreIconv) == 0) {
    try {
      return name.empty() ? new CTextLibIConv(codePage) : new CTextLibIConv(name);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  if ((mask & kIgnoreIcu) == 0) {
    try {
      return name.empty() ? new CTextLibIcu(codePage) : new CTextLibIcu(name);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
  return nullptr;
}

// A new clone of a prototype in a handle; fallback() when cloning fails.
// For the converter functions, which let nothing out: a back end's clone
// takes a request up (its constructor) and opens files; a request made
// meanwhile waits for the caller's next cancellation point.
template <class Fallback>
CSharedHandle<TTextConv> CloneOf(TTextConv* prototype, Fallback fallback) KL_NOTHROW {
  CNoCancelGuard noCancel;
  try {
    return CSharedHandle<TTextConv>(prototype->Clone());
  } catch (...) {
    return CSharedHandle<TTextConv>(fallback());
  }
}

TTextConv* NewPlainConv() { return new TTextConv; }

// ---------------------------------------------------------------------------
// Per-thread converters.
// ---------------------------------------------------------------------------

struct ThreadConvCache {
  CSharedHandle<TTextConv> sys;
  CSharedHandle<TTextConv> utf8;
};

// The key of the threads' records. Like every process-wide object here it
// lasts to the end of the process: a finished thread may still be in its exit
// path (ThreadExitRelease) while exit() runs in another.
textconv::CLastingObject<CTlsSlot> threadSlot;

CTlsSlot* GetSlot() {
  return threadSlot.Get([] { return new CTlsSlot; });
}

// Releases a thread's converters when the thread ends, for threads that did
// not release them themselves.
struct ThreadExitRelease {
  bool armed = false;
  ~ThreadExitRelease() {
    if (armed) ReleaseThreadConverters();
  }
};
thread_local ThreadExitRelease threadExitRelease;

// The calling thread's record, made on first use.
ThreadConvCache* GetCache() {
  ThreadConvCache* cache = static_cast<ThreadConvCache*>(GetSlot()->GetValue());
  if (cache != nullptr) return cache;
  cache = new ThreadConvCache;
  try {
    GetSlot()->SetValue(cache);
  } catch (...) {
    delete cache;
    throw;
  }
  threadExitRelease.armed = true;
  return cache;
}

typedef CSharedHandle<TTextConv> ThreadConvCache::*ThreadConvSlot;

// The calling thread's converter in mine, filled on first use: with a UTF-8
// system encoding the two converters are one object, else a new clone.
TTextConv* ThreadConv(ThreadConvSlot mine, ThreadConvSlot other,
                      CSharedHandle<TTextConv> (*clone)()) {
  ThreadConvCache* cache = GetCache();
  CSharedHandle<TTextConv>& conv = cache->*mine;
  if (conv.IsEmpty()) {
    const CSharedHandle<TTextConv>& shared = cache->*other;
    conv = IsSysDefaultUTF8() && !shared.IsEmpty() ? shared : clone();
  }
  return conv.Get();
}

}  // namespace

namespace textconv {

locale_t GetSysLocale() {
  static CLastingObject<SysLocaleHolder> owner;
  return owner.Get(NewSysLocale)->locale;
}

}  // namespace textconv

stringEx GetSysDefaultEncName() KL_NOTHROW {
  static textconv::CLastingObject<stringEx> owner;
  return *owner.Get([] { return new stringEx(QuerySysEncName()); });
}

bool IsSysDefaultUTF8() KL_NOTHROW {
  return textconv::ComputeOnce<int32_t>(utf8Flag, 0, [] {
           return textconv::EqualsNoCase(GetSysDefaultEncName(), textconv::Literal("UTF-8")) ? 1 : 2;
         }) == 1;
}

uint32_t GetSysDefaultCodePage() KL_NOTHROW {
  return textconv::ComputeOnce<uint32_t>(sysCodePage, 0, []() -> uint32_t {
    try {
      return TTextConv::EncToCP(GetSysDefaultEncName());
    } catch (...) {
      return 20127;
    }
  });
}

stringEx GetSysLocaleName() KL_NOTHROW {
  static textconv::CLastingObject<stringEx> owner;
  return *owner.Get([] { return new stringEx(QueryLocaleName()); });
}

TTextConv* CreateSysDefaultConv() KL_NOTHROW {
  TTextConv* conv = NewLibraryConv(GetSysDefaultEncName(), 0);
  return conv != nullptr ? conv : NewFallbackConv();
}

TTextConv* CreateUTF8Conv() KL_NOTHROW {
  TTextConv* conv = NewLibraryConv(textconv::Literal("UTF-8"), 0);
  if (conv != nullptr) return conv;
  // The locale converter converts UTF-8 only when that is the locale's encoding.
  return IsSysDefaultUTF8() ? NewFallbackConv() : new TTextConv;
}

CSharedHandle<TTextConv> GetSysDefaultConv() KL_NOTHROW {
  static textconv::CLastingObject<TTextConv> prototype;
  return CloneOf(prototype.Get(CreateSysDefaultConv), NewFallbackConv);
}

CSharedHandle<TTextConv> GetUTF8Conv() KL_NOTHROW {
  static textconv::CLastingObject<TTextConv> prototype;
  return CloneOf(prototype.Get(CreateUTF8Conv), NewPlainConv);
}

CSharedHandle<TTextConv> CreateTextConv(uint32_t codePage, const stringEx& name) KL_NOTHROW {
  // A "CP" name stands for its code page, here as everywhere: it matches the
  // process's converters by number and opens a back end by code page.
  const bool cpName = textconv::HasCodePagePrefix(name);
  const uint32_t namePage = cpName ? textconv::CodePageOfCPName(name) : 0;
  const auto asks = [&](uint32_t page, const stringEx& encName) {
    return codePage == page || (cpName && namePage == page) ||
           textconv::EqualsNoCase(name, encName);
  };
  if (asks(GetSysDefaultCodePage(), GetSysDefaultEncName())) return GetSysDefaultConv();
  if (asks(65001, textconv::Literal("UTF-8"))) return GetUTF8Conv();
  TTextConv* conv = cpName ? NewLibraryConv(stringEx(), namePage) : NewLibraryConv(name, codePage);
  return CSharedHandle<TTextConv>(conv != nullptr ? conv : new TTextConv);
}

TTextConv* GetThreadSysConv() KL_NOTHROW {
  try {
    return ThreadConv(&ThreadConvCache::sys, &ThreadConvCache::utf8, GetSysDefaultConv);
  } catch (...) {
    // Not kept anywhere: the thread's record cannot be reached.
    return NewFallbackConv();
  }
}

KL_CATCHES_FORCED_UNWIND TTextConv* GetThreadUTF8Conv() {
  try {
    return ThreadConv(&ThreadConvCache::utf8, &ThreadConvCache::sys, GetUTF8Conv);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return new TTextConv;
  }
}

void ReleaseThreadConverters() KL_NOTHROW {
  CTlsSlot* slot = threadSlot.Peek();  // none made: no thread has converters
  if (slot == nullptr) return;
  ThreadConvCache* cache = static_cast<ThreadConvCache*>(slot->GetValue());
  if (cache == nullptr) return;
  try {
    slot->SetValue(nullptr);
  } catch (...) {
  }
  cache->sys.Release();
  cache->utf8.Release();
  delete cache;
}

}  // namespace Kelu
