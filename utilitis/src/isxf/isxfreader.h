// CISXFReader: reads ISXF elements (isxf/isxfbasic.h) one at a time from a
// data source or straight from a memory buffer, charging every byte it takes
// to the bound before taking it. Each getter verifies the type byte first: the
// expected kind reads its payload; a void element gives zero, false or empty
// for the value kinds and fails for the identifier and control kinds; any
// other kind fails with the type byte consumed and the payload left unread.
// The predicates (IsNext...) and PeekNextType look at the next type byte and
// hold it, charged once, for the next getter.
//
// Over a CByteIO the reader reads the cursor's buffer in place; built with
// MIN_INT64 it is bounded by the bytes after the cursor. The view getters
// (GetStringView, GetBlobView, and GetBlob into a byteEx) hand out read-only
// views of the payload inside that buffer, valid while it lives unchanged.
//
// Outside data is trusted for nothing: data that ends inside an element
// (a short source, a memory buffer shorter than the bound) fails with
// isxfExp 2 and no byte that was not delivered is used; a length field is
// charged to the bound and checked against a memory buffer before anything is
// allocated, and a long payload from a stream is read in growing pieces, so a
// huge length in a short input fails before it costs memory.
//
// Failures: isxfExp 1 (wrong kind, void identifier), 2 (bound, data that
// ends, caller's buffer too small), 3 (unknown type in IgnoreNext); the data
// source's own failures pass unchanged; std::bad_alloc for copied payloads.
//
// Thread-safety: one reader and its data object are used by one thread.
//
//   CByteIO io(&image);
//   CISXFReader<CByteIO> reader(io, MIN_INT64);
//   uint32_t count = reader.GetSize();
//   stringEx name;
//   reader.GetString(name);
#ifndef KELU_ISXF_ISXFREADER_H_
#define KELU_ISXF_ISXFREADER_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "data/byteorder.h"
#include "data/x87float.h"
#include "isxf/isxfbasic.h"
#include "string/bytex.h"
#include "string/stringex.h"

namespace Kelu {

// T: TDataSource, CBufferedSeekableSource<CSysFile> or CByteIO.
template <class T>
class CISXFReader : public CISXFBasic<T> {
  using Base = CISXFBasic<T>;
  static constexpr bool kMemory = std::is_same<T, CByteIO>::value;
  template <class R>
  using MemoryOnly = typename std::enable_if<std::is_same<T, CByteIO>::value, R>::type;

 public:
  // Reads object within bound bytes; MIN_INT64 is unlimited, over a CByteIO
  // the bytes after its cursor.
  CISXFReader(T& object, int64_t bound) KL_NOTHROW : CISXFReader(&object, bound) {}
  CISXFReader(T* object, int64_t bound) KL_NOTHROW : Base(object, _Bound(object, bound)),
                                                     _peekedType(-1) {}

  // ---------------------------------------------------------------------------
  // Type verification and peeking
  // ---------------------------------------------------------------------------

