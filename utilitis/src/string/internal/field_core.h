// Fields and enclosed texts over raw element arrays, written once over a
// matching policy M (exact_match or folded_match of string/internal/text_match.h)
// so that the exact and case-insensitive members of the text classes and the
// byte forms share one scan.
//
// Fields: the text is divided by a separator; the forward scan finds the
// occurrences O0, O1, ... each searched from the end of the one before, the
// backward scan Q0, Q1, ... from the end, each ending before the one found
// before starts. Enclosed texts: the stretches between an open and a close
// marker; the next open marker is sought from the start of the text just found.
//
// Indexes are size_t tested as signed 64-bit values: 2^63 and above (npos
// included) count as negative. Nothing here allocates, except the appends to a
// RangeList. Private to the string component.
#ifndef KELU_STRING_INTERNAL_FIELD_CORE_H_
#define KELU_STRING_INTERNAL_FIELD_CORE_H_

#include <cstddef>
#include <cstdint>

#include "string/internal/elements.h"
#include "string/internal/search.h"
#include "string/internal/text_result.h"
#include "string/rangelist.h"

namespace Kelu {
namespace internal {

// A run of elements: a text, a separator or a marker.
template <class T>
struct text_run {
  const T* data;
  size_t size;
};

// The content of a string class object as a run.
template <class S>
text_run<typename S::value_type> run_of(const S& s) {
  return text_run<typename S::value_type>{s.data(), s.size()};
}

inline bool is_negative_index(size_t n) { return static_cast<int64_t>(n) < 0; }

template <class M, class T>
size_t find_in(text_run<T> text, text_run<T> p, size_t pos) {
  return M::find(text.data, text.size, p.data, p.size, pos);
}

template <class M, class T>
size_t find_ending_in(text_run<T> text, text_run<T> p, size_t last) {
  return M::find_ending(text.data, text.size, p.data, p.size, last);
}

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

// Fills out with every field; true when there is more than one. An empty
// separator counts as absent.
template <class M, class T>
bool split_fields(text_run<T> text, text_run<T> sep, RangeList& out) {
  out.clear();
  size_t start = 0;
  if (sep.size != 0) {
    for (;;) {
      const size_t f = find_in<M>(text, sep, start);
      if (f == kNpos) break;
      out.emplace_back(start, f - start);
      start = f + sep.size;
      if (start >= text.size) break;
    }
  }
  out.emplace_back(start, text.size - start);
  return out.size() > 1;
}

// Number of fields, at least 1; an empty separator counts as absent.
template <class M, class T>
size_t count_fields(text_run<T> text, text_run<T> sep) {
  if (sep.size == 0) return 1;
  size_t count = 1;
  for (size_t f = find_in<M>(text, sep, 0); f != kNpos; f = find_in<M>(text, sep, f + sep.size)) {
    ++count;
  }
  return count;
}

// Field n (n not negative) of the forward scan: true with [*begin, *end) when
// the text has at least n + 1 fields. An empty separator is found at 0 again
// and again, so every field is [0, 0) once it is found at all.
template <class M, class T>
bool forward_field(text_run<T> text, text_run<T> sep, size_t n, size_t* begin, size_t* end) {
  if (sep.size == 0) {
    if (n != 0 && find_in<M>(text, sep, 0) == kNpos) return false;
    *begin = *end = 0;
    return true;
  }
  size_t start = 0;
  for (size_t k = 0;; ++k) {
    const size_t f = find_in<M>(text, sep, start);
    if (f == kNpos) {
      // The last field: it is field n only after exactly n separators.
      if (k != n) return false;
      *begin = start;
      *end = text.size;
      return true;
    }
    if (k == n) {
      *begin = start;
      *end = f;
      return true;
    }
    start = f + sep.size;
  }
}

// Where the backward scan stopped.
struct backward_hit {
  bool found;    // occurrence Qn exists
  size_t start;  // found: the start of Qn; otherwise the start of the last
                 // occurrence found (the first separator of the text), or
                 // the text's size when there was none
  size_t next;   // found: the start of Q(n-1), or the text's size for n = 0
  size_t count;  // not found: the number of occurrences in the text
};

// Occurrence Qn (n not negative) of the backward scan.
template <class M, class T>
backward_hit backward_occurrence(text_run<T> text, text_run<T> sep, size_t n) {
  size_t prev = text.size;
  size_t last = text.size - 1;  // text.size 0: find_ending finds nothing
  for (size_t k = 0;; ++k) {
    const size_t j = find_ending_in<M>(text, sep, last);
    if (j == kNpos) return backward_hit{false, prev, 0, k};
    if (k == n) return backward_hit{true, j, prev, 0};
    if (j == 0) return backward_hit{false, 0, 0, k + 1};
    prev = j;
    last = j - 1;
  }
}

// The fields from field n to the end.
template <class M, class T>
located fields_from(text_run<T> text, text_run<T> sep, size_t n) {
  if (n == 0) return located::whole();
  if (is_negative_index(n)) return located::range(0, text.size);
  size_t begin, end;
  if (!forward_field<M>(text, sep, n, &begin, &end)) return located::none();
  return located::range(begin, text.size - begin);
}

// Field n.
template <class M, class T>
located field_n(text_run<T> text, text_run<T> sep, size_t n) {
  if (is_negative_index(n)) {
    return sep.size == 0 ? located::none() : located::range(0, text.size);
  }
  size_t begin, end;
  if (!forward_field<M>(text, sep, n, &begin, &end)) return located::none();
  // Only a text without a separator has a field that is all of it.
  if (begin == 0 && end == text.size) return located::whole();
  return located::range(begin, end - begin);
}

// What the locators from the end give for the empty last field (Q0 ends the
// text): nothing (the readers) or the stretch [size, size) (the setters, which
// append there).
enum class empty_last { kNone, kAtEnd };

// Field n counted from the end (0 = the last field) or, with to_end, the last
// n + 1 fields.
template <class M, class T>
located fields_back(text_run<T> text, text_run<T> sep, size_t n, bool to_end, empty_last last) {
  if (is_negative_index(n)) return located::none();
  const backward_hit hit = backward_occurrence<M>(text, sep, n);
  if (hit.found) {
    const size_t begin = hit.start + sep.size;
    if (begin >= text.size) {  // Q0 ends the text
      return last == empty_last::kNone ? located::none() : located::range(text.size, 0);
    }
    return located::range(begin, (to_end ? text.size : hit.next) - begin);
  }
  if (hit.count != n) return located::none();
  // Exactly n + 1 fields: field n from the end is the first field of the text.
  if (to_end || n == 0) return located::whole();
  return located::range(0, hit.start);
}

template <class M, class T>
located field_from_end(text_run<T> text, text_run<T> sep, size_t n,
                       empty_last last = empty_last::kNone) {
  return fields_back<M>(text, sep, n, false, last);
}

template <class M, class T>
located fields_from_end(text_run<T> text, text_run<T> sep, size_t n,
                        empty_last last = empty_last::kNone) {
  return fields_back<M>(text, sep, n, true, last);
}

// Position and length of field n; a negative n gives the whole text (length 0
// with an empty separator).
template <class M, class T>
bool find_field(text_run<T> text, text_run<T> sep, size_t n, size_t* pos, size_t* len) {
  *pos = *len = kNpos;
  if (is_negative_index(n)) {
    *pos = 0;
    *len = sep.size == 0 ? 0 : text.size;
    return true;
  }
  size_t begin, end;
  if (!forward_field<M>(text, sep, n, &begin, &end)) return false;
  *pos = begin;
  *len = end - begin;
  return true;
}

// The index of the field holding element pos and pos's offset in it; false
// when pos is past the end or inside a separator.
template <class M, class T>
bool field_index_at(text_run<T> text, text_run<T> sep, size_t pos, size_t* index, size_t* offset) {
  *index = *offset = kNpos;
  if (pos >= text.size) return false;
  if (sep.size == 0) {
    *index = 0;
    *offset = pos;
    return true;
  }
  size_t start = 0;
  for (size_t k = 0;; ++k) {
    const size_t f = find_in<M>(text, sep, start);
    if (f == kNpos || f > pos) {
      *index = k;
      *offset = pos - start;
      return true;
    }
    if (pos < f + sep.size) return false;
    start = f + sep.size;
  }
}

// ---------------------------------------------------------------------------
// Enclosed texts
// ---------------------------------------------------------------------------

// Calls on_pair(pos, len) for each pair in text order while it returns true.
// Empty markers yield no pair.
template <class M, class T, class OnPair>
void forward_pairs(text_run<T> text, text_run<T> open, text_run<T> close, OnPair on_pair) {
  if (open.size == 0 || close.size == 0) return;
  size_t t = 0;
  for (;;) {
    const size_t o = find_in<M>(text, open, t);
    if (o == kNpos) return;
    t = o + open.size;
    const size_t c = find_in<M>(text, close, t);
    if (c == kNpos) return;
    if (!on_pair(t, c - t)) return;
  }
}

template <class M, class T>
bool list_pairs(text_run<T> text, text_run<T> open, text_run<T> close, RangeList& out) {
  out.clear();
  forward_pairs<M>(text, open, close, [&out](size_t pos, size_t len) {
    out.emplace_back(pos, len);
    return true;
  });
  return !out.empty();
}

template <class M, class T>
size_t count_pairs(text_run<T> text, text_run<T> open, text_run<T> close) {
  size_t count = 0;
  forward_pairs<M>(text, open, close, [&count](size_t, size_t) {
    ++count;
    return true;
  });
  return count;
}

// Pair n counted from the start; a negative n gives the empty pair (0, 0).
template <class M, class T>
located pair_n(text_run<T> text, text_run<T> open, text_run<T> close, size_t n) {
  if (is_negative_index(n)) return located::range(0, 0);
  located found = located::none();
  size_t k = 0;
  forward_pairs<M>(text, open, close, [&](size_t pos, size_t len) {
    if (k++ != n) return true;
    found = located::range(pos, len);
    return false;
  });
  return found;
}

// Position and length of pair n's text (both npos when there is none).
template <class M, class T>
bool find_pair(text_run<T> text, text_run<T> open, text_run<T> close, size_t n, size_t* pos,
               size_t* len) {
  const located r = pair_n<M>(text, open, close, n);
  const bool found = r.kind != located::kNone;
  *pos = found ? r.pos : kNpos;
  *len = found ? r.len : kNpos;
  return found;
}

// Pair n counted from the end (0 = the last); pairs found this way do not
// overlap. The exact search lets the next close marker start right before the
// open marker found last (it may overlap it); the folded search makes it end
// there.
template <class M, class T>
located pair_from_end(text_run<T> text, text_run<T> open, text_run<T> close, size_t n) {
  if (is_negative_index(n) || open.size == 0 || close.size == 0) return located::none();
  size_t last = text.size - 1;  // the first close marker may end anywhere
  for (size_t k = 0;; ++k) {
    const size_t e = find_ending_in<M>(text, close, last);
    if (e == kNpos || e < open.size) return located::none();
    const size_t o = find_ending_in<M>(text, open, e - 1);
    if (o == kNpos) return located::none();
    const size_t t = o + open.size;
    if (k == n) return located::range(t, e - t);
    if (o == 0) return located::none();
    last = M::kFolded ? o - 1 : o + close.size - 2;
  }
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_FIELD_CORE_H_
