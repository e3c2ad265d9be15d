// The PID namespace a named mutex is used from. The C library's
// process-shared mutexes know their owner by thread id, which a process of
// another PID namespace may have too (the main process of each is PID 1):
// such a mutex cannot tell two of them apart, so it is used from one
// namespace at a time.
#ifndef KELU_SYNC_INTERNAL_PIDNS_H_
#define KELU_SYNC_INTERNAL_PIDNS_H_

#include "platform/procident.h"
#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// The calling process's PID namespace (procident.h: from /proc, else from a
// descriptor of the process). Where neither tells it, throws mutexExp code
// under where's name, naming both looks and what each answered.
void LookAtPidNamespace(const char* where, int code, PidNamespace* ns) KL_THROWS(mutexExp);

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_PIDNS_H_
