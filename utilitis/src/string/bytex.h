// byteEx: the copy-on-write buffer of raw bytes (string/buffer.h with
// T = unsigned char). It keeps no terminator, reserves exactly its content and
// shares any prefix of another byte string. Binary data of the library (memory
// streams, blobs, binary values, raw file chunks) lives in it.
//
// Thread-safety: copies may be used and released from different threads; one
// object is used by one thread at a time.
#ifndef KELU_STRING_BYTEX_H_
#define KELU_STRING_BYTEX_H_

#include <cstddef>
#include <cstdint>
#include <utility>

#include "string/buffer.h"
#include "string/rangelist.h"
#include "string/stringex.h"
#include "string/strmatchcmd.h"
#include "string/throws.h"

namespace Kelu {

// Where new members go: the byte class's own members (sharing with the text
// classes, raw appends, hexadecimal forms, byte forms of the text families) are
// declared here, one commented section per family, with their definitions in a
// source file per family. The byte forms reuse the generic algorithms of
// string/internal/ over (const unsigned char*, size_t).
class byteEx : public basic_buffer<unsigned char, byteEx> {
 public:
  using basic_buffer::basic_buffer;
  using basic_buffer::operator=;
  constexpr byteEx() KL_NOTHROW {}

  // The process-wide empty byte string (four zero words, valid before any
  // static initialiser runs).
  static const byteEx EMPTY;

  // ---------------------------------------------------------------------------
  // Sharing with the text classes and raw appends (string/bytex.cpp). Sharing
  // copies no byte: both objects hold one storage, and the first change to
  // either gives that one a private copy. Wide units are 4 bytes in host order.
  // ---------------------------------------------------------------------------

  // text's storage seen as bytes (as text.as_bytes()).
  static byteEx from_string(const stringEx& text) KL_NOTHROW;
  // This storage seen as wide units, 4 bytes each; 1 to 3 trailing bytes are
  // not part of it. The result has no terminator unless the bytes hold a zero
  // unit behind its content: read it by its size.
  wstringEx as_wstring() const KL_NOTHROW;

  using basic_buffer::append;
  // Appends the bytes of the zero-terminated text (without the terminator) or
  // of the text's content, as they lie in memory. The source may lie in this
  // byte string's own content. Throws std::bad_alloc.
  byteEx& append(const char* s);
  byteEx& append(const wchar_t* s);
  byteEx& append(const stringEx& text);
  byteEx& append(const wstringEx& text);

  // ---------------------------------------------------------------------------
  // Hexadecimal and C-array text (string/hex.cpp): two digits per byte, the
  // high digit first, with an optional separator between bytes only.
  //   bytes 0A 1B FF, separator " ", upper: "0A 1B FF"
  // The text members throw std::bad_alloc and nothing else.
  // ---------------------------------------------------------------------------

  // Appends the hexadecimal text to out (out's content is kept).
  void hex_append_to(stringEx& out, const stringEx& separator, bool upper) const;
  void hex_append_to(wstringEx& out, const wstringEx& separator, bool upper) const;
  // out holds only the hexadecimal text (empty for no bytes).
  void hex_assign_to(stringEx& out, const stringEx& separator, bool upper) const;
  void hex_assign_to(wstringEx& out, const wstringEx& separator, bool upper) const;
  // The hexadecimal text as a new string.
  stringEx to_hex(const stringEx& separator, bool upper) const;
  wstringEx to_hex(const wstringEx& separator, bool upper) const;

  // The bytes as the source text of a C array definition named name, twelve
  // bytes a line ("\t0X01, 0XAB\n"), preceded by "const " when is_const: for the
  // bytes 01 AB, "const unsigned char table[] = {\n\t0X01, 0XAB\n};\n". An empty
  // name gives the empty string.
  stringEx to_c_array(const stringEx& name, bool is_const) const;

  // Replaces the content by the bytes of hexadecimal text: one pair of digits
  // at 0, then every separator.size() + 2 elements; what stands between the
  // pairs is skipped unread. Never fails on malformed text: an element that is
  // no hexadecimal digit counts as 0 ("zz" gives 00, "1g" gives 10) and a lone
  // last digit gives 00. Only the separator's length is used.
  // Throws std::bad_alloc (this byte string is then empty).
  byteEx& from_hex(const stringEx& text, const stringEx& separator);
  byteEx& from_hex(const wstringEx& text, const wstringEx& separator);

  // ---------------------------------------------------------------------------
  // Byte forms of the text families (string/byte_families.cpp). Each does over
  // bytes exactly what the exact (case-sensitive) member of the same name of
  // stringEx does, with the same arguments, indexes (2^63 and above count as
  // negative), empty markers and separators, missing fields and pairs, and
  // result forms: _view returns a view into this byte string; no ending an
  // owned byte string (shared when it is a prefix); _assign_to assigns to out
  // (which may be this byte string). The empty result is a copy of EMPTY.
  // Positions and lengths are in bytes. Members that allocate throw
  // std::bad_alloc, and the escape engines whatever cmd.Match throws.
  // ---------------------------------------------------------------------------

  // The first (last) bytes equal bytes (the empty bytes: true).
  bool starts_with(const byteEx& bytes) const KL_NOTHROW;
  bool ends_with(const byteEx& bytes) const KL_NOTHROW;
  // The first (last) byte occurs in set; false when either is empty.
  bool starts_with_any_of(const byteEx& set) const KL_NOTHROW;
  bool ends_with_any_of(const byteEx& set) const KL_NOTHROW;

