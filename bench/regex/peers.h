// What the regular-expression benchmarks share: a handle of the library
// that frees itself, the short file names they match, and RE2 (leftmost
// longest) and PCRE2 set up the same way in every benchmark, each when
// installed.
#ifndef KELU_BENCH_REGEX_PEERS_H_
#define KELU_BENCH_REGEX_PEERS_H_

#include <stddef.h>

#include <random>
#include <string>
#include <vector>

#include "regex/regex.h"

#if defined(KELU_HAVE_RE2) && __has_include(<re2/re2.h>)
#define KELU_BENCH_HAVE_RE2 1
#include <re2/re2.h>
#endif
#if defined(KELU_HAVE_PCRE2) && __has_include(<pcre2.h>)
#define KELU_BENCH_HAVE_PCRE2 1
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace kelu_bench {

struct Handle {
  Kelu::rx_handle h;
  Handle() { h.magic = 0; }
  ~Handle() { Kelu::rx_free(&h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// 100,000 file names such as "report_2024.pdf", "IMG_0042.JPG", "notes-7.md":
// a stem, a separator, a number below 10,000 and one of exts, drawn from seed.
inline std::vector<std::string> FileNames(unsigned seed, const std::vector<const char*>& exts) {
  static const char* const kStems[] = {"report", "IMG",   "notes", "data",  "backup",
                                       "draft",  "photo", "log",   "index", "readme"};
  std::mt19937 rng(seed);
  std::vector<std::string> names;
  names.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    std::string n = kStems[rng() % 10];
    n += "_-."[rng() % 3];
    n += std::to_string(rng() % 10000);
    n += '.';
    n += exts[rng() % exts.size()];
    names.push_back(n);
  }
  return names;
}

#ifdef KELU_BENCH_HAVE_RE2
inline RE2::Options LongestOptions(bool icase) {
  RE2::Options o;
  o.set_longest_match(true);
  o.set_case_sensitive(!icase);
  o.set_log_errors(false);
  return o;
}
#endif

#ifdef KELU_BENCH_HAVE_PCRE2
// A compiled pattern and its match data; jit compiles it for the JIT.
struct Pcre {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  Pcre(const char* pattern, bool icase, bool multiline, bool jit) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                         (icase ? PCRE2_CASELESS : 0) | (multiline ? PCRE2_MULTILINE : 0), &error,
                         &offset, nullptr);
    if (code != nullptr && jit && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
      pcre2_code_free(code);
      code = nullptr;
    }
    if (code != nullptr) data = pcre2_match_data_create_from_pattern(code, nullptr);
  }
  ~Pcre() {
    pcre2_match_data_free(data);
    pcre2_code_free(code);
  }
  Pcre(const Pcre&) = delete;
  Pcre& operator=(const Pcre&) = delete;
  // A match in s[0, n) from offset from; its spans are in data.
  bool Match(const char* s, size_t n, size_t from, bool jit) const {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s), n, from, jit ? 0 : PCRE2_NO_JIT, data,
                       nullptr) >= 0;
  }
  bool Match(const std::string& s, bool jit) const { return Match(s.data(), s.size(), 0, jit); }
};
#endif

}  // namespace kelu_bench

#endif  // KELU_BENCH_REGEX_PEERS_H_