  // Consumes the next type byte (a held one without a charge): true when it
  // is expected (its payload follows), false when it is ISXF_VOID (nothing
  // follows). Any other type throws isxfExp 1.
  bool _GetAndVerifyType(int expected) {
    int type = _peekedType;
    if (type != -1) {
      _peekedType = -1;
    } else {
      this->_CheckBound(1);
      unsigned char byte;
      this->_Fetch(&byte, 1);
      type = byte;
    }
    if (type == expected) return true;
    if (type == ISXF_VOID) return false;
    isxf_internal::ThrowWrongType(expected, type);
  }
  // The next element's type, 0 to 255; the byte is held, not consumed.
  int PeekNextType() {
    if (_peekedType == -1) {
      this->_CheckBound(1);
      unsigned char byte;
      this->_Fetch(&byte, 1);
      _peekedType = byte;
    }
    return _peekedType;
  }
  // The next type is type or ISXF_VOID.
  bool IsNextType(int type) {
    const int next = PeekNextType();
    return next == type || next == ISXF_VOID;
  }
  // Value kinds match their own type or void; the others match exactly.
  bool IsNextVoid() { return PeekNextType() == ISXF_VOID; }
  bool IsNextUInt8() { return IsNextType(ISXF_UINT8); }
  bool IsNextUInt16() { return IsNextType(ISXF_UINT16); }
  bool IsNextUInt32() { return IsNextType(ISXF_UINT32); }
  bool IsNextUInt64() { return IsNextType(ISXF_UINT64); }
  bool IsNextFloat() { return IsNextType(ISXF_FLOAT); }
  bool IsNextDouble() { return IsNextType(ISXF_DOUBLE); }
  bool IsNextLongDouble() { return IsNextType(ISXF_LONGDOUBLE); }
  bool IsNextBool() { return IsNextType(ISXF_BOOL); }
  bool IsNextString() { return IsNextType(ISXF_STRING); }
  bool IsNextWString() { return IsNextType(ISXF_WSTRING); }
  bool IsNextBlob() { return IsNextType(ISXF_BLOB); }
  bool IsNextCtrlCode() { return PeekNextType() == ISXF_CTRLCODE; }
  bool IsNextSegNumber() { return PeekNextType() == ISXF_SEGNUMBER; }
  bool IsNextEnum() { return PeekNextType() == ISXF_ENUM; }
  bool IsNextID() { return PeekNextType() == ISXF_ID; }
  bool IsNextSize() { return PeekNextType() == ISXF_SIZE; }
  bool IsNextBigSize() { return PeekNextType() == ISXF_BIGSIZE; }
  bool IsNextCommand() { return PeekNextType() == ISXF_COMMAND; }
  bool IsNextBigID() { return PeekNextType() == ISXF_BIGID; }
  bool IsNextSmallID() { return PeekNextType() == ISXF_SMALLID; }
  bool IsNextTinyID() { return PeekNextType() == ISXF_TINYID; }
  bool IsNextSmallEnum() { return PeekNextType() == ISXF_SMALLENUM; }
  bool IsNextSmallVersion() { return PeekNextType() == ISXF_SMALLVERSION; }
  bool IsNextVersion() { return PeekNextType() == ISXF_VERSION; }
  bool IsNextEofSegNumber() { return PeekNextType() == ISXF_EOFSEGNUMBER; }
  bool IsNextBigSegNumber() { return PeekNextType() == ISXF_BIGSEGNUMBER; }
  bool IsNextEofBigSegNumber() { return PeekNextType() == ISXF_EOFBIGSEGNUMBER; }
  bool IsNextCompactCommand() { return PeekNextType() == ISXF_COMPACTCOMMAND; }

  // ---------------------------------------------------------------------------
  // Numbers and booleans: a void element gives 0, +0.0 or false. Values come
  // back bit for bit (NaNs, infinities, -0.0).
  // ---------------------------------------------------------------------------

  uint8_t GetUInt8() { return _Value<uint8_t>(ISXF_UINT8); }
  uint16_t GetUInt16() { return _Value<uint16_t>(ISXF_UINT16); }
  uint32_t GetUInt32() { return _Value<uint32_t>(ISXF_UINT32); }
  uint64_t GetUInt64() { return _Value<uint64_t>(ISXF_UINT64); }
  float GetFloat() { return _Value<float>(ISXF_FLOAT); }
  double GetDouble() { return _Value<double>(ISXF_DOUBLE); }
  // The x87 80-bit value in the first 10 of the 16 payload bytes (converted
  // where the host's long double is another form; see data/x87float.h).
  long double GetLongDouble() {
    if (!_GetAndVerifyType(ISXF_LONGDOUBLE)) return 0.0L;
    this->_CheckBound(16);
    unsigned char payload[16];
    this->_Fetch(payload, 16);
    return LongDoubleFromX87(payload);
  }
  bool GetBool() { return _GetAndVerifyType(ISXF_BOOL); }

  // ---------------------------------------------------------------------------
  // Identifiers, sizes, versions and control codes: never void (isxfExp 1
  // with the kind's own message).
  // ---------------------------------------------------------------------------

