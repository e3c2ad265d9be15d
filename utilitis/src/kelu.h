// Kelu: the general-purpose library behind kestrum. Including this header
// brings in every public header of the library.
#ifndef KELU_KELU_H_
#define KELU_KELU_H_

// string
#include "string/throws.h"
#include "string/unicode.h"

// platform

// time

// sync

// thread

// TextConv

// file

// log

// dir

// misc

// process

// cmdline

// crypto

// data

// isxf

// registry

// envMgr

// regex

#endif  // KELU_KELU_H_
