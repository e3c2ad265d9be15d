// Kelu: the general-purpose library behind kestrum. Including this header
// brings in every public header of the library.
#ifndef KELU_KELU_H_
#define KELU_KELU_H_

// string
#include "string/buffer.h"
#include "string/bytex.h"
#include "string/errmsg.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "string/unicode.h"

// platform

// time
#include "time/posix_time.h"
#include "time/time.h"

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
