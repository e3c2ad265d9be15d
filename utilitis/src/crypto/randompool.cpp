/*
 * Produces random bytes by encrypting a 16-byte seed block repeatedly with AES under a 32-byte
 * key. IncorporateEntropy hashes input into the key and clears keyed_; each request then keys the
 * cipher, in normal mode adds clock readings to the seed, and streams ciphertext out.
 */
#include "crypto/randompool.h"

#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "time/time.h"

namespace Kelu {
namespace Crypto {

RandomPool::RandomPool(bool deterministic)
    : cipher_(new CryptoPP::AES::Encryption), keyed_(false), deterministic_(deterministic) {
  memset(key_, 0, key_.size());
  memset(seed_, 0, seed_.size());
}

RandomPool::~RandomPool() { delete cipher_; }

void RandomPool::IncorporateEntropy(const CryptoPP::byte* input, size_t length) {
  CryptoPP::SHA256 hash;
  if (deterministic_) {
    memset(seed_, 0, seed_.size());
  } else {
    hash.Update(key_, key_.size());
  }
  hash.Update(input, length);
  hash.Final(key_);
  keyed_ = false;
}

void RandomPool::GenerateIntoBufferedTransformation(CryptoPP::BufferedTransformation& target,
                                                    const std::string& channel,
                                                    CryptoPP::lword length) {
  if (length == 0) return;
  // The flag stays clear: every request keys the cipher from the current key.
  if (!keyed_) cipher_->SetKey(key_, key_.size());
  if (!deterministic_) {
    uint64_t half[2];
    // Copied through memcpy into two 64-bit words; the sums wrap modulo 2^64.
    memcpy(half, seed_, sizeof(half));
    half[0] += static_cast<uint64_t>(CTime::Now().GetValue());
    half[1] += static_cast<uint64_t>(time(nullptr));
    memcpy(seed_, half, sizeof(half));
  }
  while (length != 0) {
    // Each ciphertext block is both output and the next input; for length 20, 16 bytes then 4 go
    // out, and the whole block stays as the new seed.
    cipher_->ProcessBlock(seed_);
    const size_t n = static_cast<size_t>(std::min<CryptoPP::lword>(seed_.size(), length));
    target.ChannelPut(channel, seed_, n);
    length -= n;
  }
}

AutoSeededRandomPool::AutoSeededRandomPool() : RandomPool(false) {
  CryptoPP::FixedSizeSecBlock<CryptoPP::byte, 32> seed;
  CryptoPP::OS_GenerateRandomBlock(false, seed, seed.size());
  IncorporateEntropy(seed, seed.size());
}

}  // namespace Crypto
}  // namespace Kelu
