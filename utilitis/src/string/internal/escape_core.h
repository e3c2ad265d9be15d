// The escape engines and the table escaping of the string classes, written once
// over the string class D (stringEx, wstringEx, byteEx):
// - the escape-character engine hands the text after each escape character to
//   a match command (IStrMatchCmd) and puts its answer in place;
// - the open/close marker engine hands the text between two markers to it;
// - table escaping turns each row's text into the escape character and the
//   row's code, table restoring turns them back.
// Every operation exists as an append form (const, appends to another string)
// and an in-place form; for the same arguments both give the same text: one
// scan of the text names its edits to a text_rewrite (string/internal/
// text_rewrite.h) that appends to out, or that builds the new text of an
// in-place form, which the string takes at the end. An in-place form writes
// nothing when nothing changes, so shared storage stays shared; a scan that
// throws leaves the string as it was before it. Private to the string
// component.
#ifndef KELU_STRING_INTERNAL_ESCAPE_CORE_H_
#define KELU_STRING_INTERNAL_ESCAPE_CORE_H_

#include <cstddef>
#include <utility>

#include "string/internal/elements.h"
#include "string/internal/replace_core.h"
#include "string/internal/search.h"
#include "string/internal/text_match.h"
#include "string/internal/text_rewrite.h"
#include "string/strmatchcmd.h"

