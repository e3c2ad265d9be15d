// TRE's POSIX matcher behind a narrow interface, for differential tests
// (its header cannot share a file with the C library's <regex.h>). Without
// TRE installed, nothing compiles and TreInstalled() is false.
#ifndef KELU_TESTS_REGEX_TRE_PEER_H_
#define KELU_TESTS_REGEX_TRE_PEER_H_

#include <string>

#include "regex/regex.h"

namespace Kelu {
namespace rx_test {

bool TreInstalled();

class TreMatcher {
 public:
  TreMatcher(const std::string& pattern, bool extended, bool icase);
  ~TreMatcher();
  TreMatcher(const TreMatcher&) = delete;
  TreMatcher& operator=(const TreMatcher&) = delete;
  bool ok() const { return re_ != nullptr; }
  // 0 and the whole match's span, or RX_NOMATCH.
  int Match(const std::string& subject, rx_match* m) const;

 private:
  void* re_ = nullptr;
};

}  // namespace rx_test
}  // namespace Kelu

#endif  // KELU_TESTS_REGEX_TRE_PEER_H_
