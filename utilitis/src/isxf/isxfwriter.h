// CISXFWriter: turns typed values into ISXF elements (isxf/isxfbasic.h) and
// writes them, one element per call, to a data sink or straight into a memory
// buffer, charging each element's whole size to the bound before its first
// byte. Over a sink each piece (type byte, length, payload) is one Write call;
// a sink that takes fewer bytes is given the rest again, and one that takes
// none fails with isxfExp 2. Over a CByteIO the same bytes land at the cursor,
// so a memory image equals a sink image of the same calls.
//
// Failures: isxfExp 2 (the bound; text, wide text or a blob too long for the
// 32-bit length field), the sink's own failures, std::bad_alloc over memory.
// After a failure the image is incomplete and is to be thrown away.
//
// Thread-safety: one writer and its data object are used by one thread.
//
//   byteEx image;
//   CByteIO io(&image);
//   CISXFWriter<CByteIO> writer(io, MIN_INT64);
//   writer.PutUInt32(258);     // 03 02 01 00 00
//   writer.PutString("abc");   // 0A 03 00 00 00 61 62 63
#ifndef KELU_ISXF_ISXFWRITER_H_
#define KELU_ISXF_ISXFWRITER_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "isxf/isxfbasic.h"
#include "string/bytex.h"
#include "string/stringex.h"

namespace Kelu {

namespace isxf_internal {

// Writes the rest of a piece after a short count; throws isxfExp 2 when the
// sink takes nothing.
void PutRest(TDataSink* sink, const void* data, size_t length, size_t done);

inline void Put(TDataSink* sink, const void* data, size_t length) {
  const size_t done = sink->Write(data, length);
  if (done < length) PutRest(sink, data, length, done);
}
inline void Put(CBufferedSeekableSink<CSysFile>* sink, const void* data, size_t length) {
  const size_t done = sink->CBufferedSeekableSink<CSysFile>::Write(data, length);
  if (done < length) PutRest(sink, data, length, done);
}

// One fixed element: the type byte, then n payload bytes.
template <class S>
inline void PutFixed(S* sink, unsigned char type, const void* payload, size_t n) {
  Put(sink, &type, 1);
  if (n != 0) Put(sink, payload, n);
}
inline void PutFixed(CByteIO* io, unsigned char type, const void* payload, size_t n) {
  unsigned char* at = io->Claim(n + 1);
  at[0] = type;
  if (n != 0) memcpy(at + 1, payload, n);
}

// One length-prefixed element.
template <class S>
inline void PutPrefixed(S* sink, unsigned char type, uint32_t length, const void* data) {
  unsigned char prefix[4];
  memcpy(prefix, &length, 4);
  Put(sink, &type, 1);
  Put(sink, prefix, 4);
  Put(sink, data, length);
}
inline void PutPrefixed(CByteIO* io, unsigned char type, uint32_t length, const void* data) {
  unsigned char* at = io->Claim(size_t(length) + 5);
  at[0] = type;
  memcpy(at + 1, &length, 4);
  memcpy(at + 5, data, length);
}

}  // namespace isxf_internal

// T: TDataSink, CBufferedSeekableSink<CSysFile> or CByteIO.
template <class T>
class CISXFWriter : public CISXFBasic<T> {
  using Base = CISXFBasic<T>;

 public:
  // Writes to object within bound bytes (MIN_INT64: no limit).
  CISXFWriter(T& object, int64_t bound) KL_NOTHROW : Base(&object, bound) {}
  CISXFWriter(T* object, int64_t bound) KL_NOTHROW : Base(object, bound) {}

