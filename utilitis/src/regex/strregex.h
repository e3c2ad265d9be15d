// The compiled pattern of the string classes' regular-expression operations
// (declared with the string classes in string/stringex.h, defined in
// regex/strregex.cpp): a program of the engine (regex/regex.h) and the
// compile flags it was made with. Callers hold it as
// CSharedHandle<CompiledRegex>, made by stringEx::regex_compile or
// wstringEx::regex_compile; the last handle released frees the program.
//
// Thread-safety: a compiled pattern is only read once made, so any number of
// threads may match with it at once; copies of its handle may be made and
// dropped on any thread.
//
//   stringEx pattern("\\d+");
//   CSharedHandle<CompiledRegex> re =
//       stringEx::regex_compile(pattern, false, false, RX_EXTENDED, true);
//   if (stringEx("abc 42").regex_match(re, 0, false)) { ... }
#ifndef KELU_REGEX_STRREGEX_H_
#define KELU_REGEX_STRREGEX_H_

#include <stdint.h>

#include "regex/regex.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

struct CompiledRegex {
  CompiledRegex() KL_NOTHROW : handle(), flags(0) {}
  // Releases the program, if the handle holds one.
  ~CompiledRegex() { rx_free(&handle); }

  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  rx_handle handle;
  // The flags given to rx_compile (before directors and embedded options).
  int32_t flags;
};

}  // namespace Kelu

#endif  // KELU_REGEX_STRREGEX_H_
