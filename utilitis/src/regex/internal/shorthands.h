// The string classes' expansion of their backslash shorthands
// (REGEX_SHORTHANDS) in a pattern before the engine compiles it, written once
// for the narrow and the wide class (strregex.cpp).
//
// Outside bracket expressions a backslash and a row's code become the row's
// text. Inside one a set's text goes in without its outer brackets ("\d"
// gives "[:digit:]", "\o" "0-7") and a character's text as itself; a negated
// set ("\D", "\W", ...) has no members to give there, and the pattern is
// refused. Brackets are found as the engine reads them under the compile
// flags: ']' first (after "[" or "[^") is a member, "[:", "[=" and "[." run
// to ":]", "=]" and ".]"; a backslash escapes inside a bracket only in
// advanced syntax; '#' up to a line feed (RX_EXPANDED) and "(?#" up to ')'
// (advanced) are comments; a literal pattern has no brackets; a director and
// advanced embedded options at the start may change all that. A doubled
// backslash stays and is stepped over; so does a backslash that no code
// follows.
#ifndef KELU_REGEX_INTERNAL_SHORTHANDS_H_
#define KELU_REGEX_INTERNAL_SHORTHANDS_H_

#include <stddef.h>

#include <algorithm>
#include <utility>

#include "regex/internal/rx_options.h"
#include "regex/regex.h"

namespace Kelu {
namespace shorthands_internal {

template <class T>
inline bool Is(T c, char ascii) {
  return c == static_cast<T>(ascii);
}

// What expansion needs to know of how the engine reads a pattern.
struct Syntax {
  explicit Syntax(int flags)
      : brackets((flags & RX_LITERAL) == 0),
        advanced(brackets && (flags & RX_ADVANCED) == RX_ADVANCED),
        line_comments(brackets && (flags & RX_EXPANDED) != 0) {}
  bool brackets;       // '[' opens a bracket expression
  bool advanced;       // backslash escapes in brackets, "(?#" comments
  bool line_comments;  // '#' to a line feed is a comment
};

// The flags after a director ("***:" or "***=") and the advanced syntax's
// embedded options "(?letters)" at the pattern's start, as the engine reads
// them, and where the pattern goes on after them (0 without).
template <class T>
int LeadingOptions(const T* p, size_t n, int flags, size_t* start) {
  *start = 0;
  if ((flags & RX_LITERAL) != 0) return flags;
  size_t i = 0;
  if (n >= 4 && Is(p[0], '*') && Is(p[1], '*') && Is(p[2], '*')) {
    if (Is(p[3], '=')) {
      *start = 4;
      return flags | RX_LITERAL;
    }
    if (!Is(p[3], ':')) return flags;  // the engine refuses the pattern
    i = 4;
    flags |= RX_ADVANCED;
  }
  *start = i;
  if ((flags & RX_ADVANCED) != RX_ADVANCED || n - i < 3 || !Is(p[i], '(') ||
      !Is(p[i + 1], '?')) {
    return flags;
  }
  size_t j = i + 2;
  for (; j < n && ((p[j] >= 'a' && p[j] <= 'z') || (p[j] >= 'A' && p[j] <= 'Z')); ++j) {
    rx_apply_option(&flags, static_cast<int>(p[j]));  // the engine refuses others
  }
  if (j == i + 2) return flags;  // no option letters: a group
  if (j < n && Is(p[j], ')')) ++j;
  *start = j;
  return flags;
}

// The row whose code starts at p (n characters left), or null.
template <class D>
const std::pair<D, D>* FindRow(const std::pair<D, D>* row, const typename D::value_type* p,
                               size_t n) {
  for (; !(row->first.empty() && row->second.empty()); ++row) {
    const D& code = row->second;
    if (code.size() <= n && std::equal(code.data(), code.data() + code.size(), p)) return row;
  }
  return nullptr;
}

}  // namespace shorthands_internal

// Expands the shorthands of table in pattern, to be compiled with flags.
// False when a negated set stands inside a bracket: that one stays as it was
// written, the rest is expanded. Throws std::bad_alloc.
template <class T, class D>
bool ExpandRegexShorthands(D& pattern, const std::pair<D, D>* table, int flags) {
  using shorthands_internal::Is;
  const T* const p = pattern.data();
  const size_t n = pattern.size();
  size_t i = 0;
  const shorthands_internal::Syntax syntax(shorthands_internal::LeadingOptions(p, n, flags, &i));
  D out;
  size_t done = 0;  // p[0, done) is in out, once out is in use
  bool edited = false;
  bool refused = false;
  const auto edit = [&](size_t from, size_t to, const T* with, size_t len) {
    if (!edited) out.reserve(n + 16);
    edited = true;
    out.append(p + done, from - done);
    out.append(with, len);
    done = to;
  };
  enum { kOutside, kBracket, kLineComment, kGroupComment } state = kOutside;
  while (i < n) {
    const T c = p[i];
    if (Is(c, '\\')) {
      if (i + 1 == n) break;
      if (Is(p[i + 1], '\\')) {
        i += 2;
        continue;
      }
      const std::pair<D, D>* row = shorthands_internal::FindRow(table, p + i + 1, n - i - 1);
      if (row == nullptr) {
        // An escape of the engine's own: one unit, except where a backslash
        // is an ordinary character (inside a bracket unless advanced, and in
        // comments). "\c" takes one more character in advanced syntax.
        if (state == kOutside || (state == kBracket && syntax.advanced)) {
          i += syntax.advanced && Is(p[i + 1], 'c') && i + 2 < n && !Is(p[i + 2], '\\') ? 3 : 2;
        } else {
          ++i;
        }
        continue;
      }
      const D& text = row->first;
      const size_t end = i + 1 + row->second.size();
      const bool set = text.size() >= 2 && Is(text[0], '[');
      if (state != kBracket || !set) {
        edit(i, end, text.data(), text.size());
        if (state == kLineComment && std::find(text.begin(), text.end(), T('\n')) != text.end()) {
          state = kOutside;
        }
      } else if (Is(text[1], '^')) {
        refused = true;
      } else {
        edit(i, end, text.data() + 1, text.size() - 2);
      }
      i = end;
      continue;
    }
    ++i;
    switch (state) {
      case kOutside:
        if (Is(c, '[') && syntax.brackets) {
          state = kBracket;
          if (i < n && Is(p[i], '^')) ++i;
          if (i < n && Is(p[i], ']')) ++i;
        } else if (Is(c, '#') && syntax.line_comments) {
          state = kLineComment;
        } else if (Is(c, '(') && syntax.advanced && i + 1 < n && Is(p[i], '?') &&
                   Is(p[i + 1], '#')) {
          state = kGroupComment;
          i += 2;
        }
        break;
      case kBracket:
        if (Is(c, ']')) {
          state = kOutside;
        } else if (Is(c, '[') && i < n && (Is(p[i], ':') || Is(p[i], '=') || Is(p[i], '.'))) {
          // A name runs to its closer; the engine fails an unclosed one.
          const T closer = p[i];
          size_t j = i + 1;
          while (j + 1 < n && !(p[j] == closer && Is(p[j + 1], ']'))) ++j;
          i = j + 1 < n ? j + 2 : n;
        }
        break;
      case kLineComment:
        if (Is(c, '\n')) state = kOutside;
        break;
      case kGroupComment:
        if (Is(c, ')')) state = kOutside;
        break;
    }
  }
  if (edited) {
    out.append(p + done, n - done);
    pattern.swap(out);
  }
  return !refused;
}

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_SHORTHANDS_H_
