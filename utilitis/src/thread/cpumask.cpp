/*
 * Keeps a set of processor numbers as sixteen 64-bit words and reads such a set from a processor
 * list. Each bit operation picks word n / 64 and bit n % 64, and ignores numbers of BITS and
 * above. ParseCpuList clears the mask, then walks the comma-separated items and sets every number
 * of each one. When nothing was set it fills the mask.
 */
#include "thread/cpumask.h"

#include <string.h>

namespace Kelu {

// Definitions of the constexpr static members, so a use that binds them by reference still links
// under standards before C++17.
constexpr unsigned CCpuMask::BITS;
constexpr unsigned CCpuMask::WORDS;

void CCpuMask::ClearAll() KL_NOTHROW { memset(words, 0, sizeof(words)); }

void CCpuMask::SetAll() KL_NOTHROW { memset(words, 0xFF, sizeof(words)); }

void CCpuMask::Set(unsigned n) KL_NOTHROW {
  // Processor 130, for example, is bit 2 of words[2].
  if (n < BITS) words[n / 64] |= uint64_t(1) << (n % 64);
}

void CCpuMask::Clear(unsigned n) KL_NOTHROW {
  if (n < BITS) words[n / 64] &= ~(uint64_t(1) << (n % 64));
}

bool CCpuMask::Test(unsigned n) const KL_NOTHROW {
  return n < BITS && (words[n / 64] >> (n % 64) & 1) != 0;
}

bool CCpuMask::IsEmpty() const KL_NOTHROW {
  for (uint64_t w : words)
    if (w != 0) return false;
  return true;
}

unsigned CCpuMask::Count() const KL_NOTHROW {
  unsigned n = 0;
  for (uint64_t w : words) n += static_cast<unsigned>(__builtin_popcountll(w));
  return n;
}

CCpuMask& CCpuMask::operator&=(const CCpuMask& other) KL_NOTHROW {
  for (unsigned i = 0; i < WORDS; ++i) words[i] &= other.words[i];
  return *this;
}

bool CCpuMask::operator==(const CCpuMask& other) const KL_NOTHROW {
  return memcmp(words, other.words, sizeof(words)) == 0;
}

bool ParseCpuList(CCpuMask& mask, const stringEx& text) KL_NOTHROW {
  mask.ClearAll();
  const size_t size = text.size();
  bool any = false;
  for (size_t start = 0; start < size;) {
    size_t end = text.find(',', start);
    if (end == stringEx::npos) end = size;
    if (end > start) {
      // The number before the first '-' and, for a range, the one after it,
      // in full (a number too large for 64 bits stays the largest): a
      // narrower type would turn 4294967296 into processor 0.
      size_t dash = text.find('-', start);
      if (dash >= end) dash = stringEx::npos;
      const uint64_t first = text.to_ulong(start, (dash == stringEx::npos ? end : dash) - start);
      uint64_t second = first;
      if (dash != stringEx::npos) {
        size_t secondEnd = text.find('-', dash + 1);
        if (secondEnd > end) secondEnd = end;
        second = text.to_ulong(dash + 1, secondEnd - dash - 1);
      }
      const uint64_t low = first < second ? first : second;
      const uint64_t high = first < second ? second : first;
      // The n < BITS bound also keeps n from wrapping when high is the largest 64-bit value.
      // "1000-5000" sets only 1000 to 1023.
      for (uint64_t n = low; n <= high && n < CCpuMask::BITS; ++n) {
        mask.Set(static_cast<unsigned>(n));
        any = true;
      }
    }
    // Steps past the comma; once end is size, the loop ends.
    start = end + 1;
  }
  // An empty text, or a list whose every number is 1024 or more, leaves all 1024 bits set.
  if (!any) mask.SetAll();
  return any;
}

}  // namespace Kelu
