// What one load may still build. The outermost load on a thread (an image
// read with every image nested in it, or a text import) starts from
// RegLoadLimit (registry/regimage.h), and counts what it is about to make
// before it makes it: its keys, values, names and data, each with the map
// entry, node and heap block that hold it. So a load whose store would pass
// the limit fails with regExp 4 before it has taken the memory.
#ifndef KELU_REGISTRY_INTERNAL_REGBUDGET_H_
#define KELU_REGISTRY_INTERNAL_REGBUDGET_H_

#include <stdint.h>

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

// The budget of the load under way on this thread, for its extent. A load
// inside another (a nested image) shares the outer one's.
class LoadBudget {
 public:
  // where names the load in the failure of a store past the limit,
  // "<where> - store too large for one load" with the limit; wrap, when
  // given, makes the regExp of that text (else regExp 4 of it).
  LoadBudget(const char* where, regExp (*wrap)(const stringEx& text)) KL_NOTHROW;
  ~LoadBudget();
  LoadBudget(const LoadBudget&) = delete;
  LoadBudget& operator=(const LoadBudget&) = delete;

 private:
  bool outer_;
};

// Counts bytes the load is about to make; throws its regExp once the load
// passes its limit. Outside a load nothing is counted.
void Charge(int64_t bytes) KL_THROWS(regExp);
// Throws the load's regExp when bytes more would pass its limit; counts
// nothing (for a buffer the load reads through and lets go again, whose
// content is counted as it is made).
void CheckRoom(int64_t bytes) KL_THROWS(regExp);

}  // namespace reg_internal
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_REGBUDGET_H_
