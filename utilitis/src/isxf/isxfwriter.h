// CISXFWriter: turns typed values into ISXF elements (isxf/isxfbasic.h) and
// writes them, one element per call, to a data sink or straight into a memory
// buffer, charging each element's whole size to the bound before its first
// byte. The bytes are the same on every host (little-endian numbers and wide
// units, the x87 form of a long double). Over a sink each piece (type byte,
// length, payload) is one Write call, except a wide text's units on a
// big-endian host, converted and written 64 at a time; a sink that takes
// fewer bytes is given the rest again, and one that takes none fails with
// isxfExp 2. Over a CByteIO the same bytes land at the cursor, so a memory
// image equals a sink image of the same calls.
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

#include "data/byteorder.h"
#include "data/x87float.h"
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

// One fixed element: the type byte, then n payload bytes (already in the
// element's byte order).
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

// One length-prefixed element of bytes.
template <class S>
inline void PutPrefixed(S* sink, unsigned char type, uint32_t length, const void* data) {
  unsigned char prefix[4];
  StoreLittleEndian(prefix, length);
  Put(sink, &type, 1);
  Put(sink, prefix, 4);
  Put(sink, data, length);
}
inline void PutPrefixed(CByteIO* io, unsigned char type, uint32_t length, const void* data) {
  unsigned char* at = io->Claim(size_t(length) + 5);
  at[0] = type;
  StoreLittleEndian(at + 1, length);
  memcpy(at + 5, data, length);
}

