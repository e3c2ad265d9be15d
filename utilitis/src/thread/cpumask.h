// CCpuMask, a set of processors 0 to 1023 as thread and process affinity masks
// use it, and ParseCpuList, which reads such a set from a processor list
// ("0,2-3"). Thread-safety: a plain value; one mask is used by one thread at a
// time. Nothing here allocates or throws.
#ifndef KELU_THREAD_CPUMASK_H_
#define KELU_THREAD_CPUMASK_H_

#include <stddef.h>
#include <stdint.h>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// 1024 bits, one per processor number: bit n in words[n / 64] at n % 64.
class CCpuMask {
 public:
  static constexpr unsigned BITS = 1024;
  static constexpr unsigned WORDS = BITS / 64;

  // An empty set.
  CCpuMask() KL_NOTHROW { ClearAll(); }

  void ClearAll() KL_NOTHROW;
  void SetAll() KL_NOTHROW;
  // Adds (removes) processor n; numbers of BITS and above are ignored.
  void Set(unsigned n) KL_NOTHROW;
  void Clear(unsigned n) KL_NOTHROW;
  // Whether processor n is in the set (false for BITS and above).
  bool Test(unsigned n) const KL_NOTHROW;
  // No processor in the set.
  bool IsEmpty() const KL_NOTHROW;
  // The number of processors in the set.
  unsigned Count() const KL_NOTHROW;
  // Keeps only the processors that are also in other.
  CCpuMask& operator&=(const CCpuMask& other) KL_NOTHROW;

  bool operator==(const CCpuMask& other) const KL_NOTHROW;
  bool operator!=(const CCpuMask& other) const KL_NOTHROW { return !(*this == other); }

  uint64_t words[WORDS];
};

// Reads a processor list into mask: items separated by ',' (empty ones
// skipped), each a decimal processor number or a range "a-b" (a reversed range
// is swapped; text after a second '-' is ignored); numbers stop at the first
// non-digit, an item without digits counts as processor 0, and processors of
// 1024 and above are dropped. True when at least one processor was set;
// otherwise (also for an empty text) mask holds all 1024 processors and the
// result is false.
//   ParseCpuList(mask, "0,2-3")  // true: processors 0, 2 and 3
bool ParseCpuList(CCpuMask& mask, const stringEx& text) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_THREAD_CPUMASK_H_