  uint8_t GetCtrlCode() {
    return _Id<uint8_t>(ISXF_CTRLCODE, "CISXFReader::GetCtrlCode", "control code can't be void");
  }
  uint16_t GetSegNumber() {
    return _Id<uint16_t>(ISXF_SEGNUMBER, "CISXFReader::GetSegNumber",
                         "segment number can't be void");
  }
  uint32_t GetEnum() {
    return _Id<uint32_t>(ISXF_ENUM, "CISXFReader::GetEnum", "enumeration can't be void");
  }
  uint32_t GetID() {
    return _Id<uint32_t>(ISXF_ID, "CISXFReader::GetID", "identification can't be void");
  }
  uint32_t GetSize() {
    return _Id<uint32_t>(ISXF_SIZE, "CISXFReader::GetSize", "size can't be void");
  }
  uint64_t GetBigSize() {
    return _Id<uint64_t>(ISXF_BIGSIZE, "CISXFReader::GetBigSize", "big size can't be void");
  }
  uint32_t GetCommand() {
    return _Id<uint32_t>(ISXF_COMMAND, "CISXFReader::GetCommand", "command code can't be void");
  }
  uint64_t GetBigID() {
    return _Id<uint64_t>(ISXF_BIGID, "CISXFReader::GetBigID", "identification can't be void");
  }
  uint16_t GetSmallID() {
    return _Id<uint16_t>(ISXF_SMALLID, "CISXFReader::GetSmallID",
                         "small identification can't be void");
  }
  uint8_t GetTinyID() {
    return _Id<uint8_t>(ISXF_TINYID, "CISXFReader::GetTinyID",
                        "tiny identification can't be void");
  }
  uint8_t GetSmallEnum() {
    return _Id<uint8_t>(ISXF_SMALLENUM, "CISXFReader::GetSmallEnum",
                        "small enumeration can't be void");
  }
  uint8_t GetSmallVersion() {
    return _Id<uint8_t>(ISXF_SMALLVERSION, "CISXFReader::GetSmallVersion",
                        "small version can't be void");
  }
  uint16_t GetVersion() {
    return _Id<uint16_t>(ISXF_VERSION, "CISXFReader::GetVersion", "version can't be void");
  }
  void GetEofSegNumber() {
    if (!_GetAndVerifyType(ISXF_EOFSEGNUMBER)) {
      isxf_internal::ThrowVoid("CISXFReader::GetEofSegNumber",
                               "segment ending number can't be void");
    }
  }
  uint32_t GetBigSegNumber() {
    return _Id<uint32_t>(ISXF_BIGSEGNUMBER, "CISXFReader::GetBigSegNumber",
                         "big segment number can't be void");
  }
  void GetEofBigSegNumber() {
    if (!_GetAndVerifyType(ISXF_EOFBIGSEGNUMBER)) {
      isxf_internal::ThrowVoid("CISXFReader::GetEofBigSegNumber",
                               "big segment ending number can't be void");
    }
  }
  uint16_t GetCompactCommand() {
    return _Id<uint16_t>(ISXF_COMPACTCOMMAND, "CISXFReader::GetCompactCommand",
                         "compact command code can't be void");
  }

  // ---------------------------------------------------------------------------
  // Text, wide text and blobs. A void element empties the target (clear()),
  // gives an empty result, or a zero character at index 0 of a caller's text
  // buffer. Copies get a terminator (text) or none (blobs). A wide text's
  // length that is no multiple of 4 loses its last 1 to 3 bytes.
  // ---------------------------------------------------------------------------

  // Copies into target; the by-value form returns a new string.
  void GetString(stringEx& target) { _Copy(target, ISXF_STRING); }
  stringEx GetString() {
    stringEx result;
    _Copy(result, ISXF_STRING);
    return result;
  }
  // Copies into buffer (size bytes: the text and a zero byte) and returns the
  // text's length; with no buffer the payload is skipped and 0 returned.
  // Throws isxfExp 2 when size is too small (the payload stays unread).
  uint32_t GetString(char* buffer, uint32_t size) {
    if (!_GetAndVerifyType(ISXF_STRING)) {
      if (buffer != nullptr && size != 0) buffer[0] = '\0';
      return 0;
    }
    const uint32_t length = _Length();
    if (buffer != nullptr && uint64_t(size) < uint64_t(length) + 1) {
      isxf_internal::ThrowTooSmall("CISXFReader::GetString", length, size);
    }
    if (!_Payload(buffer, length)) return 0;
    buffer[length] = '\0';
    return length;
  }
  void GetWString(wstringEx& target) { _Copy(target, ISXF_WSTRING); }
  wstringEx GetWString() {
    wstringEx result;
    _Copy(result, ISXF_WSTRING);
    return result;
  }
  // size counts characters: the whole characters and a zero one must fit.
  uint32_t GetWString(wchar_t* buffer, uint32_t size) {
    if (!_GetAndVerifyType(ISXF_WSTRING)) {
      if (buffer != nullptr && size != 0) buffer[0] = L'\0';
      return 0;
    }
    const uint32_t length = _Length();
    if (buffer != nullptr && uint64_t(size) < uint64_t(length / 4) + 1) {
      isxf_internal::ThrowTooSmall("CISXFReader::GetWString", length, uint64_t(size) * 4);
    }
    if (!_Payload(buffer, length)) return 0;
    LittleEndianUnitsInPlace(buffer, length / 4);
    buffer[length / 4] = L'\0';
    return length / 4;
  }
  // Over a stream: a copy. Over a CByteIO: target becomes a view of the
  // payload inside the buffer (nothing allocated or copied).
  void GetBlob(byteEx& target) { _Blob(target, std::integral_constant<bool, kMemory>(), _NoGate()); }
  // GetString (stringEx&), GetBlob (byteEx&) and GetStringView with a gate:
  // gate(length) runs once the payload's length is read and charged to the
  // bound, before anything is allocated or read for the payload, and may
  // throw to refuse it (the payload then stays unread).
  template <class Gate>
  void GetString(stringEx& target, Gate gate) {
    _Copy(target, ISXF_STRING, gate);
  }
  template <class Gate>
  void GetBlob(byteEx& target, Gate gate) {
    _Blob(target, std::integral_constant<bool, kMemory>(), gate);
  }
  template <class Gate, class R = void>
  MemoryOnly<R> GetStringView(stringEx& target, Gate gate) {
    const unsigned char* at;
    uint32_t length;
    if (!_View(ISXF_STRING, at, length, gate)) return target.clear();
    target.attach(reinterpret_cast<const char*>(at), length);
  }
  // A copy, over every back end.
  byteEx GetBlob() {
    byteEx result;
    _Copy(result, ISXF_BLOB);
    return result;
  }
  // Copies into buffer (size bytes) and returns the count; with no buffer
  // the payload is skipped and 0 returned. Throws isxfExp 2 when size is too
  // small (the payload stays unread).
  uint32_t GetBlob(void* buffer, uint32_t size) {
    if (!_GetAndVerifyType(ISXF_BLOB)) return 0;
    const uint32_t length = _Length();
    if (buffer != nullptr && size < length) {
      isxf_internal::ThrowTooSmall("CISXFReader::GetBlob", length, size);
    }
    return _Payload(buffer, length) ? length : 0;
  }

