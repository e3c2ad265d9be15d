// ISXF, the library's tagged binary serialisation: a stream is a plain
// sequence of elements, each a one-byte type code and a little-endian payload
// whose size the code fixes or a 32-bit length prefix gives. No header, no
// framing: what a sequence means is agreed between its writer and reader.
// The bytes are those of x86-64 on every host: numbers, lengths and wide
// units little-endian (data/byteorder.h), the long double element the x87
// 80-bit form, converted where the host's long double differs
// (data/x87float.h says what rounds).
// This header holds the type codes and CISXFBasic, the base of the writer
// (isxf/isxfwriter.h) and the reader (isxf/isxfreader.h): the data object
// they work on and the bound, the bytes they may still write or read.
//
// Back ends, each an instance of the same templates: TDataSink or TDataSource
// (virtual calls), the buffered file sink or source over CSysFile, and the
// memory cursor CByteIO (bytes stored and taken in place).
//
// Failures: isxfExp, code 1 (an element of another kind, or void where an
// identifier or control kind is required), 2 (the bound would be passed, a
// caller's buffer is too small, or the data ends inside an element), 3 (an
// unknown type while skipping). Failures of the data object pass unchanged.
//
// Thread-safety: a serialiser and its data object are used by one thread at a
// time; nothing is locked.
#ifndef KELU_ISXF_ISXFBASIC_H_
#define KELU_ISXF_ISXFBASIC_H_

#include <stddef.h>
#include <stdint.h>

#include "data/buffered.h"
#include "data/byteio.h"
#include "data/dataobject.h"
#include "string/klexp.h"
#include "string/numbers.h"
#include "string/throws.h"

namespace Kelu {

// Element kinds. Value kinds (1 to 12) write their zero, false or empty value
// as a lone ISXF_VOID; identifier and control kinds (128 to 144) are never
// void. Codes 4, 13 to 127 and 145 to 255 are unknown.
enum ISXFType {
  ISXF_VOID = 0,
  ISXF_UINT8 = 1,
  ISXF_UINT16 = 2,
  ISXF_UINT32 = 3,
  ISXF_UINT64 = 5,
  ISXF_FLOAT = 6,
  ISXF_DOUBLE = 7,
  ISXF_LONGDOUBLE = 8,  // 16 bytes: the x87 80-bit value, then 6 bytes of no value
  ISXF_BOOL = 9,        // true; no payload
  ISXF_STRING = 10,     // 32-bit byte count, then the bytes
  ISXF_WSTRING = 11,    // 32-bit byte count (4 per character), then UTF-32 units
  ISXF_BLOB = 12,       // 32-bit byte count, then the bytes
  ISXF_CTRLCODE = 128,
  ISXF_SEGNUMBER = 129,
  ISXF_ENUM = 130,
  ISXF_ID = 131,
  ISXF_SIZE = 132,
  ISXF_BIGSIZE = 133,
  ISXF_COMMAND = 134,
  ISXF_BIGID = 135,
  ISXF_SMALLID = 136,
  ISXF_TINYID = 137,
  ISXF_SMALLENUM = 138,
  ISXF_SMALLVERSION = 139,
  ISXF_VERSION = 140,
  ISXF_EOFSEGNUMBER = 141,  // no payload
  ISXF_BIGSEGNUMBER = 142,
  ISXF_EOFBIGSEGNUMBER = 143,  // no payload
  ISXF_COMPACTCOMMAND = 144,
};

// Codes of isxfExp.
constexpr int32_t ISXF_ERR_TYPE = 1;
constexpr int32_t ISXF_ERR_BOUND = 2;
constexpr int32_t ISXF_ERR_UNKNOWN = 3;

// The most payload bytes one length-prefixed element carries (L + 5 fits in
// 32 bits).
constexpr uint32_t ISXF_MAX_PAYLOAD = 0xFFFFFFFFu - 5;

// True for the codes the format defines.
inline bool IsKnownISXFType(int type) KL_NOTHROW {
  return (type >= 0 && type <= 12 && type != 4) || (type >= 128 && type <= 144);
}

namespace isxf_internal {

// The failures, built out of line so the fast paths stay small.
[[noreturn]] void ThrowOverflow(uint64_t expected, int64_t bound) KL_THROWS(isxfExp);
[[noreturn]] void ThrowShort(uint64_t expected, uint64_t delivered) KL_THROWS(isxfExp);
[[noreturn]] void ThrowWrongType(int expected, int real) KL_THROWS(isxfExp);
[[noreturn]] void ThrowVoid(const char* where, const char* what) KL_THROWS(isxfExp);
[[noreturn]] void ThrowTooSmall(const char* where, uint64_t requested, uint64_t supplied)
    KL_THROWS(isxfExp);
[[noreturn]] void ThrowUnknown(int type) KL_THROWS(isxfExp);
[[noreturn]] void ThrowTooLong(const char* where, uint64_t size) KL_THROWS(isxfExp);

// Reading from each back end: at most length bytes, the count delivered.
inline size_t ReadSome(TDataSource* source, void* buffer, size_t length) {
  return source->Read(buffer, length);
}
inline size_t ReadSome(CBufferedSeekableSource<CSysFile>* source, void* buffer, size_t length) {
  return source->CBufferedSeekableSource<CSysFile>::Read(buffer, length);
}
inline size_t ReadSome(CByteIO* io, void* buffer, size_t length) KL_NOTHROW {
  return io->Read(buffer, length);
}
inline bool BackEndEof(TDataSource* source) { return source->IsEof(); }
inline bool BackEndEof(CBufferedSeekableSource<CSysFile>* source) {
  return source->CBufferedSeekableSource<CSysFile>::IsEof();
}
inline bool BackEndEof(CByteIO* io) KL_NOTHROW { return io->IsEof(); }
inline bool BackEndOk(IDataObject* object) { return object->IsOk(); }
inline bool BackEndOk(CByteIO*) KL_NOTHROW { return true; }
// Bytes known to be there: the rest of a memory buffer; unknown for streams.
inline uint64_t Available(const void*) KL_NOTHROW { return UINT64_MAX; }
inline uint64_t Available(const CByteIO* io) KL_NOTHROW { return io->GetLeft(); }

}  // namespace isxf_internal

template <class T>
class CISXFBasic {
 public:
  // The serialiser works on object (not owned; it outlives the serialiser)
  // within bound bytes; MIN_INT64 is unlimited.
  CISXFBasic(T* object, int64_t bound) KL_NOTHROW : _bound(bound), _object(object) {}

