// Replacement over the string classes, written once over the string class D and
// a pattern: a substring, any single element of a set, or a maximal run of set
// elements, each matched by a policy of string/internal/text_match.h (exact or
// folded). The text classes and the byte class share it. Private to the string
// component.
#ifndef KELU_STRING_INTERNAL_REPLACE_CORE_H_
#define KELU_STRING_INTERNAL_REPLACE_CORE_H_

#include <cstddef>
#include <cstdint>

#include "string/internal/search.h"
#include "string/internal/text_rewrite.h"

namespace Kelu {
namespace internal {

// A substring pattern: Next finds the first match at or after from.
template <class M, class T>
class substring_pattern {
 public:
  substring_pattern(const T* p, size_t n) : p_(p), n_(n) {}
  bool next(const T* data, size_t size, size_t from, size_t* m, size_t* len) const {
    *m = M::find(data, size, p_, n_, from);
    *len = n_;
    return *m != kNpos;
  }
  bool empty() const { return n_ == 0; }
  // Elements a match removes, for the growth estimate of the append form.
  size_t match_length() const { return n_; }

 private:
  const T* p_;
  size_t n_;
};

// Any single element of a set.
template <class Set, class T>
class any_of_pattern {
 public:
  any_of_pattern(const T* set, size_t n) : set_(set, n), n_(n) {}
  bool next(const T* data, size_t size, size_t from, size_t* m, size_t* len) const {
    for (size_t i = from; i < size; ++i) {
      if (set_.contains(data[i])) {
        *m = i;
        *len = 1;
        return true;
      }
    }
    return false;
  }
  bool empty() const { return n_ == 0; }
  size_t match_length() const { return 1; }

 private:
  Set set_;
  size_t n_;
};

// A maximal run of set elements, never reaching back before from.
template <class Set, class T>
class runs_of_pattern {
 public:
  runs_of_pattern(const T* set, size_t n) : set_(set, n), n_(n) {}
  bool next(const T* data, size_t size, size_t from, size_t* m, size_t* len) const {
    size_t i = from;
    while (i < size && !set_.contains(data[i])) ++i;
    if (i == size) return false;
    size_t j = i + 1;
    while (j < size && set_.contains(data[j])) ++j;
    *m = i;
    *len = j - i;
    return true;
  }
  bool empty() const { return n_ == 0; }
  // Runs have no fixed length: the append form reserves no headroom for them.
  size_t match_length() const { return kNpos; }

 private:
  Set set_;
  size_t n_;
};

// Room for 16 replacements that lengthen the text, none for the run kinds.
template <class Pattern, class D>
size_t replace_headroom(const Pattern& pattern, const D& with) {
  const size_t cut = pattern.match_length();
  return (cut != kNpos && with.size() > cut) ? 16 * (with.size() - cut) : 0;
}

// Every match of pattern at or after from in s becomes with, as edits of r;
// returns their number. Each search resumes behind the last match, which in
// the rewritten text is right behind the text inserted for it.
template <class D, class Pattern>
int64_t replace_every(const D& s, text_rewrite<D>& r, const Pattern& pattern, const D& with,
                      size_t from) {
  const auto* const data = s.data();
  const size_t size = s.size();
  int64_t count = 0;
  size_t m, len;
  while (from < size && pattern.next(data, size, from, &m, &len)) {
    from = m + len;
    r.edit(m, from, with);
    ++count;
  }
  return count;
}

// Replaces the first match at or after pos (every match when all) in s by with;
// returns the number of replacements (0 for an empty pattern). The search
// resumes behind each inserted text, as if each were spliced in before the
// next search. with may be s itself: the search would resume behind the whole
// old text inserted, past the new end, so one match is replaced.
// Every match is replaced in one rewrite that s takes at the end: s is left as
// it was when that throws. Requires: the pattern does not point into s's
// storage.
template <class D, class Pattern>
int64_t replace_in_place(D& s, const Pattern& pattern, const D& with, size_t pos, bool all) {
  if (pattern.empty() || pos >= s.size()) return 0;
  if (!all || &with == &s) {
    size_t m, len;
    if (!pattern.next(s.data(), s.size(), pos, &m, &len)) return 0;
    s.replace(m, len, with.data(), with.size());
    return 1;
  }
  int64_t count = 0;
  rewrite_in_place(s, replace_headroom(pattern, with), [&](text_rewrite<D>& r) {
    count = replace_every(s, r, pattern, with, pos);
  });
  return count;
}

// Appends s to out with every match at or after pos replaced by with; returns
// the number of replacements. Nothing at all is appended when pos >= s.size()
// or the pattern is empty.
// out is reserved once, with headroom for 16 replacements that lengthen the
// text. Requires: out is not s.
template <class D, class Pattern>
int64_t replace_append(const D& s, D& out, const Pattern& pattern, const D& with, size_t pos) {
  if (pos >= s.size() || pattern.empty()) return 0;
  text_rewrite<D> r(s.data(), s.size(), out, replace_headroom(pattern, with), false);
  const int64_t count = replace_every(s, r, pattern, with, pos);
  r.finish();
  return count;
}

// The pattern kinds over a string class D and a matching policy M.
template <class M, class D>
using substring_of = substring_pattern<M, typename D::value_type>;
template <class M, class D>
using any_of = any_of_pattern<typename M::set_type, typename D::value_type>;
template <class M, class D>
using runs_of = runs_of_pattern<typename M::set_type, typename D::value_type>;

// replace_in_place with a pattern of the given kind made from pattern_text,
// which is held by a copy, since it may be the string being changed.
template <template <class, class> class Kind, class M, class D>
int64_t replace_kind_in_place(D& s, const D& pattern_text, const D& with, size_t pos, bool all) {
  const D held(pattern_text);
  return replace_in_place(s, Kind<M, D>(held.data(), held.size()), with, pos, all);
}

// replace_append with a pattern of the given kind made from pattern_text.
template <template <class, class> class Kind, class M, class D>
int64_t replace_kind_append(const D& s, D& out, const D& pattern_text, const D& with, size_t pos) {
  return replace_append(s, out, Kind<M, D>(pattern_text.data(), pattern_text.size()), with, pos);
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_REPLACE_CORE_H_
