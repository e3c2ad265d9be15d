// TRE's POSIX matcher behind a narrow interface for the repeated-match
// benchmark (its header cannot share a file with the C library's
// <regex.h>). Without TRE installed, TreAvailable() is false.
#ifndef KELU_BENCH_REGEX_TRE_PEER_H_
#define KELU_BENCH_REGEX_TRE_PEER_H_

#include <stddef.h>

namespace kelu_bench {

bool TreAvailable();

class TrePattern {
 public:
  // Extended syntax; newline makes ^ and $ match at line ends too.
  TrePattern(const char* pattern, bool icase, bool newline);
  ~TrePattern();
  TrePattern(const TrePattern&) = delete;
  TrePattern& operator=(const TrePattern&) = delete;
  bool ok() const { return re_ != nullptr; }
  // The first match in s[0, n) as offsets, with up to slots spans
  // (start/end pairs) written; notbol: s is not at a line's start.
  bool Find(const char* s, size_t n, bool notbol, size_t slots, long* spans) const;

 private:
  void* re_ = nullptr;
};

}  // namespace kelu_bench

#endif  // KELU_BENCH_REGEX_TRE_PEER_H_