  // The bytes still allowed; MIN_INT64 for no limit.
  int64_t GetBound() const KL_NOTHROW { return _bound; }
  T* GetDataObject() const KL_NOTHROW { return _object; }
  // The data object's IsOk; always true over a CByteIO.
  bool IsOk() { return isxf_internal::BackEndOk(_object); }
  // Readers: the bound is used up, or the data object is at its end. A type
  // byte already peeked is not considered.
  bool IsEof() { return _bound == 0 || isxf_internal::BackEndEof(_object); }

  // Charges n bytes to the bound. Throws isxfExp 2 when it would become
  // negative (the bound is then 0 and nothing of the element has moved).
  void _CheckBound(uint64_t n) KL_THROWS(isxfExp) {
    if (_bound == MIN_INT64) return;
    int64_t left;
    const bool wrapped = __builtin_sub_overflow(_bound, n, &left);
    if (wrapped || left < 0) {
      _bound = 0;
      isxf_internal::ThrowOverflow(n, wrapped ? INT64_MIN : left);
    }
    _bound = left;
  }

  // Readers: reads and discards n bytes (384 at a time over a stream);
  // charges nothing. Throws isxfExp 2 when the data ends first.
  void Skip(uint32_t n) {
    if (n == 0) return;
    _SkipBytes(_object, n);
  }

 protected:
  // Takes exactly length bytes into buffer. Data that ends first is the
  // failure isxfExp 2 (the bound becomes 0): nothing undelivered is used.
  void _Fetch(void* buffer, size_t length) {
    size_t got = isxf_internal::ReadSome(_object, buffer, length);
    while (got < length) {
      const size_t more =
          isxf_internal::ReadSome(_object, static_cast<unsigned char*>(buffer) + got, length - got);
      if (more == 0) _FailShort(length, got);
      got += more;
    }
  }
  [[noreturn]] void _FailShort(uint64_t expected, uint64_t delivered) {
    _bound = 0;
    isxf_internal::ThrowShort(expected, delivered);
  }

  int64_t _bound;
  T* _object;

 private:
  template <class S>
  void _SkipBytes(S*, uint32_t n) {
    unsigned char scratch[384];
    for (uint32_t i = 0; i < n / 384; ++i) _Fetch(scratch, sizeof(scratch));
    if (n % 384 != 0) _Fetch(scratch, n % 384);
  }
  void _SkipBytes(CByteIO* io, uint32_t n) {
    const size_t left = io->GetLeft();
    if (n > left) {
      io->SeekCurrent(static_cast<int64_t>(left));
      _FailShort(n, left);
    }
    io->SeekCurrent(static_cast<int64_t>(n));
  }
};

}  // namespace Kelu

#endif  // KELU_ISXF_ISXFBASIC_H_
