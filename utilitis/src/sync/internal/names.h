// The system names of the named between-process objects.
#ifndef KELU_SYNC_INTERNAL_NAMES_H_
#define KELU_SYNC_INTERNAL_NAMES_H_

#include "string/stringex.h"

namespace Kelu {
namespace sync_internal {

// Puts a '/' in front of a name that is empty or does not begin with one.
// Throws std::bad_alloc.
inline void CompleteName(stringEx& name) {
  if (name.empty() || name[0] != '/') name.insert(0, "/", 1);
}

// The narrow name as given; a null pointer is the empty name.
inline stringEx NarrowName(const char* name) { return stringEx(name != nullptr ? name : ""); }

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_NAMES_H_
