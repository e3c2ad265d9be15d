/*
 * Wraps TRE's length-aware compile and match when KELU_HAVE_TRE is defined; otherwise the stubs
 * compile nothing, and Find never matches. The constructor allocates a regex_t on the heap,
 * compiles into it and keeps it in re_ only when compiling succeeds. The destructor both regfrees
 * and frees it. Find runs tre_regnexec and copies up to four start/end pairs into the caller's
 * array.
 */
#include "tre_peer.h"

#include <stdlib.h>

#ifdef KELU_HAVE_TRE
#include <tre/tre.h>
#endif

namespace kelu_peer {

#ifdef KELU_HAVE_TRE

bool TreAvailable() { return true; }

TrePattern::TrePattern(const std::string& pattern, bool extended, bool icase, bool newline) {
  regex_t* re = static_cast<regex_t*>(malloc(sizeof(regex_t)));
  if (re == nullptr) return;
  const int flags =
      (extended ? REG_EXTENDED : 0) | (icase ? REG_ICASE : 0) | (newline ? REG_NEWLINE : 0);
  if (tre_regncomp(re, pattern.data(), pattern.size(), flags) != 0) {
    free(re);
    return;
  }
  // re_ is set only here, so any failed allocation or compile leaves it null, and ok() and Find
  // report that.
  re_ = re;
}

TrePattern::~TrePattern() {
  if (re_ == nullptr) return;
  tre_regfree(static_cast<regex_t*>(re_));
  free(re_);
}

bool TrePattern::Find(const char* s, size_t n, bool notbol, size_t slots, long* spans) const {
  if (re_ == nullptr) return false;
  regmatch_t pm[4];
  // Capped at four because pm has four entries; the caller's spans array must hold 2 * k longs.
  const size_t k = slots < 4 ? slots : 4;
  if (tre_regnexec(static_cast<const regex_t*>(re_), s, n, k, pm, notbol ? REG_NOTBOL : 0) != 0) {
    return false;
  }
  for (size_t i = 0; i < k; ++i) {
    spans[2 * i] = pm[i].rm_so;
    spans[2 * i + 1] = pm[i].rm_eo;
  }
  return true;
}

#else

bool TreAvailable() { return false; }
TrePattern::TrePattern(const std::string&, bool, bool, bool) {}
TrePattern::~TrePattern() {}
bool TrePattern::Find(const char*, size_t, bool, size_t, long*) const { return false; }

#endif

}  // namespace kelu_peer
