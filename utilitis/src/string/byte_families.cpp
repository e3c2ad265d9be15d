// Byte forms of the text families: the exact members of the text classes over
// bytes, through the same element-generic algorithms.
#include "string/bytex.h"
#include "string/internal/escape_core.h"
#include "string/internal/field_core.h"
#include "string/internal/replace_core.h"
#include "string/internal/search.h"
#include "string/internal/set_core.h"
#include "string/internal/text_match.h"
#include "string/internal/text_result.h"
#include "string/internal/trim_core.h"

namespace Kelu {

namespace {

using Exact = internal::exact_match<unsigned char>;
using Byte = internal::is_element<unsigned char>;

// Wraps a byteEx as the text_run form that the element-generic algorithms take, so that this
// object and every marker or separator argument reach them in the same shape.
internal::text_run<unsigned char> Run(const byteEx& b) { return internal::run_of(b); }

}  // namespace

// ----------------------------------------------------------------------------
// Ends
// ----------------------------------------------------------------------------

bool byteEx::starts_with(const byteEx& bytes) const KL_NOTHROW {
  // Hands the raw pointer and length of both operands to the shared algorithm, so the comparison
  // is byte for byte with no conversion.
  return internal::starts_with(data(), size(), bytes.data(), bytes.size());
}

bool byteEx::ends_with(const byteEx& bytes) const KL_NOTHROW {
  return internal::ends_with(data(), size(), bytes.data(), bytes.size());
}

// The bytes of set are single candidates, not a sequence: the call asks whether the first byte
// equals any one of them.
bool byteEx::starts_with_any_of(const byteEx& set) const KL_NOTHROW {
  return internal::starts_with_any_of(data(), size(), set.data(), set.size());
}

bool byteEx::ends_with_any_of(const byteEx& set) const KL_NOTHROW {
  return internal::ends_with_any_of(data(), size(), set.data(), set.size());
}

// ----------------------------------------------------------------------------
// Trimming
// ----------------------------------------------------------------------------

byteEx& byteEx::trim_left(unsigned char c) {
  // leading_run counts the bytes from the front that equal c, using the Byte predicate. For "aab"
  // with c 'a' the run is 2 and erase(0, 2) leaves "b".
  const size_t run = internal::leading_run(data(), size(), Byte{c});
  // When every byte matches, the size is cut to zero instead of calling erase. A run of zero skips
  // erase, so nothing is moved.
  if (run == size()) {
    set_size(0);
  } else if (run != 0) {
    erase(0, run);
  }
  return *this;
}

// Only the length shrinks and no bytes move, which is why this form is KL_NOTHROW while trim_left
// is not. The subtraction relies on trailing_run never being larger than size().
byteEx& byteEx::trim_right(unsigned char c) KL_NOTHROW {
  set_size(size() - internal::trailing_run(data(), size(), Byte{c}));
  return *this;
}

// Const and KL_NOTHROW, so *this stays as it is. The trimmed result comes back as a separate
// byteEx built by the shared view helper.
byteEx byteEx::trim_left_view(unsigned char c) const KL_NOTHROW {
  return internal::trim_left_view(*this, Byte{c});
}

byteEx byteEx::trim_right_view(unsigned char c) const KL_NOTHROW {
  return internal::trim_right_view(*this, Byte{c});
}

// ----------------------------------------------------------------------------
// Enclosed-marker ranges
// ----------------------------------------------------------------------------

size_t byteEx::count_enclosed(const byteEx& open, const byteEx& close) const KL_NOTHROW {
  // Exact picks plain byte equality for matching the open and close markers in all the enclosed
  // and field calls below.
  return internal::count_pairs<Exact>(Run(*this), Run(open), Run(close));
}

// list_pairs fills out with the ranges of the enclosed texts, and its bool result is returned
// unchanged.
bool byteEx::list_enclosed(RangeList& out, const byteEx& open, const byteEx& close) const {
  return internal::list_pairs<Exact>(Run(*this), Run(open), Run(close), out);
}

// Unlike find_field, n comes last here. pos and len are passed to find_pair by address to receive
// the range of the n-th pair.
bool byteEx::find_enclosed(const byteEx& open, const byteEx& close, size_t& pos, size_t& len,
                           size_t n) const KL_NOTHROW {
  return internal::find_pair<Exact>(Run(*this), Run(open), Run(close), n, &pos, &len);
}

// The three result forms of a locator over (open, close, n) or (sep, n).
#define KELU_BYTE_RESULT_FORMS(stem, params, locate)                                 \
  byteEx byteEx::stem##_view params const KL_NOTHROW {                               \
    return internal::result_view(*this, locate);                                     \
  }                                                                                  \
  byteEx byteEx::stem params const { return internal::result_owned(*this, locate); } \
  void byteEx::stem##_assign_to(byteEx& out, KELU_BYTE_UNPAREN params) const {       \
    internal::result_assign(*this, out, locate);                                     \
  }
