// The string classes' expansion of their backslash shorthands
// (REGEX_SHORTHANDS) in a pattern before the engine compiles it, written once
// for the narrow and the wide class (strregex.cpp). What the engine reads
// stays what the pattern says.
//
// Outside bracket expressions a backslash and a row's code become the row's
// text; in expanded syntax, which drops white space there, a character goes
// in bracketed ("\t" gives "[<TAB>]"). Inside a bracket a set's text goes in
// without its outer brackets ("\d" gives "[:digit:]", "\o" "0-7") and a
// character's text as itself; a '-' after a set is a member, not the start of
// a range from its last member; a negated set ("\D", "\W", ...) has no
// members to give there, and the pattern is refused. Brackets are found as
// the engine reads them under the compile flags: ']' first (after "[" or
// "[^") is a member, "[:", "[=" and "[." run to ":]", "=]" and ".]"; a
// backslash escapes inside a bracket only in advanced syntax. Comments ('#'
// to a line feed in expanded syntax, "(?#" to ')' in advanced) and literal
// patterns are left as they are; a director and advanced embedded options at
// the start may change all that. A doubled backslash stays and is stepped
// over; so does a backslash that no code follows.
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
      : literal((flags & RX_LITERAL) != 0),
        advanced(!literal && (flags & RX_ADVANCED) == RX_ADVANCED),
        expanded(!literal && (flags & RX_EXPANDED) != 0) {}
  bool literal;   // every character is itself: nothing to expand
  bool advanced;  // backslash escapes in brackets, "(?#" comments, "\c"
  bool expanded;  // white space is dropped, '#' to a line feed is a comment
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
  if (syntax.literal) return true;
  D out;
  size_t done = 0;  // p[0, done) is in out, once out is in use
  bool edited = false;
  bool refused = false;
  // Puts what stands before p[from] in out and drops p[from, to); the caller
  // appends what replaces it.
  const auto edit = [&](size_t from, size_t to) -> D& {
    if (!edited) out.reserve(n + 16);
    edited = true;
    out.append(p + done, from - done);
    done = to;
    return out;
  };
  enum { kOutside, kBracket, kLineComment, kGroupComment } state = kOutside;
  while (i < n) {
    const T c = p[i];
    if (state == kLineComment || state == kGroupComment) {
      // A comment is the engine's to skip, shorthands and all.
      ++i;
      if (Is(c, state == kLineComment ? '\n' : ')')) state = kOutside;
      continue;
    }
    if (Is(c, '\\')) {
      if (i + 1 == n) break;
      if (Is(p[i + 1], '\\')) {
        i += 2;
        continue;
      }
      const std::pair<D, D>* row = shorthands_internal::FindRow(table, p + i + 1, n - i - 1);
      if (row == nullptr) {
        // An escape of the engine's own: one unit, except inside a bracket
        // where a backslash is an ordinary character (unless advanced).
        // "\c" takes the character after it, whatever it is.
        if (state == kOutside || syntax.advanced) {
          i += syntax.advanced && Is(p[i + 1], 'c') && i + 2 < n ? 3 : 2;
        } else {
          ++i;
        }
        continue;
      }
      const D& text = row->first;
      size_t end = i + 1 + row->second.size();
      if (text.size() < 2 || !Is(text[0], '[')) {
        // A character. Expanded syntax would drop it as white space outside
        // a bracket: there it goes into a bracket of its own.
        D& to = edit(i, end);
        if (state == kOutside && syntax.expanded && text.size() == 1) {
          const T bracketed[3] = {T('['), text[0], T(']')};
          to.append(bracketed, 3);
        } else {
          to.append(text.data(), text.size());
        }
      } else if (state == kOutside) {
        edit(i, end).append(text.data(), text.size());
      } else if (Is(text[1], '^')) {
        refused = true;
      } else {
        // A set's members. A '-' after them would make a range from the
        // last one: it is given as the collating element of itself, which
        // the engine takes as the member '-'.
        const bool dash = end + 1 < n && Is(p[end], '-') && !Is(p[end + 1], ']');
        if (dash) ++end;
        D& to = edit(i, end);
        to.append(text.data() + 1, text.size() - 2);
        if (dash) {
          const T member[5] = {T('['), T('.'), T('-'), T('.'), T(']')};
          to.append(member, 5);
        }
      }
      i = end;
      continue;
    }
    ++i;
    if (state == kOutside) {
      if (Is(c, '[')) {
        state = kBracket;
        if (i < n && Is(p[i], '^')) ++i;
        if (i < n && Is(p[i], ']')) ++i;
      } else if (Is(c, '#') && syntax.expanded) {
        state = kLineComment;
      } else if (Is(c, '(') && syntax.advanced && i + 1 < n && Is(p[i], '?') &&
                 Is(p[i + 1], '#')) {
        state = kGroupComment;
        i += 2;
      }
    } else if (Is(c, ']')) {
      state = kOutside;
    } else if (Is(c, '[') && i < n && (Is(p[i], ':') || Is(p[i], '=') || Is(p[i], '.'))) {
      // A name runs to its closer; the engine fails an unclosed one.
      const T closer = p[i];
      size_t j = i + 1;
      while (j + 1 < n && !(p[j] == closer && Is(p[j + 1], ']'))) ++j;
      i = j + 1 < n ? j + 2 : n;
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
