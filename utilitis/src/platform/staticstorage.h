// Where an object lives: whether an address lies in static storage, the
// writable segments of the program and of the modules it loaded, where the
// objects of static storage duration are. Only exit() or the unloading of
// its module destroys such an object (save a caller's own explicit call).
// Thread-safety: no shared state of its own; call from any thread.
#ifndef KELU_PLATFORM_STATICSTORAGE_H_
#define KELU_PLATFORM_STATICSTORAGE_H_

#include "string/throws.h"

namespace Kelu {

// True when address lies in a writable loadable segment of the program or of
// a module loaded now (its data and zero-filled data). False for the stack,
// the heap, thread-local storage and mapped memory.
bool InStaticStorage(const void* address) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_PLATFORM_STATICSTORAGE_H_
