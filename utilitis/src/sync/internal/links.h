// The synchronisation module's links to text conversion: the named objects
// take wide names in the system encoding and show names in their messages.
// Each is called from here only.
#ifndef KELU_SYNC_INTERNAL_LINKS_H_
#define KELU_SYNC_INTERNAL_LINKS_H_

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace sync_internal {

// A wide name in the system encoding, only when that form is exact
// (ConvWStrToSysStrExact): false, with reason saying why, otherwise. A null
// pointer is the empty name.
bool WideToSystemName(const wchar_t* name, stringEx& sysName, stringEx& reason) KL_NOTHROW;
// True when a narrow name can reach the system as it is (IsSysName: it holds
// no NUL, which would end it early and name another object); false, with
// reason saying why, otherwise.
bool NarrowIsSystemName(const stringEx& name, stringEx& reason) KL_NOTHROW;
// A name as a message shows it: a narrow name keeps its bytes (a NUL written
// out, SysNameShown), a wide one is
// converted as above, or shown in printable ASCII when it has no exact system
// form. A null pointer shows as the empty name.
stringEx ShownName(const stringEx& name) KL_NOTHROW;
stringEx ShownName(const char* name) KL_NOTHROW;
stringEx ShownName(const wchar_t* name) KL_NOTHROW;

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_LINKS_H_
