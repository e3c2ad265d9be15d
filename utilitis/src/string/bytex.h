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
};

static_assert(sizeof(byteEx) == 32, "a byte string is four words");

extern template class basic_buffer<unsigned char, byteEx>;

}  // namespace Kelu

#endif  // KELU_STRING_BYTEX_H_
