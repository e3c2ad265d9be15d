// byteEx: the copy-on-write buffer of raw bytes (string/buffer.h with
// T = unsigned char). It keeps no terminator, reserves exactly its content and
// shares any prefix of another byte string. Binary data of the library (memory
// streams, blobs, binary values, raw file chunks) lives in it.
//
// Thread-safety: copies may be used and released from different threads; one
// object is used by one thread at a time.
#ifndef KELU_STRING_BYTEX_H_
#define KELU_STRING_BYTEX_H_

#include "string/buffer.h"
#include "string/stringex.h"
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
};

static_assert(sizeof(byteEx) == 32, "a byte string is four words");

extern template class basic_buffer<unsigned char, byteEx>;

}  // namespace Kelu

#endif  // KELU_STRING_BYTEX_H_
