// The regular-expression matcher, narrow and wide. Input: two flag bytes
// (compile flags), one exec-flag byte, the pattern up to a NUL byte, then
// the subject. For every pattern that compiles:
// - rx_exec ends in 0, RX_NOMATCH or RX_ESPACE (never RX_INTERNAL, which
//   would mean the search and root automata or the dissection disagree),
//   RX_ESPACE only for a pattern with back references (no work budget
//   stops any other);
// - a match lies in the subject, and every group that took part lies in it;
// - the small DFA cache, whose automata are emptied every few sets, gives
//   the same code and spans;
// - asking for one slot or none gives the same answer and the same span;
// - a second call gives the same result (nothing survives between calls);
// - a search from a start inside the subject (the exec byte's high bits)
//   finds a match that begins there or later, the whole subject's own where
//   that begins there or later, and none where the whole subject has none;
// - for ASCII patterns without numeric escapes and ASCII subjects, the wide
//   instance gives the same code and spans.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "regex/internal/rx_trail.h"
#include "regex/regex.h"

namespace {

using kelu_fuzz::Exact;
using kelu_fuzz::Input;

const size_t kSlots = 10;

struct Outcome {
  int code;
  Kelu::rx_match m[kSlots];

  bool operator==(const Outcome& o) const {
    if (code != o.code) return false;
    for (size_t i = 0; code == 0 && i < kSlots; ++i) {
      if (m[i].start != o.m[i].start || m[i].end != o.m[i].end) return false;
    }
    return true;
  }
};

// rx_exec, or with start, the search from there over the whole subject.
template <class T>
Outcome Exec(const Kelu::rx_handle& h, const Exact<T>& subject, int eflags, size_t slots,
             size_t start = 0) {
  static const T kEmpty[1] = {0};
  const T* data = subject.size() != 0 ? subject.data() : kEmpty;
  Outcome out;
  for (Kelu::rx_match& x : out.m) x.start = x.end = -7;
  Kelu::rx_match* m = slots ? out.m : nullptr;
  out.code = start == 0 ? Kelu::rx_exec(&h, data, subject.size(), nullptr, slots, m, eflags)
                        : Kelu::rx_exec_along(&h, data, subject.size(), start, nullptr, slots, m,
                                              eflags, nullptr);
  KELU_FUZZ_CHECK(out.code == 0 || out.code == Kelu::RX_NOMATCH || out.code == Kelu::RX_ESPACE);
  KELU_FUZZ_CHECK(out.code != Kelu::RX_ESPACE || (h.info & Kelu::RX_INFO_BACKREF));
  if (out.code != 0) {
    for (const Kelu::rx_match& x : out.m) KELU_FUZZ_CHECK(x.start == -7 && x.end == -7);
  }
  return out;
}

// Runs the checks of one instance; returns the outcome with ten slots.
template <class T>
Outcome Check(const std::basic_string<T>& pattern, int flags, const std::basic_string<T>& text,
              int eflags, size_t start, bool* compiled) {
  const Exact<T> exact(pattern);
  static const T kEmpty[1] = {0};
  Kelu::rx_handle h;
  *compiled = Kelu::rx_compile(&h, exact.size() ? exact.data() : kEmpty, exact.size(), flags) == 0;
  Outcome full;
  full.code = -1;
  if (!*compiled) return full;
  const Exact<T> subject(text);
  const int64_t n = static_cast<int64_t>(text.size());
  full = Exec(h, subject, eflags, kSlots);
  if (full.code == 0 && !(flags & Kelu::RX_NOSUB)) {
    const Kelu::rx_match& w = full.m[0];
    KELU_FUZZ_CHECK(0 <= w.start && w.start <= w.end && w.end <= n);
    for (size_t i = 1; i < kSlots; ++i) {
      const Kelu::rx_match& g = full.m[i];
      if (g.start == -1) {
        KELU_FUZZ_CHECK(g.end == -1);
        continue;
      }
      KELU_FUZZ_CHECK(i <= h.group_count);
      KELU_FUZZ_CHECK(w.start <= g.start && g.start <= g.end && g.end <= w.end);
    }
  }
  if (full.code != Kelu::RX_ESPACE) {
    const Outcome small = Exec(h, subject, eflags | Kelu::RX_SMALL_CACHE, kSlots);
    KELU_FUZZ_CHECK(small.code == Kelu::RX_ESPACE || small == full);
    const Outcome one = Exec(h, subject, eflags, 1);
    KELU_FUZZ_CHECK(one.code == Kelu::RX_ESPACE || one.code == full.code);
    if (one.code == 0 && full.code == 0 && !(flags & Kelu::RX_NOSUB)) {
      KELU_FUZZ_CHECK(one.m[0].start == full.m[0].start && one.m[0].end == full.m[0].end);
    }
    const Outcome none = Exec(h, subject, eflags, 0);
    KELU_FUZZ_CHECK(none.code == Kelu::RX_ESPACE || none.code == full.code);
    const Outcome again = Exec(h, subject, eflags, kSlots);
    KELU_FUZZ_CHECK(again == full);
    const Outcome from = Exec(h, subject, eflags, kSlots, start);
    if (from.code != Kelu::RX_ESPACE) {
      KELU_FUZZ_CHECK(full.code != Kelu::RX_NOMATCH || from.code == Kelu::RX_NOMATCH);
      if (!(flags & Kelu::RX_NOSUB) && from.code == 0) {
        KELU_FUZZ_CHECK(static_cast<int64_t>(start) <= from.m[0].start);
        KELU_FUZZ_CHECK(full.m[0].start <= from.m[0].start);
        if (full.m[0].start >= static_cast<int64_t>(start)) KELU_FUZZ_CHECK(from == full);
      }
    }
  }
  Kelu::rx_free(&h);
  return full;
}

bool Ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c > 127) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const int raw = in.Byte() | (in.Byte() << 8);
  // No debug output; details are asked for by no caller of this test.
  const int flags = raw & 0x3FFF & ~(Kelu::RX_DEBUG_DUMP | Kelu::RX_WANT_DETAILS);
  const int exec_byte = in.Byte();
  const int eflags = exec_byte & (Kelu::RX_NOTBOL | Kelu::RX_NOTEOL | Kelu::RX_STARTEND);
  std::string pattern = in.Until('\0');
  std::string subject = in.Rest();
  // Sizes that keep one input well under a second.
  if (pattern.size() > 256) pattern.resize(256);
  if (subject.size() > 2048) subject.resize(2048);
  const size_t start = std::min(static_cast<size_t>(exec_byte >> 3), subject.size());

  bool narrow_compiled = false;
  const Outcome narrow = Check(pattern, flags, subject, eflags, start, &narrow_compiled);
  bool wide_compiled = false;
  const Outcome wide = Check(kelu_fuzz::Widen(pattern), flags, kelu_fuzz::Widen(subject), eflags,
                             start, &wide_compiled);
  if (kelu_fuzz::RegexComparable(pattern) && Ascii(subject)) {
    KELU_FUZZ_CHECK(narrow_compiled == wide_compiled);
    if (narrow.code != Kelu::RX_ESPACE && wide.code != Kelu::RX_ESPACE) {
      KELU_FUZZ_CHECK(narrow == wide);
    }
  }
  return 0;
}
