// The PID namespace a process lives in. The C library's process-shared
// mutexes know their owner by thread id, which a process of another PID
// namespace may have too (the main process of each is PID 1): such a mutex
// cannot tell two of them apart, so it is used from one namespace only.
#ifndef KELU_SYNC_INTERNAL_PIDNS_H_
#define KELU_SYNC_INTERNAL_PIDNS_H_

#include <stdint.h>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// A PID namespace as the system names it: the device and inode of its
// /proc/<pid>/ns/pid; all zero for none.
struct PidNamespace {
  uint64_t device;
  uint64_t inode;
};

// Where the calling process's PID namespace is looked at.
extern const char kPidNamespacePath[];

// The calling process's PID namespace: 0, or the error number of the look at
// kPidNamespacePath (no /proc, say).
int ThisPidNamespace(PidNamespace* ns) KL_NOTHROW;

bool SamePidNamespace(const PidNamespace& a, const PidNamespace& b) KL_NOTHROW;

// As the system shows it: "pid:[<inode>]".
stringEx ShownPidNamespace(const PidNamespace& ns);

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_PIDNS_H_
