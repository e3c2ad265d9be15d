// System calls of text conversion, through a swappable table.
#include "TextConv/posix_textconv.h"

#include <dlfcn.h>
#include <stdlib.h>

namespace Kelu {

TextConvPosixCalls& GetTextConvPosixCalls() KL_NOTHROW {
  static TextConvPosixCalls calls = {::dlopen, ::dlsym, ::dlclose, ::dlerror, ::getenv};
  return calls;
}

void* PosixDlOpen(const char* file, int mode) KL_NOTHROW {
  return GetTextConvPosixCalls().dlopen(file, mode);
}

void* PosixDlSym(void* handle, const char* name) KL_NOTHROW {
  return GetTextConvPosixCalls().dlsym(handle, name);
}

int PosixDlClose(void* handle) KL_NOTHROW { return GetTextConvPosixCalls().dlclose(handle); }

char* PosixDlError() KL_NOTHROW { return GetTextConvPosixCalls().dlerror(); }

char* PosixGetEnv(const char* name) KL_NOTHROW { return GetTextConvPosixCalls().getenv(name); }

}  // namespace Kelu