  // Value kinds: zero, false or empty is written as the one byte ISXF_VOID.
  void PutVoid() { _Fixed(ISXF_VOID, nullptr, 0); }
  void PutUInt8(uint8_t value) { _Value(ISXF_UINT8, value); }
  void PutUInt16(uint16_t value) { _Value(ISXF_UINT16, value); }
  void PutUInt32(uint32_t value) { _Value(ISXF_UINT32, value); }
  void PutUInt64(const uint64_t& value) { _Value(ISXF_UINT64, value); }
  // +0.0 and -0.0 are void; a NaN is written with its bits.
  void PutFloat(float value) { _Value(ISXF_FLOAT, value); }
  void PutDouble(const double& value) { _Value(ISXF_DOUBLE, value); }
  // 16 bytes: the 80-bit value, then six zero bytes.
  void PutLongDouble(const long double& value) {
    if (value == 0) return PutVoid();
    unsigned char payload[16] = {};
    memcpy(payload, &value, 10);
    _Fixed(ISXF_LONGDOUBLE, payload, 16);
  }
  void PutBool(bool value) { value ? _Fixed(ISXF_BOOL, nullptr, 0) : PutVoid(); }
  // Text, wide text (4 bytes per character) and blobs; a null pointer with
  // length 0 is void. Longer than ISXF_MAX_PAYLOAD bytes: isxfExp 2.
  void PutString(const stringEx& text) {
    _Prefixed("CISXFWriter::PutString", ISXF_STRING, text.data(), text.size(), 1);
  }
  void PutString(const char* text, uint32_t length) {
    _Prefixed("CISXFWriter::PutString", ISXF_STRING, text, length, 1);
  }
  void PutWString(const wstringEx& text) {
    _Prefixed("CISXFWriter::PutWString", ISXF_WSTRING, text.data(), text.size(), 4);
  }
  void PutWString(const wchar_t* text, uint32_t count) {
    _Prefixed("CISXFWriter::PutWString", ISXF_WSTRING, text, count, 4);
  }
  void PutBlob(const byteEx& bytes) {
    _Prefixed("CISXFWriter::PutBlob", ISXF_BLOB, bytes.data(), bytes.size(), 1);
  }
  void PutBlob(const void* bytes, uint32_t size) {
    _Prefixed("CISXFWriter::PutBlob", ISXF_BLOB, bytes, size, 1);
  }

  // Identifier and control kinds: always written with their payload.
  void PutCtrlCode(uint8_t value) { _Fixed(ISXF_CTRLCODE, &value, 1); }
  void PutSegNumber(uint16_t value) { _Fixed(ISXF_SEGNUMBER, &value, 2); }
  void PutEnum(uint32_t value) { _Fixed(ISXF_ENUM, &value, 4); }
  void PutID(uint32_t value) { _Fixed(ISXF_ID, &value, 4); }
  void PutSize(uint32_t value) { _Fixed(ISXF_SIZE, &value, 4); }
  void PutBigSize(const uint64_t& value) { _Fixed(ISXF_BIGSIZE, &value, 8); }
  void PutCommand(uint32_t value) { _Fixed(ISXF_COMMAND, &value, 4); }
  void PutBigID(const uint64_t& value) { _Fixed(ISXF_BIGID, &value, 8); }
  void PutSmallID(uint16_t value) { _Fixed(ISXF_SMALLID, &value, 2); }
  void PutTinyID(uint8_t value) { _Fixed(ISXF_TINYID, &value, 1); }
  void PutSmallEnum(uint8_t value) { _Fixed(ISXF_SMALLENUM, &value, 1); }
  void PutSmallVersion(uint8_t value) { _Fixed(ISXF_SMALLVERSION, &value, 1); }
  void PutVersion(uint16_t value) { _Fixed(ISXF_VERSION, &value, 2); }
  void PutEofSegNumber() { _Fixed(ISXF_EOFSEGNUMBER, nullptr, 0); }
  void PutBigSegNumber(uint32_t value) { _Fixed(ISXF_BIGSEGNUMBER, &value, 4); }
  void PutEofBigSegNumber() { _Fixed(ISXF_EOFBIGSEGNUMBER, nullptr, 0); }
  void PutCompactCommand(uint16_t value) { _Fixed(ISXF_COMPACTCOMMAND, &value, 2); }

 private:
  void _Fixed(unsigned char type, const void* payload, size_t n) {
    this->_CheckBound(n + 1);
    isxf_internal::PutFixed(this->_object, type, payload, n);
  }
  template <class V>
  void _Value(unsigned char type, const V& value) {
    if (value == 0) return PutVoid();
    _Fixed(type, &value, sizeof(V));
  }
  // count elements of unit bytes each.
  void _Prefixed(const char* where, unsigned char type, const void* data, size_t count,
                 size_t unit) {
    if (count == 0) return PutVoid();
    if (count > ISXF_MAX_PAYLOAD / unit) isxf_internal::ThrowTooLong(where, count * unit);
    const uint32_t length = static_cast<uint32_t>(count * unit);
    this->_CheckBound(static_cast<uint64_t>(length) + 5);
    isxf_internal::PutPrefixed(this->_object, type, length, data);
  }
};

}  // namespace Kelu

#endif  // KELU_ISXF_ISXFWRITER_H_
