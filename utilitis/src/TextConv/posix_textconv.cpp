// System calls of text conversion, through a swappable table.
#include "TextConv/posix_textconv.h"

#include <dlfcn.h>
#include <stdlib.h>

#include "platform/forkfence.h"

namespace Kelu {

namespace {

// The loader's calls hold its lock while its lists of loaded objects change;
// a child forked meanwhile would find them half made (and the lock held):
// they run inside the fork fence.
void* DlOpen(const char* file, int mode) {
  CForkFenceGuard fence;
  return ::dlopen(file, mode);
}

void* DlSym(void* handle, const char* name) {
  CForkFenceGuard fence;
  return ::dlsym(handle, name);
}

int DlClose(void* handle) {
  CForkFenceGuard fence;
  return ::dlclose(handle);
}

}  // namespace

TextConvPosixCalls& GetTextConvPosixCalls() KL_NOTHROW {
  static TextConvPosixCalls calls = {DlOpen, DlSym, DlClose, ::dlerror, ::getenv};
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
