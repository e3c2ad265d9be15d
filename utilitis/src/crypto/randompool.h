// RandomPool: the random-number generator behind Crypto::CRandomPoolGen, on
// Crypto++'s generator interface. Everything mixed in is hashed with SHA-256
// into a 256-bit key; a 128-bit seed block is encrypted again and again with
// AES-256 under that key, each encryption giving the next 16 output bytes.
//
// Deterministic mode: a mix-in restarts the pool from that input alone (the
// seed block is zeroed) and generation reads no clock, so equal seeds and
// equal sequences of request sizes give equal output. Normal mode: every
// mix-in keeps the old key's influence and every request adds the clock to
// the seed block first.
//
// Each request starts a fresh block: the unused tail of the last block of a
// request is lost, so two requests of 8 bytes differ from one of 16.
//
// Failures are Crypto++'s own exceptions (CryptoPP::Exception and the standard
// allocation failure); CRandomPoolGen turns the former into crrndgenExp.
// Thread-safety: one object is used by one thread at a time.
#ifndef KELU_CRYPTO_RANDOMPOOL_H_
#define KELU_CRYPTO_RANDOMPOOL_H_

#include <cryptopp/aes.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/secblock.h>
#include <stddef.h>

namespace Kelu {
namespace Crypto {

class RandomPool : public CryptoPP::RandomNumberGenerator {
 public:
  // A pool not yet mixed (key and seed blocks zero); mix a seed in before
  // drawing from it.
  explicit RandomPool(bool deterministic);
  // Deletes the cipher; the key and seed blocks are wiped.
  ~RandomPool() override;

  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  // Key = SHA-256 of (deterministic: input; normal: old key, input); in
  // deterministic mode the seed block is zeroed as well.
  void IncorporateEntropy(const CryptoPP::byte* input, size_t length) override;
  bool CanIncorporateEntropy() const override { return true; }
  // Puts length output bytes into target on channel; 0 changes nothing.
  void GenerateIntoBufferedTransformation(CryptoPP::BufferedTransformation& target,
                                          const std::string& channel,
                                          CryptoPP::lword length) override;

  bool IsDeterministic() const { return deterministic_; }
  void SetDeterministic(bool deterministic) { deterministic_ = deterministic; }

 private:
  CryptoPP::FixedSizeSecBlock<CryptoPP::byte, 32> key_;
  CryptoPP::FixedSizeSecBlock<CryptoPP::byte, 16> seed_;
  CryptoPP::AES::Encryption* cipher_;
  bool keyed_;  // cleared by every mix-in; generation keys the cipher afresh
  bool deterministic_;
};

// A RandomPool in normal mode seeded with 32 bytes of the system's
// non-blocking generator. Throws CryptoPP::OS_RNG_Err when that generator
// cannot be opened or read.
class AutoSeededRandomPool : public RandomPool {
 public:
  AutoSeededRandomPool();
};

}  // namespace Crypto
}  // namespace Kelu

#endif  // KELU_CRYPTO_RANDOMPOOL_H_