// Removes the parentheses around a parameter list so it can follow "byteEx& out," in the assign_to
// signature. For example, (const byteEx& sep, size_t n) becomes byteEx& out, const byteEx& sep,
// size_t n.
#define KELU_BYTE_UNPAREN(...) __VA_ARGS__

// The locator expression is pasted into each generated body, so Run(*this) there means the object
// the generated member is called on.
#define KELU_BYTE_ENCLOSED_FORMS(stem, Locate)                                      \
  KELU_BYTE_RESULT_FORMS(stem, (const byteEx& open, const byteEx& close, size_t n), \
                         internal::Locate<Exact>(Run(*this), Run(open), Run(close), n))

// Each line expands to three members: a KL_NOTHROW _view form, an owned form and an _assign_to
// form. All three share one locator, so they agree on which range they pick.
KELU_BYTE_ENCLOSED_FORMS(get_enclosed, pair_n)
KELU_BYTE_ENCLOSED_FORMS(get_enclosed_from_end, pair_from_end)

// ----------------------------------------------------------------------------
// Fields
// ----------------------------------------------------------------------------

bool byteEx::split(RangeList& out, const byteEx& sep) const {
  // split_fields writes the range of each field into out, and its bool result is passed through.
  return internal::split_fields<Exact>(Run(*this), Run(sep), out);
}

size_t byteEx::count_fields(const byteEx& sep) const KL_NOTHROW {
  return internal::count_fields<Exact>(Run(*this), Run(sep));
}

// Here n precedes the outputs, the reverse of find_enclosed. The located field comes back through
// pos and len.
bool byteEx::find_field(const byteEx& sep, size_t n, size_t& pos, size_t& len) const KL_NOTHROW {
  return internal::find_field<Exact>(Run(*this), Run(sep), n, &pos, &len);
}

// Works the other way from find_field: given a byte position, it reports which field holds it as
// index, and how far into that field it lies as offset.
bool byteEx::field_at(size_t pos, const byteEx& sep, size_t& index,
                      size_t& offset) const KL_NOTHROW {
  return internal::field_index_at<Exact>(Run(*this), Run(sep), pos, &index, &offset);
}

#define KELU_BYTE_FIELD_FORMS(stem, Locate)                   \
  KELU_BYTE_RESULT_FORMS(stem, (const byteEx& sep, size_t n), \
                         internal::Locate<Exact>(Run(*this), Run(sep), n))

// Four field locators, each with three result forms, give twelve members from these lines.
KELU_BYTE_FIELD_FORMS(get_field, field_n)
KELU_BYTE_FIELD_FORMS(get_field_from_end, field_from_end)
KELU_BYTE_FIELD_FORMS(get_fields_from, fields_from)
KELU_BYTE_FIELD_FORMS(get_fields_from_end, fields_from_end)

#undef KELU_BYTE_FIELD_FORMS
#undef KELU_BYTE_ENCLOSED_FORMS
#undef KELU_BYTE_UNPAREN
#undef KELU_BYTE_RESULT_FORMS

// ----------------------------------------------------------------------------
// Replacement
// ----------------------------------------------------------------------------

int64_t byteEx::replace(const byteEx& what, const byteEx& with, size_t pos, bool all) {
  // The substring_of kind matches what as a whole sequence; the any_of kind below treats each byte
  // of set alone. Both search from pos, replace every match or only the first depending on all,
  // and return the int64_t result of the shared routine.
  return internal::replace_kind_in_place<internal::substring_of, Exact>(*this, what, with, pos,
                                                                        all);
}

int64_t byteEx::replace_any_of(const byteEx& set, const byteEx& with, size_t pos, bool all) {
  return internal::replace_kind_in_place<internal::any_of, Exact>(*this, set, with, pos, all);
}

// Const: the source stays as it is, and the result is appended to out, so text already in out is
// kept.
int64_t byteEx::replace_append_to(byteEx& out, const byteEx& what, const byteEx& with,
                                  size_t pos) const {
  return internal::replace_kind_append<internal::substring_of, Exact>(*this, out, what, with, pos);
}

int64_t byteEx::replace_any_of_append_to(byteEx& out, const byteEx& set, const byteEx& with,
                                         size_t pos) const {
  return internal::replace_kind_append<internal::any_of, Exact>(*this, out, set, with, pos);
}

