// The process-wide state of a back end whose library is loaded at run time
// (libiconv, ICU): the library lock and the function record, each held through
// a CSharedHandle whose count is one reference of the state's own plus one per
// live converter, the load-attempted flag and the configured file name and
// version. The state itself is never destroyed: at exit only its own
// references are dropped, so a converter that outlives the exit handlers still
// converts, and the last one to go closes the library.
#ifndef KELU_TEXTCONV_INTERNAL_LIBSHARE_H_
#define KELU_TEXTCONV_INTERNAL_LIBSHARE_H_

#include <atomic>
#include <new>

#include "TextConv/dllloader.h"
#include "TextConv/internal/textutil.h"
#include "platform/procinit.h"
#include "string/errmsg.h"
#include "string/sharedhandle.h"
#include "sync/fastlock.h"

namespace Kelu {
namespace textconv {

// Api is the function record: a struct with an owned `CDllLoader* loader`
// (null: not loaded) and the function pointers.
template <class Api>
struct LibShare {
  // Guards everything below but lockFast; made on first need under
  // GetProcessEnvLock.
  CSharedHandle<CFastLock> lock;
  // The library lock's object, published for lock-free first looks.
  std::atomic<CFastLock*> lockFast{nullptr};
  // The function record; made by the first AddLibRef.
  CSharedHandle<Api> api;
  // Set by the first load attempt; cleared by SetLibPath / SetLibVersion.
  bool attempted = false;
  // Configured library file name (empty: the default) and, for ICU, version.
  stringEx path;
  stringEx version;
};

// The state of one back end; the first call registers the exit-time drop of
// the state's own references.
template <class Api>
LibShare<Api>& GetLibShare() {
  alignas(LibShare<Api>) static unsigned char storage[sizeof(LibShare<Api>)];
  struct ExitDrop {
    LibShare<Api>* share;
    ~ExitDrop() {
      LibShare<Api>& s = *share;
      if (CFastLock* lock = s.lockFast.load(std::memory_order_acquire)) {
        CFastLockGuard guard(*lock);
        s.api.__DropRef();
        s.path.release();
        s.version.release();
      }
      if (s.lock.__DropRef()) s.lockFast.store(nullptr, std::memory_order_release);
    }
  };
  static ExitDrop drop{new (storage) LibShare<Api>()};
  return *drop.share;
}

// The library lock, made (with the state's own reference) on first need.
template <class Api>
CFastLock& GetLibLock(LibShare<Api>& s) {
  CFastLock* lock = s.lockFast.load(std::memory_order_acquire);
  if (lock != nullptr) return *lock;
  CFastLockGuard guard(GetProcessEnvLock());
  if (s.lock.IsEmpty()) {
    s.lock.Reset(new CFastLock);
    s.lockFast.store(s.lock.Get(), std::memory_order_release);
  }
  return *s.lock;
}

// Makes sure the library is loaded, then takes one reference on the lock and
// one on the function record. load(api, share) opens the library into
// api.loader and fills the functions; it throws dlllExp (code 1: the file
// could not be opened) or anything else. A failed load is remembered: later
// calls throw the early-fault error without trying again until the flag is
// cleared. Every failure is Exp code 3:
//   "<where> - failed load dynamic library\n@ <loader's message>"
//   "<where> - failed locate <apiName> api\n@ <loader's message>"
//   "<where> - unknwon error"
//   "<where> - <libName> could not be loaded (early fault)"
template <class Exp, class Api, class Load>
void AddLibRef(LibShare<Api>& s, const char* where, const char* apiName, const char* libName,
               Load load) {
  CFastLockGuard guard(GetLibLock(s));
  if (s.api.IsEmpty()) s.api.Reset(new Api());
  Api& api = *s.api;
  if (!s.attempted) {
    s.attempted = true;
    if (api.loader == nullptr) {
      try {
        load(api, s);
      } catch (dlllExp& e) {
        delete api.loader;
        api.loader = nullptr;
        const stringEx what = e.code == 1
                                  ? stringEx("failed load dynamic library")
                                  : stringEx("failed locate ").append(apiName).append(" api");
        throw Exp(CErrMsg(stringEx(where), what).Inner(e).Text(), 3);
      } catch (...) {
        delete api.loader;
        api.loader = nullptr;
        throw Exp(CErrMsg(where, "unknwon error").OneLine(), 3);
      }
    }
  } else if (api.loader == nullptr) {
    const stringEx what = stringEx(libName).append(" could not be loaded (early fault)");
    throw Exp(CErrMsg(stringEx(where), what).OneLine(), 3);
  }
  s.lock.__AddRef();
  s.api.__AddRef();
}

// Gives back the two references of AddLibRef: the function record's under the
// library lock (the last one destroys the loader, closing the library), then
// the lock's after unlocking it (the last one frees the lock).
template <class Api>
void ReleaseLibRef(LibShare<Api>& s) {
  {
    CFastLockGuard guard(GetLibLock(s));
    s.api.__DropRef();
  }
  if (s.lock.__DropRef()) s.lockFast.store(nullptr, std::memory_order_release);
}

// Runs open() for a converter that has just taken its library reference; on
// any exception undo() gives the reference back and the exception passes on.
template <class Open, class Undo>
void OpenOrUndo(Open open, Undo undo) {
  try {
    open();
  } catch (...) {
    undo();
    throw;
  }
}

// Under the library lock: stores value (a copy of its own) in the state's
// field and allows one more load after a failed one.
template <class Api>
void SetLibText(LibShare<Api>& s, stringEx LibShare<Api>::*field, const stringEx& value) {
  CFastLockGuard guard(GetLibLock(s));
  s.*field = Owned(value);
  s.attempted = false;
}

// Under the library lock: true when the library is loaded, else whether
// canOpen() (which opens and closes it again) succeeds.
template <class Api, class CanOpen>
bool IsLibLoadable(LibShare<Api>& s, CanOpen canOpen) {
  CFastLockGuard guard(GetLibLock(s));
  if (!s.api.IsEmpty() && s.api->loader != nullptr) return true;
  return canOpen();
}

// The record's functions, valid while the caller holds a reference.
template <class Api>
const Api& LibApi(LibShare<Api>& s) {
  return *s.api;
}

}  // namespace textconv
}  // namespace Kelu

#endif  // KELU_TEXTCONV_INTERNAL_LIBSHARE_H_
