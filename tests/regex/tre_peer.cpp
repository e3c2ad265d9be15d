#include "tre_peer.h"

#include <stdlib.h>

#ifdef KELU_HAVE_TRE
#include <tre/tre.h>
#endif

namespace Kelu {
namespace rx_test {

#ifdef KELU_HAVE_TRE

bool TreInstalled() { return true; }

TreMatcher::TreMatcher(const std::string& pattern, bool extended, bool icase) {
  regex_t* re = static_cast<regex_t*>(malloc(sizeof(regex_t)));
  if (re == nullptr) return;
  const int flags = (extended ? REG_EXTENDED : 0) | (icase ? REG_ICASE : 0);
  if (tre_regncomp(re, pattern.data(), pattern.size(), flags) != 0) {
    free(re);
    return;
  }
  re_ = re;
}

TreMatcher::~TreMatcher() {
  if (re_ == nullptr) return;
  tre_regfree(static_cast<regex_t*>(re_));
  free(re_);
}

int TreMatcher::Match(const std::string& subject, rx_match* m) const {
  regmatch_t pm;
  if (tre_regnexec(static_cast<const regex_t*>(re_), subject.data(), subject.size(), 1, &pm, 0) != 0) {
    return RX_NOMATCH;
  }
  m->start = pm.rm_so;
  m->end = pm.rm_eo;
  return 0;
}

#else

bool TreInstalled() { return false; }
TreMatcher::TreMatcher(const std::string&, bool, bool) {}
TreMatcher::~TreMatcher() {}
int TreMatcher::Match(const std::string&, rx_match*) const { return RX_NOMATCH; }

#endif

}  // namespace rx_test
}  // namespace Kelu
