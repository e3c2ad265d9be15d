// Result forms of the members that return a stretch of a string (fields,
// enclosed texts, trimming): a locator says what it found, and one helper per
// form builds the answer: a read-only view into the string, an owned string, or
// an assignment into the caller's string. Written over the string class D, so
// the text classes and the byte class share it. Private to the string component.
#ifndef KELU_STRING_INTERNAL_TEXT_RESULT_H_
#define KELU_STRING_INTERNAL_TEXT_RESULT_H_

#include <cstddef>

namespace Kelu {
namespace internal {

// What a locator found in a string.
struct located {
  enum Kind {
    kNone,   // nothing: the empty result
    kWhole,  // the whole string, shared in every form
    kRange,  // [pos, pos + len): a view in the view form
  };
  Kind kind;
  size_t pos;
  size_t len;

  static located none() { return located{kNone, 0, 0}; }
  static located whole() { return located{kWhole, 0, 0}; }
  static located range(size_t pos, size_t len) { return located{kRange, pos, len}; }
};

// A view of the stretch (no copy, no count), a shared copy of the whole string,
// or the empty string.
template <class D>
D result_view(const D& s, const located& r) {
  switch (r.kind) {
    case located::kWhole:
      return s;
    case located::kRange:
      return D(D::ATTACH, s, r.pos, r.len);
    default:
      return D::EMPTY;
  }
}

// An owned string: the whole string is shared, any other stretch copied; an
// empty stretch gives the empty string without allocating.
template <class D>
D result_owned(const D& s, const located& r) {
  switch (r.kind) {
    case located::kWhole:
      return s;
    case located::kRange:
      return r.len == 0 ? D::EMPTY : D(s, r.pos, r.len);
    default:
      return D::EMPTY;
  }
}

// out takes what result_owned would return; out may be s itself.
template <class D>
void result_assign(const D& s, D& out, const located& r) {
  if (r.kind == located::kWhole) {
    out = s;
  } else if (r.kind == located::kRange && r.len != 0) {
    out.assign(s, r.pos, r.len);
  } else {
    out.clear();
  }
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_TEXT_RESULT_H_
