// The process-wide state of a back end whose library is loaded at run time
// (libiconv, ICU): the library lock, the function record (held through a
// CSharedHandle whose count is one reference of the state's own plus one per
// live converter), the load-attempted flag and the configured file name and
// version. The state is never destroyed and its own reference never dropped:
// a thread may make or use a converter while exit() runs in another, so the
// library stays loaded to the end of the process.
#ifndef KELU_TEXTCONV_INTERNAL_LIBSHARE_H_
#define KELU_TEXTCONV_INTERNAL_LIBSHARE_H_

#include "TextConv/dllloader.h"
#include "TextConv/internal/processobject.h"
#include "TextConv/internal/textutil.h"
#include "platform/forkfence.h"
#include "string/errmsg.h"
#include "string/sharedhandle.h"
#include "sync/fastlock.h"

namespace Kelu {
namespace textconv {

// Api is the function record: a struct with an owned `CDllLoader* loader`
// (null: not loaded) and the function pointers.
template <class Api>
struct LibShare {
  // Guards everything below; taken inside the fork fence (forkfence.h).
  CFastLock lock;
  // The function record; made by the first AddLibRef.
  CSharedHandle<Api> api;
  // Set by the first load attempt; cleared by SetLibPath / SetLibVersion.
  bool attempted = false;
  // Configured library file name (empty: the default) and, for ICU, version.
  stringEx path;
  stringEx version;
};

// The state of one back end, made on first use and kept (reachable) for the
// life of the process.
template <class Api>
LibShare<Api>& GetLibShare() {
  // Made under the process lock, with no guard of a local static that a
  // forked child could find taken by a thread it does not have.
  // Its lock is taken inside the fork fence alone.
  static CLastingObject<LibShare<Api> > owner;  // fork rule: fork fence
  return *owner.Get([] { return new LibShare<Api>(); });
}

// Makes sure the library is loaded, then takes one reference on the function
// record. load(api, share) opens the library into api.loader and fills the
// functions; it throws dlllExp (code 1: the file could not be opened) or
// anything else. A failed load is remembered: later calls throw the
// early-fault error without trying again until the flag is cleared. Every
// failure is Exp code 3:
//   "<where> - failed load dynamic library\n@ <loader's message>"
//   "<where> - failed locate <apiName> api\n@ <loader's message>"
//   "<where> - unknwon error"
//   "<where> - <libName> could not be loaded (early fault)"
template <class Exp, class Api, class Load>
void AddLibRef(LibShare<Api>& s, const char* where, const char* apiName, const char* libName,
               Load load) {
  CForkFenceGuard fence;
  CFastLockGuard guard(s.lock);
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
  s.api.__AddRef();
}

// Gives back the reference of AddLibRef, under the library lock.
template <class Api>
void ReleaseLibRef(LibShare<Api>& s) {
  CForkFenceGuard fence;
  CFastLockGuard guard(s.lock);
  s.api.__DropRef();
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
  CForkFenceGuard fence;
  CFastLockGuard guard(s.lock);
  s.*field = Owned(value);
  s.attempted = false;
}

// Under the library lock: true when the library is loaded, else whether
// canOpen() (which opens and closes it again) succeeds.
template <class Api, class CanOpen>
bool IsLibLoadable(LibShare<Api>& s, CanOpen canOpen) {
  CForkFenceGuard fence;
  CFastLockGuard guard(s.lock);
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
