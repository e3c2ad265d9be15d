// The platform report: a fixed-layout text of the running system (family,
// product, version, page size, uptime), the processor and word widths, and
// the compiler and build options the library was made with.
// Thread-safety: every function may be called from any thread; each builds a
// new string and keeps no state.
//
//   stringEx report = GetPlatformReport();   // 18 lines, no final line feed
#ifndef KELU_PLATFORM_PLATFORMREPORT_H_
#define KELU_PLATFORM_PLATFORMREPORT_H_

#include "string/stringex.h"

namespace Kelu {

// The whole report, starting "Platform information:\n" and ending with a
// separator line without a line feed. Fails only for lack of memory.
stringEx GetPlatformReport();

// "REL; MBCS; ...; ATM64-GCC; ": the build options, each followed by "; ".
stringEx GetBuildOptions();

// "GCC[<major>.<minor>.<patch>]; GCCSTL; ": the compiler that built the library.
stringEx GetCompilerInfo();

}  // namespace Kelu

#endif  // KELU_PLATFORM_PLATFORMREPORT_H_
