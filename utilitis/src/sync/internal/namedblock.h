// The ready word of the blocks that the named mutex and the named event keep
// in shared memory. The process that creates a block initialises the POSIX
// objects in it and only then marks it ready; every other process waits a
// short while for the mark before it uses the block, so nobody uses a
// half-initialised block.
#ifndef KELU_SYNC_INTERNAL_NAMEDBLOCK_H_
#define KELU_SYNC_INTERNAL_NAMEDBLOCK_H_

#include <stddef.h>
#include <stdint.h>

#include "string/throws.h"

namespace Kelu {

class CShMem;

namespace sync_internal {

// How long a process waits for another one to finish a block it created.
const uint32_t kBlockWaitMs = 2000;

// Marks the block ready (after its set-up), or no longer ready (before the
// creator tears it down).
void MarkBlockReady(uint32_t* ready) KL_NOTHROW;
void MarkBlockGone(uint32_t* ready) KL_NOTHROW;

// Whether the view of shm holds a block of size bytes whose ready word, at
// readyOffset, is set; waits up to kBlockWaitMs for the mark.
bool AwaitBlock(const CShMem& shm, size_t size, size_t readyOffset) KL_NOTHROW;

// Waits up to kBlockWaitMs until the shared-memory object of that name holds
// at least size bytes (its creator sizes it right after making it), then
// returns the name unchanged; returns at once when the object cannot be
// opened or already has the size. For the opening constructors, whose view
// is the object's size.
const char* AwaitObjectSize(const char* name, size_t size) KL_NOTHROW;
const wchar_t* AwaitObjectSize(const wchar_t* name, size_t size) KL_NOTHROW;

}  // namespace sync_internal
}  // namespace Kelu

#endif  // KELU_SYNC_INTERNAL_NAMEDBLOCK_H_
