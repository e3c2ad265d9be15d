// errno phrases shared by the operations of the directory component that
// make directories (CDir::MakeDir, CDir::GenTempSubDir).
#ifndef KELU_DIR_INTERNAL_DIRPHRASES_H_
#define KELU_DIR_INTERNAL_DIRPHRASES_H_

#include "string/errmsg.h"

namespace Kelu {
namespace internal {

// The phrases of a failed mkdir (defined in dirmake.cpp).
extern const ErrPhrase kMkdirPhrases[8];

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_DIRPHRASES_H_
