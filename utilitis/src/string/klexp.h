// The library's exception hierarchy. Every failure outside the string classes
// is thrown as a class of this tree; catch sites select by class and read the
// public fields message (built with CErrMsg, string/errmsg.h) and code (the
// throw site's failure code; classes reuse small numbers with their own
// meanings, so only class and code together identify a failure).
//
// klExp has no base: nothing here derives from std::exception. No class adds a
// field. Constructing, copying and destroying an exception never throws: the
// message is shared, not copied.
//
// Thread-safety: an exception is a value; copies of one (and so of its shared
// message) may be caught, kept and released on different threads.
//
//   ThrowError<sysfileExp>(CErrMsg("CSysFile::Open", "failed open file").Field("file name", path),
//                          err, kOpenPhrases, 4);   // string/errmsg.h
#ifndef KELU_STRING_KLEXP_H_
#define KELU_STRING_KLEXP_H_

#include <cstdint>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// Root of the hierarchy.
class klExp {
 public:
  // Shares message (pass an owned string so the text outlives the throw site).
  klExp(const stringEx& message, int32_t code) KL_NOTHROW : message(message), code(code) {}
  klExp(const klExp& other) KL_NOTHROW : message(other.message), code(other.code) {}
  klExp& operator=(const klExp& other) KL_NOTHROW {
    message = other.message;
    code = other.code;
    return *this;
  }
  virtual ~klExp() KL_NOTHROW;

  // The full failure text in the library's error-message layout.
  stringEx message;
  // The throw site's failure code.
  int32_t code;
};

// Declares an exception class: its base alone, told apart by its type.
#define KELU_DECLARE_EXP(name, base_class)                                                \
  class name : public base_class {                                                        \
   public:                                                                                \
    name(const stringEx& message, int32_t code) KL_NOTHROW : base_class(message, code) {} \
    ~name() KL_NOTHROW override;                                                          \
  }

// Base of all library component classes.
KELU_DECLARE_EXP(utilExp, klExp);
// Area bases.
KELU_DECLARE_EXP(syssrvExp, utilExp);  // system services
KELU_DECLARE_EXP(ioExp, utilExp);      // input and output
KELU_DECLARE_EXP(auxExp, utilExp);     // auxiliary services
// Synchronisation.
KELU_DECLARE_EXP(syncExp, utilExp);
KELU_DECLARE_EXP(eventExp, syncExp);
KELU_DECLARE_EXP(mutexExp, syncExp);
KELU_DECLARE_EXP(semExp, syncExp);
// System services.
KELU_DECLARE_EXP(timeExp, syssrvExp);
KELU_DECLARE_EXP(threadExp, syssrvExp);
KELU_DECLARE_EXP(tlsExp, syssrvExp);
KELU_DECLARE_EXP(tconvExp, syssrvExp);
KELU_DECLARE_EXP(libiconvExp, tconvExp);
KELU_DECLARE_EXP(libicuExp, tconvExp);
KELU_DECLARE_EXP(dlllExp, syssrvExp);
KELU_DECLARE_EXP(procExp, syssrvExp);
KELU_DECLARE_EXP(regExp, syssrvExp);  // the configuration store
// Input and output.
KELU_DECLARE_EXP(fileExp, ioExp);
KELU_DECLARE_EXP(sysfileExp, fileExp);
KELU_DECLARE_EXP(pipeExp, sysfileExp);
KELU_DECLARE_EXP(fmppExp, fileExp);
KELU_DECLARE_EXP(cfileExp, fileExp);
KELU_DECLARE_EXP(dirExp, ioExp);
KELU_DECLARE_EXP(isxfExp, ioExp);
KELU_DECLARE_EXP(shmemExp, ioExp);
// Auxiliary services.
KELU_DECLARE_EXP(logExp, auxExp);
KELU_DECLARE_EXP(csvExp, auxExp);

namespace Crypto {
// Derived from the root directly: a catch of utilExp does not take these.
KELU_DECLARE_EXP(cryptoExp, klExp);
KELU_DECLARE_EXP(crrndgenExp, cryptoExp);
}  // namespace Crypto

}  // namespace Kelu

#endif  // KELU_STRING_KLEXP_H_
