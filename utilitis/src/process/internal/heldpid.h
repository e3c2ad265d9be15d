// Acting on the process a handle holds by its id. For a child registered in
// the exit table the id is kept naming that child while the act runs
// (CExitTbl::CChildGuard), and a child that has ended is never acted on: its
// id may already belong to another process.
#ifndef KELU_PROCESS_INTERNAL_HELDPID_H_
#define KELU_PROCESS_INTERNAL_HELDPID_H_

#include "process/exittbl.h"
#include "process/process.h"
#include "string/stringex.h"

namespace Kelu {
namespace internal {

// act(pid) while the process may be acted on, else ended(pid) (which throws
// the member's failure or gives its answer for a missing process).
//   return ActOnProcess(held, [](int pid) { return Kill(pid); }, [](int) { return false; });
template <class Act, class Ended>
auto ActOnProcess(const CProcess::PID_STORAGE& held, Act act, Ended ended) -> decltype(act(0)) {
  if (held.serial == 0) return act(held.pid);
  CExitTbl::CChildGuard child(GetExitTbl(), held.pid, held.serial);
  if (child.Ended()) return ended(held.pid);
  return act(held.pid);
}

// The inner message of a member that reads about a child that has ended.
stringEx EndedChildText(int pid);

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_PROCESS_INTERNAL_HELDPID_H_
