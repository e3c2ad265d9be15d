// The store's binary image reader. The input is an image: read in place from
// a block of exactly its size (so an overread shows under AddressSanitizer)
// and from a source that is not seekable and hands out one byte per read,
// both give the same outcome (success, or the same failure code) and the same
// store, also where they stop part way. An image that reads whole is written
// again, and that image reads and writes back to the same bytes. A store whose
// names and texts are the input's bytes comes back from its image with every
// byte, and so do numbers whose bits are the input's first bytes (-0.0 and
// NaN payloads too). All of it holds under any locale (the C locale unless KELU_FUZZ_LOCALE
// names another).
#include <stdlib.h>

#include <string>

#include "data/dataobject.h"
#include "fuzz_util.h"
#include "registry/registry.h"
#include "registry_fuzz_util.h"
#include "string/numbers.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;

class TrickleSource : public Kelu::TDataSource {
 public:
  TrickleSource(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool IsOk() override { return true; }
  bool IsEof() override { return p_ >= end_; }
  size_t Read(void* buffer, size_t length) override {
    if (length == 0 || p_ >= end_) return 0;
    *static_cast<uint8_t*>(buffer) = *p_++;
    return 1;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Loads with f; the regExp code, 0 for none.
template <class F>
int Load(F f) {
  try {
    f();
  } catch (Kelu::regExp& e) {
    return e.code == 0 ? -1 : e.code;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelu_fuzz::UseFuzzLocale();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const kelu_fuzz::Exact<char> exact(raw);

  CFakeRegistry inPlace(CFakeRegistry::closed_t{});
  const int memoryCode =
      Load([&] { inPlace.Open(static_cast<const void*>(exact.data()), exact.size()); });
  CFakeRegistry streamed(CFakeRegistry::closed_t{});
  TrickleSource source(data, size);
  const int streamCode = Load([&] { streamed.Open(source, Kelu::MIN_INT64); });
  {
    CFakeRegistry bytes = kelu_fuzz::ByteStore(raw.substr(0, 64));
    std::string bits = raw.substr(0, 8);
    bits.resize(8);
    bytes.WriteRawValue("d", bits.data(), 4, Kelu::T_DWORD);
    bytes.WriteRawValue("q", bits.data(), 8, Kelu::T_QWORD);
    bytes.WriteRawValue("f", bits.data(), 8, Kelu::T_FLOAT8);
    byteEx image;
    bytes.Save(image);
    CFakeRegistry back(CFakeRegistry::closed_t{});
    KELU_FUZZ_CHECK(Load([&] { back.Open(image); }) == 0);
    KELU_FUZZ_CHECK(kelu_fuzz::SameTree(bytes, back, false));
    KELU_FUZZ_CHECK(back.IsEqual(bytes, true));
  }

  KELU_FUZZ_CHECK(memoryCode == streamCode);
  KELU_FUZZ_CHECK(inPlace.IsOpen() && streamed.IsOpen());
  KELU_FUZZ_CHECK(inPlace.IsEqual(streamed, true));
  if (memoryCode != 0) return 0;

  byteEx first;
  KELU_FUZZ_CHECK(Load([&] { inPlace.Save(first); }) == 0);
  KELU_FUZZ_CHECK(!inPlace.HasChanged(true));
  CFakeRegistry again(CFakeRegistry::closed_t{});
  KELU_FUZZ_CHECK(Load([&] { again.Open(first); }) == 0);
  byteEx second;
  again.Save(second);
  KELU_FUZZ_CHECK(first.size() == second.size());
  KELU_FUZZ_CHECK(first.compare(second) == 0);
  return 0;
}