  // Memory only: views of the payload inside the cursor's buffer.
  template <class R = void>
  MemoryOnly<R> GetStringView(stringEx& target) {
    GetStringView(target, _NoGate());
  }
  template <class R = stringEx>
  MemoryOnly<R> GetStringView() {
    stringEx result;
    GetStringView(result);
    return result;
  }
  template <class R = byteEx>
  MemoryOnly<R> GetBlobView() {
    byteEx result;
    _Blob(result, std::true_type(), _NoGate());
    return result;
  }

  // ---------------------------------------------------------------------------
  // Skipping
  // ---------------------------------------------------------------------------

  // Consumes the next element whole, whatever its known kind. An unknown type
  // throws isxfExp 3 and stays held.
  void IgnoreNext() {
    const int type = PeekNextType();
    if (!IsKnownISXFType(type)) isxf_internal::ThrowUnknown(type);
    switch (type) {
      case ISXF_VOID: _peekedType = -1; break;
      case ISXF_UINT8: GetUInt8(); break;
      case ISXF_UINT16: GetUInt16(); break;
      case ISXF_UINT32: GetUInt32(); break;
      case ISXF_UINT64: GetUInt64(); break;
      case ISXF_FLOAT: GetFloat(); break;
      case ISXF_DOUBLE: GetDouble(); break;
      case ISXF_LONGDOUBLE: GetLongDouble(); break;
      case ISXF_BOOL: GetBool(); break;
      case ISXF_STRING: GetString(static_cast<char*>(nullptr), 0); break;
      case ISXF_WSTRING: GetWString(static_cast<wchar_t*>(nullptr), 0); break;
      case ISXF_BLOB: GetBlob(static_cast<void*>(nullptr), 0); break;
      case ISXF_CTRLCODE: GetCtrlCode(); break;
      case ISXF_SEGNUMBER: GetSegNumber(); break;
      case ISXF_ENUM: GetEnum(); break;
      case ISXF_ID: GetID(); break;
      case ISXF_SIZE: GetSize(); break;
      case ISXF_BIGSIZE: GetBigSize(); break;
      case ISXF_COMMAND: GetCommand(); break;
      case ISXF_BIGID: GetBigID(); break;
      case ISXF_SMALLID: GetSmallID(); break;
      case ISXF_TINYID: GetTinyID(); break;
      case ISXF_SMALLENUM: GetSmallEnum(); break;
      case ISXF_SMALLVERSION: GetSmallVersion(); break;
      case ISXF_VERSION: GetVersion(); break;
      case ISXF_EOFSEGNUMBER: GetEofSegNumber(); break;
      case ISXF_BIGSEGNUMBER: GetBigSegNumber(); break;
      case ISXF_EOFBIGSEGNUMBER: GetEofBigSegNumber(); break;
      case ISXF_COMPACTCOMMAND: GetCompactCommand(); break;
    }
  }

  // The held type byte, -1 when none.
  int32_t GetPeekedType() const KL_NOTHROW { return _peekedType; }

