// What one load may still build, and what becomes of memory that runs out
// in it. The outermost load on a thread (an image read with every image
// nested in it, or a text import) starts from RegLoadLimit
// (registry/regimage.h), and counts what it is about to make before it makes
// it: its keys, values, names and data, each with the map entry, node and
// heap block that hold it. So a load whose store would pass the limit fails
// with regExp 4 before it has taken the memory.
//
// Memory that runs out while a load runs on the thread fails the load with
// regExp 4 too, never ending the process: the store's block pool and the
// library's new handler (through the thread's out-of-memory hook,
// platform/errhnd.h) throw the load's LoadMemoryExp, and the loads turn a
// std::bad_alloc from the heap into it. Its text is built before any load
// begins, so the failure is made without allocating. Outside loads, and on
// other threads, memory that runs out still ends the process.
#ifndef KELU_REGISTRY_INTERNAL_REGBUDGET_H_
#define KELU_REGISTRY_INTERNAL_REGBUDGET_H_

#include <stdint.h>

#include <new>

#include "registry/registry.h"
#include "string/klexp.h"
#include "string/stringex.h"

namespace Kelu {
namespace reg_internal {

// About what the store spends on an entry besides its name's and data's
// bytes: the map's tree node (its links and colour, then the entry), a
// subkey's node with its count, and a block of the heap with its header for
// each of those and for the name's and the data's storage.
constexpr int64_t kHeapBlock = 32;
constexpr int64_t kTreeLinks = 32;
constexpr int64_t kValueCost =
    kTreeLinks + sizeof(REG_NODE::ValueMap::value_type) + 3 * kHeapBlock;
constexpr int64_t kSubkeyCost = kTreeLinks + sizeof(REG_NODE::SubkeyMap::value_type) +
                                sizeof(REG_NODE) + sizeof(int64_t) + 3 * kHeapBlock;
// What a list item costs in the raw T_STRING_SET form besides its bytes.
constexpr int64_t kItemCost = 4;

// Memory that ran out during a load: regExp 4 to the store's callers, and a
// std::bad_alloc to code between the allocation and the load that lets only
// that pass.
class LoadMemoryExp : public regExp, public std::bad_alloc {
 public:
  explicit LoadMemoryExp(const stringEx& message) KL_NOTHROW : regExp(message, 4) {}
};

// Whether a load runs on this thread (regbudget.cpp keeps the rest of its
// state).
extern thread_local bool t_loadOpen;

// True while a load runs on this thread.
inline bool InLoad() KL_NOTHROW { return t_loadOpen; }

// The budget of the load under way on this thread, for its extent. A load
// inside another (a nested image) shares the outer one's.
class LoadBudget {
 public:
  // where names the load in the failure of a store past the limit,
  // "<where> - store too large for one load" with the limit; wrap, when
  // given, makes the regExp of that text (else regExp 4 of it).
  // outOfMemory is the text of the load's LoadMemoryExp, a constant built at
  // start-up (so that it is there, whole, before any load needs it).
  LoadBudget(const char* where, regExp (*wrap)(const stringEx& text),
             const stringEx& outOfMemory) KL_NOTHROW : outer_(!t_loadOpen) {
    if (outer_) Open(where, wrap, outOfMemory);
  }
  ~LoadBudget() {
    if (outer_) Close();
  }
  LoadBudget(const LoadBudget&) = delete;
  LoadBudget& operator=(const LoadBudget&) = delete;

 private:
  static void Open(const char* where, regExp (*wrap)(const stringEx& text),
                   const stringEx& outOfMemory) KL_NOTHROW;
  static void Close() KL_NOTHROW;

  bool outer_;
};

// Counts bytes the load is about to make; throws its regExp once the load
// passes its limit. Outside a load nothing is counted.
void Charge(int64_t bytes) KL_THROWS(regExp);
// Throws the load's regExp when bytes more would pass its limit; counts
// nothing (for a buffer the load reads through and lets go again, whose
// content is counted as it is made).
void CheckRoom(int64_t bytes) KL_THROWS(regExp);

// Throws the LoadMemoryExp of the load under way. Requires: InLoad().
[[noreturn]] void ThrowLoadMemory();
// For a handler of std::bad_alloc: within a load, throws the load's
// LoadMemoryExp; outside one, throws the caught exception again.
[[noreturn]] void RethrowOutOfMemory();

// Throws the failure make() builds; memory that runs out while it is built
// goes as RethrowOutOfMemory says.
template <class Make>
[[noreturn]] void ThrowBuilt(Make make) {
  regExp failure(stringEx(), 0);
  try {
    failure = make();
  } catch (std::bad_alloc&) {
    RethrowOutOfMemory();
  }
  throw failure;
}

// How an image load (RegParse and every load that ends in it) tells its
// failures: "RegParse - io failed when trying parsing fake registry\n@ " and
// the inner text, regExp 4; and the text of memory that runs out in it.
regExp ImageLoadFailure(const stringEx& inner);
extern const stringEx kImageLoadOutOfMemory;

}  // namespace reg_internal
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_REGBUDGET_H_