namespace Kelu {
namespace internal {

// ---------------------------------------------------------------------------
// Escape-character engine
// ---------------------------------------------------------------------------

// From from on: the position of the next escape character that starts an
// escape, kNpos when the scan ends. A doubled escape character on the way is
// never offered: it stays as the pair with keep_doubled, otherwise its first
// element goes; a lone one at the very end ends the scan and goes with
// drop_trailing.
template <class D, class T>
size_t next_escape(const T* data, size_t size, T esc, size_t from, text_rewrite<D>& r,
                   bool drop_trailing, bool keep_doubled) {
  for (;;) {
    const size_t pos = find(data, size, esc, from);
    if (pos == kNpos) return kNpos;
    if (pos == size - 1) {
      if (drop_trailing) r.drop(pos, size);
      return kNpos;
    }
    if (data[pos + 1] != esc) return pos;
    if (!keep_doubled) r.drop(pos, pos + 1);
    from = pos + 2;
  }
}

// The escape-character engine's scan of s: each escape character is answered
// by cmd, and the scan resumes behind what the answer consumed.
template <class D, class T>
void scan_escapes(const D& s, text_rewrite<D>& r, T esc, IStrMatchCmd<D>& cmd, bool drop_trailing,
                  bool keep_doubled) {
  const size_t size = s.size();
  const T* const data = s.data();
  D replacement;
  size_t from = 0;
  for (;;) {
    const size_t pos = next_escape(data, size, esc, from, r, drop_trailing, keep_doubled);
    if (pos == kNpos) return;
    const size_t rest = size - pos - 1;
    const int answer = cmd.Match(D(D::ATTACH, data + pos + 1, rest), replacement);
    if (answer == 0) {
      from = pos + 1;
    } else if (answer == 1) {
      from = pos + 1 + min_size(cmd.GetMatchLength(), rest);
      r.edit(pos, from, replacement);
    } else {
      return;
    }
  }
}

// Appends s to out with every escape character answered by cmd. Requires: out
// is not s.
template <class D, class T>
void substitute_escapes_append(const D& s, D& out, T esc, IStrMatchCmd<D>& cmd, bool drop_trailing,
                               bool keep_doubled) {
  text_rewrite<D> r(s.data(), s.size(), out, s.size() / 8, false);
  scan_escapes(s, r, esc, cmd, drop_trailing, keep_doubled);
  r.finish();
}

// The same text, taken by s.
template <class D, class T>
void substitute_escapes_in_place(D& s, T esc, IStrMatchCmd<D>& cmd, bool drop_trailing,
                                 bool keep_doubled) {
  rewrite_in_place(s, s.size() / 8, [&](text_rewrite<D>& r) {
    scan_escapes(s, r, esc, cmd, drop_trailing, keep_doubled);
  });
}

// ---------------------------------------------------------------------------
// Open/close marker engine
// ---------------------------------------------------------------------------

// What the marker engine found at a first-marker character.
enum marker_step {
  kMarkerStop,     // end of the scan: the rest of the text stays
  kMarkerDoubled,  // the character twice in a row
  kMarkerPlain,    // an ordinary character
  kMarkerSpan,     // a span from the open marker to the end of the close marker
};

// Classifies the first-marker character at pos; for a span, sets *inner and
// *end to the start of the enclosed text and the end of the close marker. A
// lone first-marker character at the very end of the text is ordinary text
// that ends the scan.
template <class T>
marker_step classify_marker(const T* data, size_t size, size_t pos, const T* open, size_t open_size,
                            const T* close, size_t close_size, size_t* inner, size_t* end) {
  if (pos == size - 1) return kMarkerStop;
  if (data[pos + 1] == open[0]) return kMarkerDoubled;
  if (open_size + close_size > size - pos ||
      !element_traits<T>::equal(data + pos, open, open_size)) {
    return kMarkerPlain;
  }
  *inner = pos + open_size;
  const size_t c = find(data, size, close, *inner, close_size);
  if (c == kNpos) return kMarkerStop;
  *end = c + close_size;
  return kMarkerSpan;
}

// The marker engine's scan of s: each span between open and close is
// answered by cmd. Requires: neither marker is empty.
template <class D>
void scan_enclosed(const D& s, text_rewrite<D>& r, const D& open, const D& close,
                   IStrMatchCmd<D>& cmd, bool keep_doubled) {
  using T = typename D::value_type;
  const size_t size = s.size();
  const T* const data = s.data();
  const T f = open.data()[0];
  D replacement;
  for (size_t from = 0, pos; (pos = find(data, size, f, from)) != kNpos;) {
    size_t inner, end;
    const marker_step step = classify_marker(data, size, pos, open.data(), open.size(),
                                             close.data(), close.size(), &inner, &end);
    if (step == kMarkerStop) return;
    if (step == kMarkerPlain) {
      from = pos + 1;
      continue;
    }
    if (step == kMarkerDoubled) {
      if (!keep_doubled) r.drop(pos, pos + 1);
      from = pos + 2;
      continue;
    }
    const int answer =
        cmd.Match(D(D::ATTACH, data + inner, end - close.size() - inner), replacement);
    if (answer == 0) {
      from = end;
    } else if (answer == 1) {
      r.edit(pos, end, replacement);
      from = end;
    } else {
      return;
    }
  }
}

// Appends s to out with each span between open and close answered by cmd.
// Empty markers append s unchanged. Requires: out is not s.
template <class D>
void substitute_enclosed_append(const D& s, D& out, const D& open, const D& close,
                                IStrMatchCmd<D>& cmd, bool keep_doubled) {
  if (open.empty() || close.empty()) {
    out.append(s.data(), s.size());
    return;
  }
  text_rewrite<D> r(s.data(), s.size(), out, s.size() / 8, false);
  scan_enclosed(s, r, open, close, cmd, keep_doubled);
  r.finish();
}

// The same text, taken by s. The markers may be s itself, which changes only
// once the scan is over.
template <class D>
void substitute_enclosed_in_place(D& s, const D& open, const D& close, IStrMatchCmd<D>& cmd,
                                  bool keep_doubled) {
  if (open.empty() || close.empty()) return;
  rewrite_in_place(s, s.size() / 8, [&](text_rewrite<D>& r) {
    scan_enclosed(s, r, open, close, cmd, keep_doubled);
  });
}

// ---------------------------------------------------------------------------
// Table escaping and restoring. A table is an array of {text, code} rows
// without a count: escaping reads rows up to the first with an empty text,
// restoring up to the first whose text and code are both empty.
// ---------------------------------------------------------------------------

template <class D>
using escape_row = std::pair<D, D>;

// esc followed by code, as an owned string.
template <class D, class T>
D escape_code(T esc, const D& code) {
  D result;
  result.reserve(1 + code.size() + D::TERM);
  result.push_back(esc);
  result.append(code);
  return result;
}

// Calls pass(what, with) for each replacement pass of table escaping: the
// doubling of esc (when escape_esc), then one pass per row in table order.
template <class D, class T, class Pass>
void for_each_escape_pass(T esc, const escape_row<D>* table, bool escape_esc, Pass pass) {
  if (escape_esc) {
    const T doubled[2] = {esc, esc};
    pass(D(D::ATTACH, &esc, 1), D(D::ATTACH, doubled, 2));
  }
  for (const escape_row<D>* row = table; !row->first.empty(); ++row) {
    pass(row->first, escape_code(esc, row->second));
  }
}

// In place: every pass runs over the whole text as the passes before left it.
template <class D, class T>
void escape_by_table_in_place(D& s, T esc, const escape_row<D>* table, bool escape_esc) {
  for_each_escape_pass(esc, table, escape_esc, [&s](const D& what, const D& with) {
    replace_in_place(s, substring_pattern<exact_match<T>, T>(what.data(), what.size()), with, 0,
                     true);
  });
}

// The same passes, each appending s to scratch and exchanging the two.
template <class D, class T>
void escape_by_table_buffered(D& s, T esc, const escape_row<D>* table, D& scratch,
                              bool escape_esc) {
  for_each_escape_pass(esc, table, escape_esc, [&s, &scratch](const D& what, const D& with) {
    scratch.clear();
    replace_append(s, scratch, substring_pattern<exact_match<T>, T>(what.data(), what.size()), with,
                   0);
    s.swap(scratch);
  });
}

// One left-to-right pass: at each position the first row whose text starts
// there wins; escape characters of the text are never matched against rows.
// Requires: out is not s.
template <class D, class T>
void escape_by_table_append(const D& s, D& out, T esc, const escape_row<D>* table,
                            bool escape_esc) {
  const size_t size = s.size();
  const T* const data = s.data();
  out.reserve(out.size() + size + size / 8 + D::TERM);
  for (size_t i = 0; i < size;) {
    if (data[i] == esc) {
      out.append(escape_esc ? 2 : 1, esc);
      ++i;
      continue;
    }
    const escape_row<D>* row = table;
    while (!row->first.empty() &&
           !(row->first.size() <= size - i &&
             element_traits<T>::equal(data + i, row->first.data(), row->first.size()))) {
      ++row;
    }
    if (row->first.empty()) {
      out.push_back(data[i]);
      ++i;
    } else {
      out.push_back(esc);
      out.append(row->second);
      i += row->first.size();
    }
  }
}

// In place: each esc followed by a row's code becomes the row's text (the first
// row that matches wins); a doubled esc stays (keep_doubled) or becomes one;
// an esc that no code follows stays, or is removed with drop_unmatched.
template <class D, class T>
void restore_by_table_in_place(D& s, T esc, const escape_row<D>* table, bool drop_unmatched,
                               bool keep_doubled) {
  rewrite_in_place(s, 0, [&](text_rewrite<D>& r) {
    const size_t size = s.size();
    const T* const data = s.data();
    size_t from = 0;
    for (;;) {
      const size_t pos = next_escape(data, size, esc, from, r, drop_unmatched, keep_doubled);
      if (pos == kNpos) return;
      const size_t rest = size - pos - 1;
      const escape_row<D>* row = table;
      while (!(row->first.empty() && row->second.empty()) &&
             !(row->second.size() <= rest &&
               element_traits<T>::equal(data + pos + 1, row->second.data(), row->second.size()))) {
        ++row;
      }
      from = pos + 1;
      if (!(row->first.empty() && row->second.empty())) {
        from += row->second.size();
        r.edit(pos, from, row->first);
      } else if (drop_unmatched) {
        r.drop(pos, from);
      }
    }
  });
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_ESCAPE_CORE_H_