 private:
  static int64_t _Bound(const void*, int64_t bound) KL_NOTHROW { return bound; }
  static int64_t _Bound(const CByteIO* io, int64_t bound) KL_NOTHROW {
    if (bound != MIN_INT64) return bound;
    const uint64_t size = io->GetBuffer()->size();
    return static_cast<int64_t>(size - io->GetPosition());  // negative past the end
  }

  // A fixed payload: charged, then taken as a little-endian number.
  template <class V>
  V _Number() {
    this->_CheckBound(sizeof(V));
    unsigned char payload[sizeof(V)];
    this->_Fetch(payload, sizeof(V));
    return LoadLittleEndian<V>(payload);
  }
  template <class V>
  V _Value(int type) {
    if (!_GetAndVerifyType(type)) return V();
    return _Number<V>();
  }
  template <class V>
  V _Id(int type, const char* where, const char* what) {
    if (!_GetAndVerifyType(type)) isxf_internal::ThrowVoid(where, what);
    return _Number<V>();
  }

  // The 32-bit length field, charged 4.
  uint32_t _Length() { return _Number<uint32_t>(); }
  // Charges length and fails at once when a memory buffer holds fewer bytes.
  void _ChargePayload(uint32_t length) {
    this->_CheckBound(length);
    const uint64_t available = isxf_internal::Available(this->_object);
    if (length > available) this->_FailShort(length, available);
  }
  // Charges length, then reads the payload into buffer or, without one,
  // skips it. Returns whether a buffer was filled.
  bool _Payload(void* buffer, uint32_t length) {
    _ChargePayload(length);
    if (buffer == nullptr) {
      this->Skip(length);
      return false;
    }
    this->_Fetch(buffer, length);
    return true;
  }

  // The gate of the getters without one.
  struct _NoGate {
    void operator()(uint32_t) const KL_NOTHROW {}
  };

  // Copies one element of kind type into target (stringEx, wstringEx or
  // byteEx): length bytes into its own storage, then its element count.
  template <class S, class Gate = _NoGate>
  void _Copy(S& target, int type, Gate gate = Gate()) {
    if (!_GetAndVerifyType(type)) return target.clear();
    const uint32_t length = _Length();
    _ChargePayload(length);
    gate(length);
    using E = typename S::value_type;
    // Storage for length bytes as whole elements, and the terminator.
    auto elements = [](size_t bytes) { return (bytes + sizeof(E) - 1) / sizeof(E) + S::TERM; };
    target.clear();
    try {
      // A stream's length is believed only as far as the bytes arrive.
      constexpr size_t kStep = 1 << 20;
      size_t got = 0;
      while (got < length) {
        size_t want = length;
        if (!kMemory && length > kStep) {
          const size_t doubled = got < kStep ? kStep : 2 * got;
          if (doubled < want) want = doubled;
        }
        target.reserve(elements(want));
        this->_Fetch(reinterpret_cast<unsigned char*>(const_cast<E*>(target.data())) + got,
                     want - got);
        got = want;
      }
    } catch (...) {
      target.clear();
      throw;
    }
    const size_t count = length / sizeof(E);
    _HostUnits(const_cast<E*>(target.data()), count);
    if (S::TERM != 0) {
      target.reserve(count + 1);
      target.terminate_at(count);
    } else {
      target.set_size(count);
    }
  }

  // Wide text arrives in little-endian units; bytes need nothing.
  static void _HostUnits(wchar_t* text, size_t count) KL_NOTHROW {
    LittleEndianUnitsInPlace(text, count);
  }
  static void _HostUnits(char*, size_t) KL_NOTHROW {}
  static void _HostUnits(unsigned char*, size_t) KL_NOTHROW {}

  // The view getters: true with the payload's place, false for void.
  template <class Gate>
  bool _View(int type, const unsigned char*& at, uint32_t& length, Gate gate) {
    if (!_GetAndVerifyType(type)) return false;
    length = _Length();
    _ChargePayload(length);
    gate(length);
    at = this->_object->GetPointer();
    this->_object->SeekCurrent(length);
    return true;
  }
  template <class Gate>
  void _Blob(byteEx& target, std::true_type, Gate gate) {
    const unsigned char* at;
    uint32_t length;
    if (!_View(ISXF_BLOB, at, length, gate)) return target.clear();
    target.attach(at, length);
  }
  template <class Gate>
  void _Blob(byteEx& target, std::false_type, Gate gate) {
    _Copy(target, ISXF_BLOB, gate);
  }

  int32_t _peekedType;  // -1: none held
};

}  // namespace Kelu

#endif  // KELU_ISXF_ISXFREADER_H_
