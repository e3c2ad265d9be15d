// Crypto::CRandomPoolGen: the library's source of random bytes, an owning
// wrapper of one random pool (crypto/randompool.h) that reports every failure
// of the cryptographic library as Crypto::crrndgenExp (string/klexp.h; not a
// utilExp, so handlers of utilExp let it pass). Its code is Crypto++'s error
// type, its message names the operation and ends in "  error msg = " and
// Crypto++'s text. Any other exception inside an operation (an allocation
// failure) ends the process through the unexpected-exception handler.
//
//   Crypto::CRandomPoolGen random;             // seeded from the system
//   random.GenBlock(block, 4096);
//   Crypto::CRandomPoolGen replay(seed, true); // same seed, same bytes
//
// Thread-safety: one object is used by one thread at a time; separate objects
// are independent.
#ifndef KELU_CRYPTO_RANDOMGEN_H_
#define KELU_CRYPTO_RANDOMGEN_H_

#include <stddef.h>
#include <stdint.h>

#include "string/bytex.h"
#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {
namespace Crypto {

class RandomPool;

class CRandomPoolGen {
 public:
  // A pool in normal mode seeded with 32 bytes of the system's non-blocking
  // generator. crrndgenExp when that generator cannot be opened or read.
  CRandomPoolGen() KL_THROWS(crrndgenExp);
  // A pool with the given mode, seed mixed in. crrndgenExp.
  CRandomPoolGen(const byteEx& seed, bool deterministic) KL_THROWS(crrndgenExp);
  // Destroys the pool; a failure passes on unless another exception is
  // propagating.
  ~CRandomPoolGen() KL_THROWS(crrndgenExp) {
    RandomPool* pool = _pool;
    _pool = nullptr;
    __DestroyImp(pool);
  }

  CRandomPoolGen(const CRandomPoolGen&) = delete;
  CRandomPoolGen& operator=(const CRandomPoolGen&) = delete;

  // Sets the pool's mode for all later draws and mixes seed in. crrndgenExp.
  void Reseed(const byteEx& seed, bool deterministic) KL_THROWS(crrndgenExp);
  // Fills count bytes at output (count 0 writes nothing). crrndgenExp.
  void GenBlock(void* output, size_t count) KL_THROWS(crrndgenExp);

  // Values from fresh bytes in host byte order. crrndgenExp.
  uint64_t GenUInt64() KL_THROWS(crrndgenExp);
  uint32_t GenUInt32() KL_THROWS(crrndgenExp);
  uint16_t GenUInt16() KL_THROWS(crrndgenExp);
  // out = count fresh bytes (its old content dropped; other strings sharing it
  // keep theirs). crrndgenExp.
  void GenBytes(byteEx& out, size_t count) KL_THROWS(crrndgenExp);
  byteEx GenBytes(size_t count) KL_THROWS(crrndgenExp);
  // low + (fresh value modulo (high - low + 1)), the bounds in either order;
  // the plain remainder, without rejecting the uneven top of the range. Over
  // the whole range of the type the fresh value itself. crrndgenExp.
  uint32_t GenRange(uint32_t bound1, uint32_t bound2) KL_THROWS(crrndgenExp);
  uint64_t GenRange(uint64_t bound1, uint64_t bound2) KL_THROWS(crrndgenExp);

  // Destroys pool (null does nothing). Crypto++'s destructors do not throw, so
  // this cannot fail; the list is the one every operation here declares.
  static void __DestroyImp(RandomPool* pool) KL_THROWS(crrndgenExp);

 private:
  RandomPool* _pool;
};

}  // namespace Crypto
}  // namespace Kelu

#endif  // KELU_CRYPTO_RANDOMGEN_H_
