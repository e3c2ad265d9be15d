// errno phrases shared by the operations of the directory component that
// make directories (CDir::MakeDir, CDir::GenTempSubDir) or remove files
// (CDir::RemoveFile, the purge of CDir::BackupFile).
#ifndef KELU_DIR_INTERNAL_DIRPHRASES_H_
#define KELU_DIR_INTERNAL_DIRPHRASES_H_

#include "string/errmsg.h"

namespace Kelu {
namespace internal {

// The phrases of a failed mkdir (defined in dirmake.cpp).
extern const ErrPhrase kMkdirPhrases[8];
// The phrases of a failed unlink (defined in fileops.cpp).
extern const ErrPhrase kUnlinkPhrases[9];

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_DIRPHRASES_H_
