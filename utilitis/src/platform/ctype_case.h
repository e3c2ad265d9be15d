// The C library's lower-case mapping of the calling thread's current locale as
// a table, for loops that fold many bytes: one load per byte instead of a
// tolower call. Thread-safety: the table belongs to the calling thread's
// locale; take it afresh for each operation (a locale change replaces it).
#ifndef KELU_PLATFORM_CTYPE_CASE_H_
#define KELU_PLATFORM_CTYPE_CASE_H_

#include <ctype.h>
#include <limits.h>  // Defines the C library's identification macros.
#include <stdint.h>

namespace Kelu {

// Maps every byte, taken as unsigned (0 to 255), as tolower does.
class CLowerCaseTable {
 public:
#ifdef __GLIBC__
  // The GNU C library keeps the mapping as a table of 384 entries from -128.
  CLowerCaseTable() : table_(*__ctype_tolower_loc()) {}
  int operator()(unsigned char byte) const { return table_[byte]; }

 private:
  const int32_t* table_;
#else
  CLowerCaseTable() {
    for (int c = 0; c < 256; ++c) table_[c] = tolower(c);
  }
  int operator()(unsigned char byte) const { return table_[byte]; }

 private:
  int table_[256];
#endif
};

}  // namespace Kelu

#endif  // KELU_PLATFORM_CTYPE_CASE_H_
