#include "string/unicode.h"

#include <algorithm>
#include <iterator>

namespace Kelu {
namespace internal {

#include "string/internal/unicode_data.inc"

}  // namespace internal

int UnicodeCaseClass(wchar_t ch, wchar_t members[kUnicodeCaseClassMax]) KL_NOTHROW {
  using Row = int32_t[kUnicodeCaseClassMax];
  const wchar_t fold = UnicodeFoldCase(ch);
  // wchar_t is signed on some hosts and unsigned on others.
  const int64_t key = static_cast<int64_t>(fold);
  const Row* end = std::end(internal::kUnicodeCaseRows);
  const Row* row = std::lower_bound(std::begin(internal::kUnicodeCaseRows), end, key,
                                    [](const Row& r, int64_t k) { return r[0] < k; });
  int n = 0;
  members[n++] = fold;
  if (row != end && (*row)[0] == key) {
    // A class with a row of its own.
    for (; n < kUnicodeCaseClassMax && (*row)[n] != 0; ++n) members[n] = (*row)[n];
    return n;
  }
  // Any other class is the folding and its upper and title forms.
  const wchar_t upper = UnicodeToUpper(fold);
  const wchar_t title = UnicodeToTitle(fold);
  if (upper != fold) members[n++] = upper;
  if (title != fold && title != upper) members[n++] = title;
  return n;
}

}  // namespace Kelu
