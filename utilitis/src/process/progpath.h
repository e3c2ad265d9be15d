// What a program can learn about itself: its command line, rebuilt from the
// process file system, and the absolute path of its executable, found by the
// most reliable means that work (the executable link, the map of the module
// that holds a given address or this code, then the program name from the
// command line or argv[0], searched along PATH).
//
// Thread-safety: no state of its own; the working directory and PATH are read
// when called.
//
//   int main(int, char** argv) { stringEx me = GetProgramFilePath(argv[0], nullptr); }
#ifndef KELU_PROCESS_PROGPATH_H_
#define KELU_PROCESS_PROGPATH_H_

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// The calling process's non-empty arguments separated by one blank; an
// argument holding a blank, TAB, VT, CR or LF is put in double quotes (unless
// it is the only one). Empty when the command line cannot be read. The wide
// form is that text as SysStrToWStr reads it: a byte the locale cannot decode
// keeps its unit, so an argument handed back to a wide entry point names what
// it named.
//   prog "a b"   (for the arguments prog, a b and the empty argument)
void GetCmdLineArgs(stringEx& out) KL_NOTHROW;
void GetCmdLineArgs(wstringEx& out) KL_NOTHROW;
stringEx GetCmdLineArgs() KL_NOTHROW;

// The absolute path of the running program; empty when nothing works. argv0
// (may be empty or null) and address (may be null: a point inside the program
// or a library of it) are fall-backs for a system whose /proc cannot tell.
stringEx GetProgramFilePath(const stringEx& argv0, const void* address) KL_NOTHROW;
stringEx GetProgramFilePath(const char* argv0, const void* address) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_PROCESS_PROGPATH_H_
