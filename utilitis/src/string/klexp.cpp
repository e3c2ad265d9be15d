// Out-of-line destructors: each class's virtual table lives in this file.
#include "string/klexp.h"

namespace Kelu {

// Empty body; the message field's own destructor releases the shared text after this body runs.
klExp::~klExp() KL_NOTHROW {}

// Each class declared with KELU_DECLARE_EXP needs one line here, since the header declares its
// destructor without a body.
#define KELU_DEFINE_EXP(name) \
  name::~name() KL_NOTHROW {}

// Order does not matter, but each declared class must appear exactly once.
KELU_DEFINE_EXP(utilExp)
KELU_DEFINE_EXP(syssrvExp)
KELU_DEFINE_EXP(ioExp)
KELU_DEFINE_EXP(auxExp)
KELU_DEFINE_EXP(syncExp)
KELU_DEFINE_EXP(eventExp)
KELU_DEFINE_EXP(mutexExp)
KELU_DEFINE_EXP(semExp)
KELU_DEFINE_EXP(timeExp)
KELU_DEFINE_EXP(threadExp)
KELU_DEFINE_EXP(tlsExp)
KELU_DEFINE_EXP(tconvExp)
KELU_DEFINE_EXP(libiconvExp)
KELU_DEFINE_EXP(libicuExp)
KELU_DEFINE_EXP(dlllExp)
KELU_DEFINE_EXP(procExp)
KELU_DEFINE_EXP(regExp)
KELU_DEFINE_EXP(fileExp)
KELU_DEFINE_EXP(sysfileExp)
KELU_DEFINE_EXP(pipeExp)
KELU_DEFINE_EXP(fmppExp)
KELU_DEFINE_EXP(cfileExp)
KELU_DEFINE_EXP(dirExp)
KELU_DEFINE_EXP(isxfExp)
KELU_DEFINE_EXP(shmemExp)
KELU_DEFINE_EXP(logExp)
KELU_DEFINE_EXP(csvExp)

namespace Crypto {
// Expanded inside Crypto, so these define Crypto::cryptoExp and Crypto::crrndgenExp.
KELU_DEFINE_EXP(cryptoExp)
KELU_DEFINE_EXP(crrndgenExp)
}  // namespace Crypto

}  // namespace Kelu
