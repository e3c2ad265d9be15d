// Temporary names inside the directory component: the counter that
// temporary directory names start from, new temporary files beside a file
// that is about to be replaced, and new directories beside the name a tree
// takes once it is built.
#ifndef KELU_DIR_INTERNAL_TEMPNAME_H_
#define KELU_DIR_INTERNAL_TEMPNAME_H_

#include <stdint.h>
#include <sys/types.h>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace internal {

// ((t << 16) | 0xDEAD) ^ t of the low 32 bits t of value (random bits).
uint32_t TempSubDirSeed(uint64_t value) KL_NOTHROW;

// A new empty file "kl" + hexadecimal random bits + ".tmp" in the directory
// open at dirFd, created exclusively (never through a link) with permission
// 0600 and open for reading and writing under an exclusive lock (its reads
// leave its access time): its descriptor (close-on-exec), the name in
// name; or minus the errno of the failure.
int MakeTempFileAt(int dirFd, int permission, stringEx* name) KL_NOTHROW;
// Gives the file from names (links followed: "/proc/self/fd/N" names the
// file open at N, whatever its name holds now) a new name of that form in the
// directory open at dirFd, never replacing anything: 0 and the name in name,
// or the errno of the failed link.
int LinkTempAt(const char* from, int dirFd, stringEx* name) KL_NOTHROW;
// The bits of the names of one run of many (a tree's removal): drawn from
// the system's random source once, and spread from there, so that each
// name costs no call. One object, one thread.
class CTempNames {
 public:
  CTempNames() KL_NOTHROW;
  uint64_t Next() KL_NOTHROW;

 private:
  uint64_t next_;
};
// Renames from, in the directory open at dirFd, to a new name of that form
// there (its bits from names where given), never replacing anything
// (RenameToFreeName): 0 and the name in name, or the errno of the failed
// rename.
int RenameToTempAt(int dirFd, const char* from, stringEx* name,
                   CTempNames* names = nullptr) KL_NOTHROW;
// A new symbolic link to target under a new name of that form in the
// directory open at dirFd: 0 and the name in name, or the errno.
int SymlinkTempAt(const char* target, int dirFd, stringEx* name) KL_NOTHROW;
// A new directory of mode (under the umask) under a new name of that form in
// the directory open at dirFd, opened for reading (never through a link): its
// descriptor (close-on-exec), the name in name; or minus the errno of the
// failure (the directory then taken away again).
int MakeTempDirAt(int dirFd, mode_t mode, stringEx* name) KL_NOTHROW;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_DIR_INTERNAL_TEMPNAME_H_