// ----------------------------------------------------------------------------
// Replacing fields and enclosed texts
// ----------------------------------------------------------------------------

byteEx& byteEx::set_field(const byteEx& sep, size_t n, const byteEx& value) {
  // The locator is an argument, so it runs on the current contents before put_located writes value
  // into the range it found.
  return internal::put_located(*this, internal::field_to_set<Exact>(Run(*this), Run(sep), n),
                               value);
}

byteEx& byteEx::set_field_from_end(const byteEx& sep, size_t n, const byteEx& value) {
  return internal::put_located(
      *this, internal::field_from_end_to_set<Exact>(Run(*this), Run(sep), n), value);
}

byteEx& byteEx::set_fields_from(const byteEx& sep, size_t n, const byteEx& value) {
  return internal::put_located(*this, internal::fields_from_to_set<Exact>(Run(*this), Run(sep), n),
                               value);
}

byteEx& byteEx::set_fields_from_end(const byteEx& sep, size_t n, const byteEx& value) {
  return internal::put_located(
      *this, internal::fields_from_end_to_set<Exact>(Run(*this), Run(sep), n), value);
}

byteEx& byteEx::set_enclosed(const byteEx& open, const byteEx& close, const byteEx& value,
                             size_t n) {
  return internal::put_located(
      *this, internal::enclosed_to_set<Exact>(Run(*this), Run(open), Run(close), n), value);
}

byteEx& byteEx::set_enclosed_from_end(const byteEx& open, const byteEx& close, const byteEx& value,
                                      size_t n) {
  return internal::put_located(
      *this, internal::pair_from_end<Exact>(Run(*this), Run(open), Run(close), n), value);
}

// ----------------------------------------------------------------------------
// Escape engines and table escaping
// ----------------------------------------------------------------------------

void byteEx::substitute_escapes_append_to(byteEx& out, unsigned char esc, IStrMatchCmd<byteEx>& cmd,
                                          bool drop_trailing, bool keep_doubled) const {
  // esc, cmd and both flags are forwarded unchanged. Each escape found is handed to cmd through
  // the IStrMatchCmd interface, and the output is appended to out.
  internal::substitute_escapes_append(*this, out, esc, cmd, drop_trailing, keep_doubled);
}

byteEx& byteEx::substitute_escapes(unsigned char esc, IStrMatchCmd<byteEx>& cmd, bool drop_trailing,
                                   bool keep_doubled) {
  // The in-place form works on *this and returns it so calls can be chained.
  internal::substitute_escapes_in_place(*this, esc, cmd, drop_trailing, keep_doubled);
  return *this;
}

void byteEx::substitute_enclosed_append_to(byteEx& out, const byteEx& open, const byteEx& close,
                                           IStrMatchCmd<byteEx>& cmd, bool keep_doubled) const {
  internal::substitute_enclosed_append(*this, out, open, close, cmd, keep_doubled);
}

byteEx& byteEx::substitute_enclosed(const byteEx& open, const byteEx& close,
                                    IStrMatchCmd<byteEx>& cmd, bool keep_doubled) {
  internal::substitute_enclosed_in_place(*this, open, close, cmd, keep_doubled);
  return *this;
}

// table holds pairs of byteEx; escape_esc decides whether the esc byte itself is escaped. The work
// happens in *this.
byteEx& byteEx::escape_by_table(unsigned char esc, const std::pair<byteEx, byteEx>* table,
                                bool escape_esc) {
  internal::escape_by_table_in_place(*this, esc, table, escape_esc);
  return *this;
}

// Same as escape_by_table, but the caller supplies scratch as the working buffer for the shared
// routine.
byteEx& byteEx::escape_by_table_buffered(unsigned char esc, const std::pair<byteEx, byteEx>* table,
                                         byteEx& scratch, bool escape_esc) {
  internal::escape_by_table_buffered(*this, esc, table, scratch, escape_esc);
  return *this;
}

void byteEx::escape_by_table_append_to(byteEx& out, unsigned char esc,
                                       const std::pair<byteEx, byteEx>* table,
                                       bool escape_esc) const {
  internal::escape_by_table_append(*this, out, esc, table, escape_esc);
}

// Undoes table escaping. drop_unmatched and keep_doubled decide what happens to escapes the table
// does not cover and to doubled esc bytes.
byteEx& byteEx::restore_by_table(unsigned char esc, const std::pair<byteEx, byteEx>* table,
                                 bool drop_unmatched, bool keep_doubled) {
  internal::restore_by_table_in_place(*this, esc, table, drop_unmatched, keep_doubled);
  return *this;
}

}  // namespace Kelu
