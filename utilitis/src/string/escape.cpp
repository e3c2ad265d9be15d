// Escape engines and table escaping of the text classes.
#include "string/internal/escape_core.h"
#include "string/stringex.h"

namespace Kelu {

template <class T, class D>
void basic_text<T, D>::substitute_escapes_append_to(D& out, T esc, IStrMatchCmd<D>& cmd,
                                                    bool drop_trailing, bool keep_doubled) const {
  // The append form is const and only extends out, leaving this text unchanged.
  internal::substitute_escapes_append(this->_self(), out, esc, cmd, drop_trailing, keep_doubled);
}

template <class T, class D>
D& basic_text<T, D>::substitute_escapes(T esc, IStrMatchCmd<D>& cmd, bool drop_trailing,
                                        bool keep_doubled) {
  // The in-place form rewrites this text and returns it so calls can be chained.
  internal::substitute_escapes_in_place(this->_self(), esc, cmd, drop_trailing, keep_doubled);
  return this->_self();
}

template <class T, class D>
void basic_text<T, D>::substitute_enclosed_append_to(D& out, const D& open, const D& close,
                                                     IStrMatchCmd<D>& cmd,
                                                     bool keep_doubled) const {
  // open and close are passed as whole texts to the enclosed-substitution core, together with
  // keep_doubled.
  internal::substitute_enclosed_append(this->_self(), out, open, close, cmd, keep_doubled);
}

template <class T, class D>
D& basic_text<T, D>::substitute_enclosed(const D& open, const D& close, IStrMatchCmd<D>& cmd,
                                         bool keep_doubled) {
  // Like substitute_escapes, this form edits in place and returns this text.
  internal::substitute_enclosed_in_place(this->_self(), open, close, cmd, keep_doubled);
  return this->_self();
}

template <class T, class D>
D& basic_text<T, D>::escape_by_table(T esc, const std::pair<D, D>* table, bool escape_esc) {
  // table is passed as a bare pointer with no count, so its end is decided by the escape core.
  internal::escape_by_table_in_place(this->_self(), esc, table, escape_esc);
  return this->_self();
}

template <class T, class D>
D& basic_text<T, D>::escape_by_table_buffered(T esc, const std::pair<D, D>* table, D& scratch,
                                              bool escape_esc) {
  // The buffered form takes a caller-owned scratch text, which the core can use as working storage
  // instead of a buffer of its own.
  internal::escape_by_table_buffered(this->_self(), esc, table, scratch, escape_esc);
  return this->_self();
}

template <class T, class D>
void basic_text<T, D>::escape_by_table_append_to(D& out, T esc, const std::pair<D, D>* table,
                                                 bool escape_esc) const {
  // Unlike the two escape_by_table forms above, this one leaves this text unchanged and writes
  // only to out.
  internal::escape_by_table_append(this->_self(), out, esc, table, escape_esc);
}

template <class T, class D>
D& basic_text<T, D>::restore_by_table(T esc, const std::pair<D, D>* table, bool drop_unmatched,
                                      bool keep_doubled) {
  // drop_unmatched and keep_doubled are passed to the restore core unchanged. Their meaning is
  // defined there.
  internal::restore_by_table_in_place(this->_self(), esc, table, drop_unmatched, keep_doubled);
  return this->_self();
}

// The definitions above live in a .cpp, so other translation units can use only the members listed
// here. A new member or a changed signature must be mirrored in this list.
#define KELU_ESCAPE_MEMBERS(T, D)                                                                \
  template void basic_text<T, D>::substitute_escapes_append_to(D&, T, IStrMatchCmd<D>&, bool,    \
                                                               bool) const;                      \
  template D& basic_text<T, D>::substitute_escapes(T, IStrMatchCmd<D>&, bool, bool);             \
  template void basic_text<T, D>::substitute_enclosed_append_to(D&, const D&, const D&,          \
                                                                IStrMatchCmd<D>&, bool) const;   \
  template D& basic_text<T, D>::substitute_enclosed(const D&, const D&, IStrMatchCmd<D>&, bool); \
  template D& basic_text<T, D>::escape_by_table(T, const std::pair<D, D>*, bool);                \
  template D& basic_text<T, D>::escape_by_table_buffered(T, const std::pair<D, D>*, D&, bool);   \
  template void basic_text<T, D>::escape_by_table_append_to(D&, T, const std::pair<D, D>*, bool) \
      const;                                                                                     \
  template D& basic_text<T, D>::restore_by_table(T, const std::pair<D, D>*, bool, bool);
// Hands the member list to the family macro, which emits the explicit instantiations of these
// members.
KELU_INSTANTIATE_TEXT_FAMILY(KELU_ESCAPE_MEMBERS)

}  // namespace Kelu
