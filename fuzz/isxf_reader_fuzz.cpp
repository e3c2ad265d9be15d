// Fuzz target for the ISXF reader. Any input is decoded element by element
// (PeekNextType, then the getter of that kind) by a memory reader and by a
// stream reader that gets one byte per Read; properties:
//  - both back ends decode the same elements and end the same way (the same
//    failure code, or the end of the input);
//  - whatever was decoded, written again with the writer and decoded again,
//    gives the same values (zero values come back as void, which is how the
//    writer writes them);
//  - nothing is read outside the input (AddressSanitizer);
//  - the input's first 10 bytes as an x87 value and its next 16 as an IEEE
//    binary128 value convert between the two forms as the x87 form's
//    conversions promise: an x87 value in its canonical encoding comes back
//    from binary128 unchanged, every conversion lands on a canonical
//    encoding, and on x86-64 both directions agree with the compiler's own
//    conversions (NaNs only by being NaNs).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "data/byteio.h"
#include "data/byteorder.h"
#include "data/dataobject.h"
#include "data/x87float.h"
#include "isxf/isxfreader.h"
#include "isxf/isxfwriter.h"

namespace {

using namespace Kelu;

// One decoded element: its kind (ISXF_VOID for a zero value of a value
// kind), a number (floating values by their bits) and the payload bytes.
struct Element {
  int type;
  uint64_t number;
  std::string bytes;
  bool operator==(const Element& o) const {
    return type == o.type && number == o.number && bytes == o.bytes;
  }
};

struct Decoded {
  std::vector<Element> elements;
  int failure = 0;  // isxfExp code, 0 when the input ended cleanly
  bool operator==(const Decoded& o) const {
    return elements == o.elements && failure == o.failure;
  }
};

template <class V>
uint64_t Bits(V value) {
  uint64_t bits = 0;
  memcpy(&bits, &value, sizeof(V));
  return bits;
}

template <class R>
Element DecodeOne(R& r) {
  const int type = r.PeekNextType();
  Element e{type, 0, std::string()};
  auto number = [&](uint64_t value) {
    if (value == 0 && type < ISXF_CTRLCODE) e.type = ISXF_VOID;
    e.number = value;
  };
  switch (type) {
    case ISXF_VOID: r.IgnoreNext(); break;
    case ISXF_UINT8: number(r.GetUInt8()); break;
    case ISXF_UINT16: number(r.GetUInt16()); break;
    case ISXF_UINT32: number(r.GetUInt32()); break;
    case ISXF_UINT64: number(r.GetUInt64()); break;
    case ISXF_FLOAT: {
      const float v = r.GetFloat();
      if (v == 0) e.type = ISXF_VOID; else e.number = Bits(v);
      break;
    }
    case ISXF_DOUBLE: {
      const double v = r.GetDouble();
      if (v == 0) e.type = ISXF_VOID; else e.number = Bits(v);
      break;
    }
    case ISXF_LONGDOUBLE: {
      // By its x87 form, the same on every host for the values a host keeps.
      const long double v = r.GetLongDouble();
      unsigned char x87[X87_SIZE];
      LongDoubleToX87(v, x87);
      if (v == 0) e.type = ISXF_VOID; else e.bytes.assign(reinterpret_cast<const char*>(x87), X87_SIZE);
      break;
    }
    case ISXF_BOOL: r.GetBool(); break;
    case ISXF_STRING: {
      const stringEx s = r.GetString();
      if (s.empty()) e.type = ISXF_VOID; else e.bytes.assign(s.data(), s.size());
      break;
    }
    case ISXF_WSTRING: {
      const wstringEx s = r.GetWString();
      if (s.empty()) e.type = ISXF_VOID;
      else e.bytes.assign(reinterpret_cast<const char*>(s.data()), s.size() * 4);
      break;
    }
    case ISXF_BLOB: {
      const byteEx b = r.GetBlob();
      if (b.empty()) e.type = ISXF_VOID;
      else e.bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case ISXF_CTRLCODE: e.number = r.GetCtrlCode(); break;
    case ISXF_SEGNUMBER: e.number = r.GetSegNumber(); break;
    case ISXF_ENUM: e.number = r.GetEnum(); break;
    case ISXF_ID: e.number = r.GetID(); break;
    case ISXF_SIZE: e.number = r.GetSize(); break;
    case ISXF_BIGSIZE: e.number = r.GetBigSize(); break;
    case ISXF_COMMAND: e.number = r.GetCommand(); break;
    case ISXF_BIGID: e.number = r.GetBigID(); break;
    case ISXF_SMALLID: e.number = r.GetSmallID(); break;
    case ISXF_TINYID: e.number = r.GetTinyID(); break;
    case ISXF_SMALLENUM: e.number = r.GetSmallEnum(); break;
    case ISXF_SMALLVERSION: e.number = r.GetSmallVersion(); break;
    case ISXF_VERSION: e.number = r.GetVersion(); break;
    case ISXF_EOFSEGNUMBER: r.GetEofSegNumber(); break;
    case ISXF_BIGSEGNUMBER: e.number = r.GetBigSegNumber(); break;
    case ISXF_EOFBIGSEGNUMBER: r.GetEofBigSegNumber(); break;
    case ISXF_COMPACTCOMMAND: e.number = r.GetCompactCommand(); break;
    default: r.IgnoreNext(); break;  // unknown: throws code 3
  }
  return e;
}

template <class R>
Decoded Decode(R& r) {
  Decoded d;
  try {
    while (!r.IsEof()) d.elements.push_back(DecodeOne(r));
  } catch (const isxfExp& e) {
    d.failure = e.code;
  }
  return d;
}

template <class V>
V FromBits(uint64_t bits) {
  V value;
  memcpy(&value, &bits, sizeof(V));
  return value;
}

void Encode(const std::vector<Element>& elements, byteEx& image) {
  CByteIO io(&image);
  CISXFWriter<CByteIO> w(io, MIN_INT64);
  for (const Element& e : elements) {
    const uint64_t n = e.number;
    switch (e.type) {
      case ISXF_VOID: w.PutVoid(); break;
      case ISXF_UINT8: w.PutUInt8(static_cast<uint8_t>(n)); break;
      case ISXF_UINT16: w.PutUInt16(static_cast<uint16_t>(n)); break;
      case ISXF_UINT32: w.PutUInt32(static_cast<uint32_t>(n)); break;
      case ISXF_UINT64: w.PutUInt64(n); break;
      case ISXF_FLOAT: w.PutFloat(FromBits<float>(n)); break;
      case ISXF_DOUBLE: w.PutDouble(FromBits<double>(n)); break;
      case ISXF_LONGDOUBLE:
        w.PutLongDouble(LongDoubleFromX87(reinterpret_cast<const unsigned char*>(e.bytes.data())));
        break;
      case ISXF_BOOL: w.PutBool(true); break;
      case ISXF_STRING: w.PutString(e.bytes.data(), static_cast<uint32_t>(e.bytes.size())); break;
      case ISXF_WSTRING:
        w.PutWString(reinterpret_cast<const wchar_t*>(e.bytes.data()),
                     static_cast<uint32_t>(e.bytes.size() / 4));
        break;
      case ISXF_BLOB: w.PutBlob(e.bytes.data(), static_cast<uint32_t>(e.bytes.size())); break;
      case ISXF_CTRLCODE: w.PutCtrlCode(static_cast<uint8_t>(n)); break;
      case ISXF_SEGNUMBER: w.PutSegNumber(static_cast<uint16_t>(n)); break;
      case ISXF_ENUM: w.PutEnum(static_cast<uint32_t>(n)); break;
      case ISXF_ID: w.PutID(static_cast<uint32_t>(n)); break;
      case ISXF_SIZE: w.PutSize(static_cast<uint32_t>(n)); break;
      case ISXF_BIGSIZE: w.PutBigSize(n); break;
      case ISXF_COMMAND: w.PutCommand(static_cast<uint32_t>(n)); break;
      case ISXF_BIGID: w.PutBigID(n); break;
      case ISXF_SMALLID: w.PutSmallID(static_cast<uint16_t>(n)); break;
      case ISXF_TINYID: w.PutTinyID(static_cast<uint8_t>(n)); break;
      case ISXF_SMALLENUM: w.PutSmallEnum(static_cast<uint8_t>(n)); break;
      case ISXF_SMALLVERSION: w.PutSmallVersion(static_cast<uint8_t>(n)); break;
      case ISXF_VERSION: w.PutVersion(static_cast<uint16_t>(n)); break;
      case ISXF_EOFSEGNUMBER: w.PutEofSegNumber(); break;
      case ISXF_BIGSEGNUMBER: w.PutBigSegNumber(static_cast<uint32_t>(n)); break;
      case ISXF_EOFBIGSEGNUMBER: w.PutEofBigSegNumber(); break;
      case ISXF_COMPACTCOMMAND: w.PutCompactCommand(static_cast<uint16_t>(n)); break;
    }
  }
}

// A source that hands out one byte per Read.
class TrickleSource : public TDataSource {
 public:
  TrickleSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool IsOk() override { return true; }
  bool IsEof() override { return at_ >= size_; }
  size_t Read(void* buffer, size_t length) override {
    if (at_ >= size_ || length == 0) return 0;
    *static_cast<uint8_t*>(buffer) = data_[at_++];
    return 1;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

using U128 = unsigned __int128;

// The integer bit of an x87 value says whether its exponent is 0.
bool CanonicalX87(const unsigned char* x87) {
  const uint64_t m = LoadLittleEndian<uint64_t>(x87);
  const int biased = LoadLittleEndian<uint16_t>(x87 + 8) & 0x7FFF;
  return (m >> 63) == (biased != 0 ? 1u : 0u);
}

void CheckX87Conversions(const uint8_t* data) {
  unsigned char x87[X87_SIZE];
  memcpy(x87, data, X87_SIZE);
  U128 quadBits = 0;
  for (int i = 15; i >= 0; --i) quadBits = quadBits << 8 | data[X87_SIZE + i];

  const U128 wide = data_internal::X87ToIEEE(x87, 15, 112);
  unsigned char back[X87_SIZE];
  data_internal::IEEEToX87(wide, 15, 112, back);
  KELU_FUZZ_CHECK(CanonicalX87(back));
  if (CanonicalX87(x87)) KELU_FUZZ_CHECK(memcmp(back, x87, X87_SIZE) == 0);
  unsigned char narrowed[X87_SIZE];
  data_internal::IEEEToX87(quadBits, 15, 112, narrowed);
  KELU_FUZZ_CHECK(CanonicalX87(narrowed));
  unsigned char again[X87_SIZE];
  data_internal::IEEEToX87(data_internal::X87ToIEEE(narrowed, 15, 112), 15, 112, again);
  KELU_FUZZ_CHECK(memcmp(again, narrowed, X87_SIZE) == 0);

#if KELU_X87_LONG_DOUBLE && defined(__SIZEOF_FLOAT128__)
  const auto IsNaN128 = [](U128 bits) {
    return (static_cast<unsigned>(bits >> 112) & 0x7FFF) == 0x7FFF && (bits << 16) != 0;
  };
  if (CanonicalX87(x87)) {
    long double ld = 0;
    memcpy(&ld, x87, X87_SIZE);
    const __float128 quad = ld;
    U128 want;
    memcpy(&want, &quad, sizeof want);
    KELU_FUZZ_CHECK(ld != ld ? IsNaN128(wide) : want == wide);
    const double dbl = static_cast<double>(ld);
    uint64_t dblBits;
    memcpy(&dblBits, &dbl, 8);
    const U128 got64 = data_internal::X87ToIEEE(x87, 11, 52);
    KELU_FUZZ_CHECK(dbl != dbl ? ((got64 >> 52) & 0x7FF) == 0x7FF && (got64 << 76) != 0
                               : got64 == dblBits);
  }
  if (!IsNaN128(quadBits)) {
    __float128 in;
    memcpy(&in, &quadBits, sizeof in);
    const long double want = static_cast<long double>(in);
    KELU_FUZZ_CHECK(memcmp(&want, narrowed, X87_SIZE) == 0);
  }
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= X87_SIZE + 16) CheckX87Conversions(data);

  // The memory reader reads a view of the input in place, so any read past
  // its end is caught by the sanitizer.
  byteEx input(byteEx::ATTACH, data, size);
  CByteIO io(&input);
  CISXFReader<CByteIO> memory(io, MIN_INT64);
  const Decoded first = Decode(memory);

  TrickleSource trickle(data, size);
  CISXFReader<TDataSource> stream(trickle, static_cast<int64_t>(size));
  KELU_FUZZ_CHECK(Decode(stream) == first);

  byteEx image;
  Encode(first.elements, image);
  CByteIO again(&image);
  CISXFReader<CByteIO> reread(again, MIN_INT64);
  const Decoded second = Decode(reread);
  KELU_FUZZ_CHECK(second.failure == 0);
  KELU_FUZZ_CHECK(second.elements == first.elements);
  return 0;
}
