// TRE's POSIX matcher behind a narrow interface, for the engine's
// differential tests and its benchmark (TRE's header cannot share a file
// with the C library's <regex.h>). Without TRE installed, no pattern
// compiles and TreAvailable() is false.
#ifndef KELU_TESTS_REGEX_TRE_PEER_H_
#define KELU_TESTS_REGEX_TRE_PEER_H_

#include <stddef.h>

#include <string>

namespace kelu_peer {

bool TreAvailable();

class TrePattern {
 public:
  // extended: the extended syntax, else the basic one; newline: ^ and $
  // match at line ends too.
  TrePattern(const std::string& pattern, bool extended, bool icase, bool newline);
  ~TrePattern();
  TrePattern(const TrePattern&) = delete;
  TrePattern& operator=(const TrePattern&) = delete;
  bool ok() const { return re_ != nullptr; }
  // The first match in s[0, n) as offsets, with up to slots spans
  // (start/end pairs, at most 4) written; notbol: s is not at a line's start.
  bool Find(const char* s, size_t n, bool notbol, size_t slots, long* spans) const;

 private:
  void* re_ = nullptr;
};

}  // namespace kelu_peer

#endif  // KELU_TESTS_REGEX_TRE_PEER_H_
