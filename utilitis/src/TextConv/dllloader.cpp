// Run-time loading of shared libraries.
#include "TextConv/dllloader.h"

#include <dlfcn.h>

#include <exception>

#include "TextConv/convfuncs.h"
#include "TextConv/internal/textutil.h"
#include "TextConv/posix_textconv.h"
#include "string/bytex.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

// dlerror's text for the call that just failed.
stringEx SystemErrorText() {
  // A null text from PosixDlError becomes a fixed message, so the error field is never built from
  // a null pointer.
  const char* text = PosixDlError();
  return stringEx(text != nullptr ? text : "unknwon system error");
}

// name, then "." + extension and "." + version where they are not empty.
template <class S>
S JoinFileName(const S& name, const S& version, const S& extension) {
  // The extension comes before the version: ("icuuc", "72", "so") gives "icuuc.so.72", and ("m",
  // "", "so") gives "m.so".
  S file(name);
  if (!extension.empty()) file.append(1, '.').append(extension);
  if (!version.empty()) file.append(1, '.').append(version);
  return file;
}

}  // namespace

void* CDllLoader::__Open(const stringEx& fileName, stringEx* lastTried) KL_NOTHROW {
  *lastTried = fileName;
  void* handle = PosixDlOpen(fileName.empty() ? nullptr : fileName.c_str(), RTLD_LAZY);
  // An empty name stands for the global scope and gets no "lib" retry; a name that opened returns
  // at once.
  if (handle != nullptr || fileName.empty()) return handle;
  // Paths and names already starting with "lib" get one attempt only: "icuuc.so.72" may be retried
  // as "libicuuc.so.72", but "./x.so" and "libm.so" are not.
  if (fileName.starts_with_any_of(textconv::Literal("/.")) ||
      fileName.starts_with(textconv::Literal("lib"))) {
    return nullptr;
  }
  *lastTried = stringEx("lib").append(fileName);
  return PosixDlOpen(lastTried->c_str(), RTLD_LAZY);
}

dlllExp CDllLoader::__LoadError(const stringEx& path, const stringEx& hex) KL_NOTHROW {
  return dlllExp(CErrMsg("CDllLoader::CDllLoader", "error loading dynamic library")
                     .Field("dll path", path)
                     .Field("path hex code", hex)
                     .Field("sys error desc", SystemErrorText())
                     .Text(),
                 1);
}

CDllLoader::CDllLoader(const stringEx& name, const stringEx& version, const stringEx& extension)
    KL_THROWS(dlllExp)
    : handle_(nullptr) {
  // An empty name skips the join, so a version or extension alone cannot turn the global-scope
  // request into a file such as ".so".
  const stringEx joined = name.empty() ? stringEx() : JoinFileName(name, version, extension);
  RequireSysName<dlllExp>(joined, "CDllLoader::CDllLoader", "error loading dynamic library",
                          "dll path", 1);
  stringEx tried;
  handle_ = __Open(joined, &tried);
  if (handle_ == nullptr) throw __LoadError(tried, tried.as_bytes().to_hex(stringEx(), true));
}

CDllLoader::CDllLoader(const wstringEx& name, const wstringEx& version, const wstringEx& extension)
    KL_THROWS(dlllExp)
    : handle_(nullptr) {
  const wstringEx joined = name.empty() ? wstringEx() : JoinFileName(name, version, extension);
  stringEx sysName;
  stringEx reason;
  // A conversion that is not exact would name a different file, so the name is refused before any
  // dlopen.
  if (!ConvWStrToSysStrExact(sysName, joined, &reason)) {
    throw dlllExp(
        CErrMsg("CDllLoader::CDllLoader", "failed convert the library name to the system encoding")
            .Field("dll path", WStrToEscapedStr(joined))
            .Field("reason", reason)
            .Text(),
        1);
  }
  stringEx tried;
  handle_ = __Open(sysName, &tried);
  if (handle_ == nullptr) {
    stringEx shown;
    // The message shows the wide name narrowed by append_cast, while the hex field shows the bytes
    // of its wide units.
    shown.append_cast(joined);
    throw __LoadError(shown, joined.as_bytes().to_hex(stringEx(), true));
  }
}

CDllLoader::~CDllLoader() KL_THROWS(dlllExp) {
  // handle_ is never null here: both constructors throw when opening fails, and no destructor runs
  // for an object whose constructor threw.
  if (PosixDlClose(handle_) != 0 && !std::uncaught_exception()) {
    throw dlllExp(CErrMsg("CDllLoader::~CDllLoader", "error release dynamic library")
                      .Field("sys error desc", SystemErrorText())
                      .Text(),
                  2);
  }
}

void* CDllLoader::GetProc(const char* procName) KL_THROWS(dlllExp) {
  void* address = PosixDlSym(handle_, procName);
  if (address != nullptr) return address;
  throw dlllExp(CErrMsg("CDllLoader::GetProc", "error get the address of specific proc")
                    .Field("proc name", procName)
                    .Field("sys error desc", SystemErrorText())
                    .Text(),
                3);
}

}  // namespace Kelu