// One wide text element of count characters: their little-endian units
// straight from the text where that is the host's order, else converted a
// piece at a time.
template <class S>
inline void PutWide(S* sink, const wchar_t* text, uint32_t count) {
  if (kHostLittleEndian) return PutPrefixed(sink, ISXF_WSTRING, count * 4, text);
  unsigned char prefix[4];
  StoreLittleEndian(prefix, count * 4);
  const unsigned char type = ISXF_WSTRING;
  Put(sink, &type, 1);
  Put(sink, prefix, 4);
  unsigned char units[256];
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < 64 ? count - done : 64;
    StoreLittleEndianUnits(units, text + done, n);
    Put(sink, units, size_t(n) * 4);
    done += n;
  }
}
inline void PutWide(CByteIO* io, const wchar_t* text, uint32_t count) {
  unsigned char* at = io->Claim(size_t(count) * 4 + 5);
  at[0] = ISXF_WSTRING;
  StoreLittleEndian(at + 1, count * 4);
  StoreLittleEndianUnits(at + 5, text, count);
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
  // As PutDouble, but void only when every bit is zero: -0.0 is written with
  // its sign, so that every double reads back bit for bit.
  void PutDoubleBits(const double& value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    if (bits == 0) return PutVoid();
    _Number(ISXF_DOUBLE, value);
  }
  // 16 bytes: the x87 80-bit form (data/x87float.h: where the host's long
  // double is another form it is converted, rounding as said there), then
  // six zero bytes.
  void PutLongDouble(const long double& value) {
    if (value == 0) return PutVoid();
    unsigned char payload[16] = {};
    LongDoubleToX87(value, payload);
    _Fixed(ISXF_LONGDOUBLE, payload, 16);
  }
  void PutBool(bool value) { value ? _Fixed(ISXF_BOOL, nullptr, 0) : PutVoid(); }
  // Text, wide text (4 bytes per character) and blobs; a null pointer with
  // length 0 is void. Longer than ISXF_MAX_PAYLOAD bytes: isxfExp 2.
  void PutString(const stringEx& text) {
    _Prefixed("CISXFWriter::PutString", ISXF_STRING, text.data(), text.size());
  }
  void PutString(const char* text, uint32_t length) {
    _Prefixed("CISXFWriter::PutString", ISXF_STRING, text, length);
  }
  void PutWString(const wstringEx& text) {
    _Wide("CISXFWriter::PutWString", text.data(), text.size());
  }
  void PutWString(const wchar_t* text, uint32_t count) {
    _Wide("CISXFWriter::PutWString", text, count);
  }
  void PutBlob(const byteEx& bytes) {
    _Prefixed("CISXFWriter::PutBlob", ISXF_BLOB, bytes.data(), bytes.size());
  }
  void PutBlob(const void* bytes, uint32_t size) {
    _Prefixed("CISXFWriter::PutBlob", ISXF_BLOB, bytes, size);
  }

  // Identifier and control kinds: always written with their payload.
  void PutCtrlCode(uint8_t value) { _Number(ISXF_CTRLCODE, value); }
  void PutSegNumber(uint16_t value) { _Number(ISXF_SEGNUMBER, value); }
  void PutEnum(uint32_t value) { _Number(ISXF_ENUM, value); }
  void PutID(uint32_t value) { _Number(ISXF_ID, value); }
  void PutSize(uint32_t value) { _Number(ISXF_SIZE, value); }
  void PutBigSize(const uint64_t& value) { _Number(ISXF_BIGSIZE, value); }
  void PutCommand(uint32_t value) { _Number(ISXF_COMMAND, value); }
  void PutBigID(const uint64_t& value) { _Number(ISXF_BIGID, value); }
  void PutSmallID(uint16_t value) { _Number(ISXF_SMALLID, value); }
  void PutTinyID(uint8_t value) { _Number(ISXF_TINYID, value); }
  void PutSmallEnum(uint8_t value) { _Number(ISXF_SMALLENUM, value); }
  void PutSmallVersion(uint8_t value) { _Number(ISXF_SMALLVERSION, value); }
  void PutVersion(uint16_t value) { _Number(ISXF_VERSION, value); }
  void PutEofSegNumber() { _Fixed(ISXF_EOFSEGNUMBER, nullptr, 0); }
  void PutBigSegNumber(uint32_t value) { _Number(ISXF_BIGSEGNUMBER, value); }
  void PutEofBigSegNumber() { _Fixed(ISXF_EOFBIGSEGNUMBER, nullptr, 0); }
  void PutCompactCommand(uint16_t value) { _Number(ISXF_COMPACTCOMMAND, value); }

 private:
  void _Fixed(unsigned char type, const void* payload, size_t n) {
    this->_CheckBound(n + 1);
    isxf_internal::PutFixed(this->_object, type, payload, n);
  }
  // The type byte and value's little-endian bytes.
  template <class V>
  void _Number(unsigned char type, V value) {
    unsigned char payload[sizeof(V)];
    StoreLittleEndian(payload, value);
    _Fixed(type, payload, sizeof(V));
  }
  template <class V>
  void _Value(unsigned char type, V value) {
    if (value == 0) return PutVoid();
    _Number(type, value);
  }
  // The length of count units of unit bytes, charged with its element's
  // head. Throws isxfExp 2 when it does not fit the length field.
  uint32_t _ChargePrefixed(const char* where, size_t count, size_t unit) {
    if (count > ISXF_MAX_PAYLOAD / unit) isxf_internal::ThrowTooLong(where, count * unit);
    const uint32_t length = static_cast<uint32_t>(count * unit);
    this->_CheckBound(static_cast<uint64_t>(length) + 5);
    return length;
  }
  void _Prefixed(const char* where, unsigned char type, const void* data, size_t length) {
    if (length == 0) return PutVoid();
    isxf_internal::PutPrefixed(this->_object, type, _ChargePrefixed(where, length, 1), data);
  }
  void _Wide(const char* where, const wchar_t* text, size_t count) {
    if (count == 0) return PutVoid();
    _ChargePrefixed(where, count, 4);
    isxf_internal::PutWide(this->_object, text, static_cast<uint32_t>(count));
  }
};

}  // namespace Kelu

#endif  // KELU_ISXF_ISXFWRITER_H_
