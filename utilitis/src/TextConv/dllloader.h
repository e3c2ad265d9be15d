// CDllLoader: one shared library opened at run time (dlopen) and the
// addresses of its functions (dlsym); destroying the loader closes the
// library. The text-conversion back ends load libiconv and ICU with it.
//
// Thread-safety: the loader keeps no shared state; callers serialise their use
// of one loader. Never copied: users hold it by pointer.
//
//   CDllLoader icu("icuuc", "72", "so");   // icuuc.so.72, else libicuuc.so.72
//   void* open = icu.GetProc("ucnv_open_72");
#ifndef KELU_TEXTCONV_DLLLOADER_H_
#define KELU_TEXTCONV_DLLLOADER_H_

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

class CDllLoader {
 public:
  // Opens name + "." + extension + "." + version (the dots only before parts
  // that are not empty) with RTLD_LAZY, retrying once with "lib" in front when
  // the file name does not begin with "/", "." or "lib". An empty name opens
  // the program's global symbol scope. Throws dlllExp code 1 when the library
  // cannot be opened; the message shows the file name last tried, its bytes in
  // hexadecimal and dlerror's text. A joined name holding a NUL (IsSysName)
  // is refused with code 1 and the reason, and no library is opened.
  CDllLoader(const stringEx& name, const stringEx& version, const stringEx& extension)
      KL_THROWS(dlllExp);
  // The same with wide parts: the joined name is converted to the system
  // encoding before it is opened; the message shows the joined wide name
  // narrowed to its low bytes and its 4-byte units in hexadecimal. A name
  // that has no exact system form (ConvWStrToSysStrExact) is refused with
  // dlllExp code 1 and the reason, and no library is opened.
  CDllLoader(const wstringEx& name, const wstringEx& version, const wstringEx& extension)
      KL_THROWS(dlllExp);
  // Closes the library. Throws dlllExp code 2 when dlclose fails, unless
  // another exception propagates (then the failure is dropped).
  ~CDllLoader() KL_THROWS(dlllExp);

  CDllLoader(const CDllLoader&) = delete;
  CDllLoader& operator=(const CDllLoader&) = delete;

  // The address of the exported symbol procName. Throws dlllExp code 3 when
  // the library has no such symbol; the loader stays usable.
  void* GetProc(const char* procName) KL_THROWS(dlllExp);

  // The handle dlopen returned.
  void* GetHandle() const KL_NOTHROW { return handle_; }

 private:
  // dlopen of fileName (empty: the global scope), then of "lib" + fileName
  // when that qualifies; returns the handle or null, with *lastTried the file
  // name of the last attempt.
  static void* __Open(const stringEx& fileName, stringEx* lastTried) KL_NOTHROW;
  // The loading failure, code 1.
  static dlllExp __LoadError(const stringEx& path, const stringEx& hex) KL_NOTHROW;

  void* handle_;
};

}  // namespace Kelu

#endif  // KELU_TEXTCONV_DLLLOADER_H_
