// Thin wrappers of the system calls used by text conversion (dynamic linking
// and the environment lookup of its settings). Every
// wrapper calls the system through the component's table of function
// pointers, so a test can put a failing double in place of one entry (and must
// restore it afterwards). Swap entries only while no other thread uses the
// component.
#ifndef KELU_TEXTCONV_POSIX_TEXTCONV_H_
#define KELU_TEXTCONV_POSIX_TEXTCONV_H_

#include "string/throws.h"

namespace Kelu {

// The live entry points of the text-conversion component.
struct TextConvPosixCalls {
  void* (*dlopen)(const char* file, int mode);
  void* (*dlsym)(void* handle, const char* name);
  int (*dlclose)(void* handle);
  char* (*dlerror)();
  char* (*getenv)(const char* name);
};

// The table the wrappers below call through; tests swap its entries.
TextConvPosixCalls& GetTextConvPosixCalls() KL_NOTHROW;

// Each wrapper returns what the call returns.
void* PosixDlOpen(const char* file, int mode) KL_NOTHROW;
void* PosixDlSym(void* handle, const char* name) KL_NOTHROW;
int PosixDlClose(void* handle) KL_NOTHROW;
char* PosixDlError() KL_NOTHROW;
char* PosixGetEnv(const char* name) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_TEXTCONV_POSIX_TEXTCONV_H_
