// The field and enclosed-text setters of the string classes: each locates the
// stretch that the reader of the same selector returns (string/internal/
// field_core.h) and puts a value in its place. Written over a matching policy
// M and the string class D, so the exact and case-insensitive members of the
// text classes and the byte forms share them. Private to the string component.
#ifndef KELU_STRING_INTERNAL_SET_CORE_H_
#define KELU_STRING_INTERNAL_SET_CORE_H_

#include <cstddef>

#include "string/internal/field_core.h"
#include "string/internal/text_result.h"

namespace Kelu {
namespace internal {

// Field n. A negative n is the whole text, spliced (the start of the text with
// an empty separator, where the reader finds nothing).
template <class M, class T>
located field_to_set(text_run<T> text, text_run<T> sep, size_t n) {
  if (is_negative_index(n) && sep.size == 0) return located::range(0, 0);
  return field_n<M>(text, sep, n);
}

// Field n counted from the end; an empty last field is the end of the text.
template <class M, class T>
located field_from_end_to_set(text_run<T> text, text_run<T> sep, size_t n) {
  return field_from_end<M>(text, sep, n, empty_last::kAtEnd);
}

// Fields from n on; n = 0 and a negative n are the whole text.
template <class M, class T>
located fields_from_to_set(text_run<T> text, text_run<T> sep, size_t n) {
  if (is_negative_index(n)) return located::whole();
  return fields_from<M>(text, sep, n);
}

// The last n + 1 fields; an empty last field is the end of the text.
template <class M, class T>
located fields_from_end_to_set(text_run<T> text, text_run<T> sep, size_t n) {
  return fields_from_end<M>(text, sep, n, empty_last::kAtEnd);
}

// The text of pair n; empty markers locate nothing, a negative n the start.
template <class M, class T>
located enclosed_to_set(text_run<T> text, text_run<T> open, text_run<T> close, size_t n) {
  if (open.size == 0 || close.size == 0) return located::none();
  return pair_n<M>(text, open, close, n);
}

// Puts value where r says: the whole string takes value by assignment (and
// so shares it), a stretch is spliced, nothing changes nothing. value may be s
// itself: its content before the change is what goes in.
template <class D>
D& put_located(D& s, const located& r, const D& value) {
  if (r.kind == located::kWhole) {
    s = value;
  } else if (r.kind == located::kRange) {
    s.replace(r.pos, r.len, value);
  }
  return s;
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_SET_CORE_H_