  // Remove the leading (trailing) run of c. Removing the whole content or a
  // trailing run only lowers this object's size: shared storage stays shared
  // and nothing is written or allocated.
  byteEx& trim_left(unsigned char c);
  byteEx& trim_right(unsigned char c) KL_NOTHROW;
  // A view without the leading run (EMPTY when nothing remains) or without
  // the trailing run (a zero-length view at data() when nothing remains).
  byteEx trim_left_view(unsigned char c) const KL_NOTHROW;
  byteEx trim_right_view(unsigned char c) const KL_NOTHROW;

  // Enclosed-marker ranges.
  size_t count_enclosed(const byteEx& open, const byteEx& close) const KL_NOTHROW;
  bool list_enclosed(RangeList& out, const byteEx& open, const byteEx& close) const;
  bool find_enclosed(const byteEx& open, const byteEx& close, size_t& pos, size_t& len,
                     size_t n) const KL_NOTHROW;
  byteEx get_enclosed_view(const byteEx& open, const byteEx& close, size_t n) const KL_NOTHROW;
  byteEx get_enclosed(const byteEx& open, const byteEx& close, size_t n) const;
  void get_enclosed_assign_to(byteEx& out, const byteEx& open, const byteEx& close,
                              size_t n) const;
  byteEx get_enclosed_from_end_view(const byteEx& open, const byteEx& close,
                                    size_t n) const KL_NOTHROW;
  byteEx get_enclosed_from_end(const byteEx& open, const byteEx& close, size_t n) const;
  void get_enclosed_from_end_assign_to(byteEx& out, const byteEx& open, const byteEx& close,
                                       size_t n) const;

  // Fields divided by sep, as the configuration store splits its values at
  // zero bytes.
  bool split(RangeList& out, const byteEx& sep) const;
  size_t count_fields(const byteEx& sep) const KL_NOTHROW;
  bool find_field(const byteEx& sep, size_t n, size_t& pos, size_t& len) const KL_NOTHROW;
  bool field_at(size_t pos, const byteEx& sep, size_t& index, size_t& offset) const KL_NOTHROW;
  byteEx get_field_view(const byteEx& sep, size_t n) const KL_NOTHROW;
  byteEx get_field(const byteEx& sep, size_t n) const;
  void get_field_assign_to(byteEx& out, const byteEx& sep, size_t n) const;
  byteEx get_field_from_end_view(const byteEx& sep, size_t n) const KL_NOTHROW;
  byteEx get_field_from_end(const byteEx& sep, size_t n) const;
  void get_field_from_end_assign_to(byteEx& out, const byteEx& sep, size_t n) const;
  byteEx get_fields_from_view(const byteEx& sep, size_t n) const KL_NOTHROW;
  byteEx get_fields_from(const byteEx& sep, size_t n) const;
  void get_fields_from_assign_to(byteEx& out, const byteEx& sep, size_t n) const;
  byteEx get_fields_from_end_view(const byteEx& sep, size_t n) const KL_NOTHROW;
  byteEx get_fields_from_end(const byteEx& sep, size_t n) const;
  void get_fields_from_end_assign_to(byteEx& out, const byteEx& sep, size_t n) const;

  // Replacement; the number of replacements.
  using basic_buffer::replace;
  int64_t replace(const byteEx& what, const byteEx& with, size_t pos, bool all);
  int64_t replace_any_of(const byteEx& set, const byteEx& with, size_t pos, bool all);
  int64_t replace_append_to(byteEx& out, const byteEx& what, const byteEx& with,
                            size_t pos) const;
  int64_t replace_any_of_append_to(byteEx& out, const byteEx& set, const byteEx& with,
                                   size_t pos) const;

  // Replacing a field or an enclosed text.
  byteEx& set_field(const byteEx& sep, size_t n, const byteEx& value);
  byteEx& set_field_from_end(const byteEx& sep, size_t n, const byteEx& value);
  byteEx& set_fields_from(const byteEx& sep, size_t n, const byteEx& value);
  byteEx& set_fields_from_end(const byteEx& sep, size_t n, const byteEx& value);
  byteEx& set_enclosed(const byteEx& open, const byteEx& close, const byteEx& value, size_t n);
  byteEx& set_enclosed_from_end(const byteEx& open, const byteEx& close, const byteEx& value,
                                size_t n);

  // Escape engines (the match command's contract: string/strmatchcmd.h) and
  // table escaping; table rows end as the text classes' do.
  void substitute_escapes_append_to(byteEx& out, unsigned char esc, IStrMatchCmd<byteEx>& cmd,
                                    bool drop_trailing, bool keep_doubled) const;
  byteEx& substitute_escapes(unsigned char esc, IStrMatchCmd<byteEx>& cmd, bool drop_trailing,
                             bool keep_doubled);
  void substitute_enclosed_append_to(byteEx& out, const byteEx& open, const byteEx& close,
                                     IStrMatchCmd<byteEx>& cmd, bool keep_doubled) const;
  byteEx& substitute_enclosed(const byteEx& open, const byteEx& close, IStrMatchCmd<byteEx>& cmd,
                              bool keep_doubled);
  byteEx& escape_by_table(unsigned char esc, const std::pair<byteEx, byteEx>* table,
                          bool escape_esc);
  byteEx& escape_by_table_buffered(unsigned char esc, const std::pair<byteEx, byteEx>* table,
                                   byteEx& scratch, bool escape_esc);
  void escape_by_table_append_to(byteEx& out, unsigned char esc,
                                 const std::pair<byteEx, byteEx>* table, bool escape_esc) const;
  byteEx& restore_by_table(unsigned char esc, const std::pair<byteEx, byteEx>* table,
                           bool drop_unmatched, bool keep_doubled);
};

static_assert(sizeof(byteEx) == 32, "a byte string is four words");

extern template class basic_buffer<unsigned char, byteEx>;

}  // namespace Kelu

#endif  // KELU_STRING_BYTEX_H_
