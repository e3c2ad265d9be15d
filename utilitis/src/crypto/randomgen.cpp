#include "crypto/randomgen.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "crypto/randompool.h"
#include "string/errmsg.h"

namespace Kelu {
namespace Crypto {

namespace {

// Runs work; a Crypto++ failure leaves as crrndgenExp with Crypto++'s error
// type as its code.
template <class Work>
void Guarded(const char* where, const char* what, Work work) {
  try {
    work();
  } catch (const CryptoPP::Exception& failure) {
    throw crrndgenExp(CErrMsg(where, what).Field("error msg", failure.what()).Text(),
                      static_cast<int32_t>(failure.GetErrorType()));
  }
}

// The low + (value modulo the span) of the range operations; a span that wraps
// to 0 is the whole range of the type.
template <class U>
U InRange(U bound1, U bound2, U value) {
  const U low = std::min(bound1, bound2);
  const U span = std::max(bound1, bound2) - low + 1;
  return span == 0 ? value : low + value % span;
}

}  // namespace

CRandomPoolGen::CRandomPoolGen() KL_THROWS(crrndgenExp) : _pool(nullptr) {
  Guarded("CRandomPoolGen::CRandomPoolGen", "error create auto seeded random generator",
          [this] { _pool = new AutoSeededRandomPool; });
}

CRandomPoolGen::CRandomPoolGen(const byteEx& seed, bool deterministic) KL_THROWS(crrndgenExp)
    : _pool(nullptr) {
  Guarded("CRandomPoolGen::CRandomPoolGen", "error create random generator", [&] {
    std::unique_ptr<RandomPool> pool(new RandomPool(deterministic));
    pool->IncorporateEntropy(seed.data(), seed.size());
    _pool = pool.release();
  });
}

void CRandomPoolGen::Reseed(const byteEx& seed, bool deterministic) KL_THROWS(crrndgenExp) {
  Guarded("CRandomPoolGen::CRandomPoolGen", "error reseed random generator", [&] {
    _pool->SetDeterministic(deterministic);
    _pool->IncorporateEntropy(seed.data(), seed.size());
  });
}

void CRandomPoolGen::GenBlock(void* output, size_t count) KL_THROWS(crrndgenExp) {
  Guarded("CRandomPoolGen::GenBlock", "error generate random block",
          [&] { _pool->GenerateBlock(static_cast<CryptoPP::byte*>(output), count); });
}

uint64_t CRandomPoolGen::GenUInt64() KL_THROWS(crrndgenExp) {
  uint64_t value;
  GenBlock(&value, sizeof(value));
  return value;
}

uint32_t CRandomPoolGen::GenUInt32() KL_THROWS(crrndgenExp) {
  uint32_t value;
  GenBlock(&value, sizeof(value));
  return value;
}

uint16_t CRandomPoolGen::GenUInt16() KL_THROWS(crrndgenExp) {
  uint16_t value;
  GenBlock(&value, sizeof(value));
  return value;
}

void CRandomPoolGen::GenBytes(byteEx& out, size_t count) KL_THROWS(crrndgenExp) {
  out.clear();
  if (count == 0) return;
  out.reserve(count);
  GenBlock(out.begin().base(), count);
  out.set_size(count);
}

byteEx CRandomPoolGen::GenBytes(size_t count) KL_THROWS(crrndgenExp) {
  byteEx out;
  GenBytes(out, count);
  return out;
}

uint32_t CRandomPoolGen::GenRange(uint32_t bound1, uint32_t bound2) KL_THROWS(crrndgenExp) {
  return InRange(bound1, bound2, GenUInt32());
}

uint64_t CRandomPoolGen::GenRange(uint64_t bound1, uint64_t bound2) KL_THROWS(crrndgenExp) {
  return InRange(bound1, bound2, GenUInt64());
}

void CRandomPoolGen::__DestroyImp(RandomPool* pool) KL_THROWS(crrndgenExp) {
  // Crypto++'s destructors do not throw: wiping the key and seed blocks and
  // deleting the cipher cannot fail.
  delete pool;
}

}  // namespace Crypto
}  // namespace Kelu
