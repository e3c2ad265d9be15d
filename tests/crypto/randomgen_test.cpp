/*
 * Checks the pool generator against blocks computed beforehand. A pool seeded in deterministic
 * mode must give AES blocks in a fixed order, and a deterministic reseed must start that order
 * again. Each request, typed value or range begins at a fresh block, so the tests can tell where a
 * draw comes from by the block it matches. Normal mode, auto-seeding and the typed, byte-string
 * and range helpers are checked against the same blocks. The CryptoPP-facing side of RandomPool is
 * covered too: channel output, taking entropy and cloning.
 */
#include "crypto/randomgen.h"

#include <cryptopp/filters.h>
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "crypto/randompool.h"

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using Kelu::Crypto::CRandomPoolGen;
using Kelu::Crypto::RandomPool;

// The pool in deterministic mode after mixing in "kestrum": key SHA-256("kestrum"),
// output blocks E(0), E(E(0)), ... under AES-256 with that key.
const char* const kKestrumBlocks[] = {
    "fa12972ab864408b245dfce42d0368c8",
    "1d5b796895c127cb3eb7e197951e03ce",
    "5b1e1bdaf7e081da80dc443b8ca73d37",
    "c8f0848279a00b29372d013c5e984f87",
};
// The same for an empty seed (key SHA-256 of nothing).
const char* const kEmptySeedFirstBlock = "a3c5053a7ae49d74a0c305c1a55950d4";

// Lowercase hex of n bytes in memory order, two digits per byte, so 16 drawn bytes compare against
// one 32-digit block string.
std::string Hex(const void* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

byteEx Bytes(const char* text) {
  return byteEx(reinterpret_cast<const unsigned char*>(text), strlen(text));
}

// One spare byte keeps the vector non-empty, so data() points at storage even for a draw of 0
// bytes.
std::string Draw(CRandomPoolGen& gen, size_t n) {
  std::vector<unsigned char> bytes(n + 1);
  gen.GenBlock(bytes.data(), n);
  return Hex(bytes.data(), n);
}

std::string Draw(RandomPool& pool, size_t n) {
  std::vector<unsigned char> bytes(n + 1);
  pool.GenerateBlock(bytes.data(), n);
  return Hex(bytes.data(), n);
}

const byteEx kSeed = Bytes("kestrum");

TEST(RandomPool, DeterministicOutputIsAesOfZeroBlocksUnderHashOfSeed) {
  CRandomPoolGen gen(kSeed, true);
  EXPECT_EQ(Draw(gen, 16), kKestrumBlocks[0]);
  EXPECT_EQ(Draw(gen, 16), kKestrumBlocks[1]);
  EXPECT_EQ(Draw(gen, 32), std::string(kKestrumBlocks[2]) + kKestrumBlocks[3]);

  // An empty seed is still hashed into a key, so its first block is fixed as well.
  CRandomPoolGen empty(byteEx(), true);
  EXPECT_EQ(Draw(empty, 16), kEmptySeedFirstBlock);
}

TEST(RandomPool, EachRequestStartsAFreshBlock) {
  // 20 bytes take two blocks (16 + 4); the next request starts at the third.
  CRandomPoolGen gen(kSeed, true);
  EXPECT_EQ(Draw(gen, 20), std::string(kKestrumBlocks[0]) + std::string(kKestrumBlocks[1], 8));
  EXPECT_EQ(Draw(gen, 16), kKestrumBlocks[2]);

  // Two requests of 8 bytes are not one of 16.
  CRandomPoolGen halves(kSeed, true);
  // std::string(block, 16) keeps 16 hex digits, which is 8 bytes. The second half of block 0 is
  // dropped and never served, because the next request moves on to block 1.
  EXPECT_EQ(Draw(halves, 8), std::string(kKestrumBlocks[0], 16));
  EXPECT_EQ(Draw(halves, 8), std::string(kKestrumBlocks[1], 16));
}

// Draws 100 bytes in normal mode first, so the pool has a key and history of its own before the
// reseed.
TEST(RandomPool, DeterministicMixInForgetsEarlierHistory) {
  CRandomPoolGen used(Bytes("other seed"), false);
  Draw(used, 100);
  // A deterministic reseed leaves no trace of the earlier seed or draws. The first block matches a
  // fresh generator's, and matches again after a second reseed.
  used.Reseed(kSeed, true);
  EXPECT_EQ(Draw(used, 16), kKestrumBlocks[0]);
  used.Reseed(kSeed, true);
  EXPECT_EQ(Draw(used, 16), kKestrumBlocks[0]);
}

TEST(RandomPool, NormalMixInChainsTheOldKey) {
  // Key after one normal mix-in: SHA-256(32 zero bytes, seed); after two:
  // SHA-256(that key, seed). The seed block stays zero until a draw; drawing
  // in deterministic mode adds no clock, so the first block shows the key.
  RandomPool once(false);
  once.IncorporateEntropy(kSeed.data(), kSeed.size());
  once.SetDeterministic(true);
  EXPECT_EQ(Draw(once, 16), "a51f8b59cafa827d53cc23db059bcd8d");

  RandomPool twice(false);
  twice.IncorporateEntropy(kSeed.data(), kSeed.size());
  twice.IncorporateEntropy(kSeed.data(), kSeed.size());
  twice.SetDeterministic(true);
  EXPECT_EQ(Draw(twice, 16), "c22feacd19892df81f5f4d02777babe6");
}

// With the same seed, normal mode neither gives the deterministic first block nor repeats a block
// between draws.
TEST(RandomPool, NormalModeDrawsDifferFromDeterministicOnes) {
  CRandomPoolGen normal(kSeed, false);
  const std::string first = Draw(normal, 16);
  EXPECT_NE(first, kKestrumBlocks[0]);
  EXPECT_NE(Draw(normal, 16), first);
}

TEST(RandomPool, ChannelOutputGoesToTheNamedChannel) {
  RandomPool pool(true);
  pool.IncorporateEntropy(kSeed.data(), kSeed.size());
  std::string sink_text;
  CryptoPP::StringSink sink(sink_text);
  pool.GenerateIntoBufferedTransformation(sink, CryptoPP::DEFAULT_CHANNEL, 16);
  EXPECT_EQ(Hex(sink_text.data(), sink_text.size()), kKestrumBlocks[0]);
  // A request for 0 bytes adds nothing to the sink; its text stays at the 16 bytes of the first
  // call.
  pool.GenerateIntoBufferedTransformation(sink, CryptoPP::DEFAULT_CHANNEL, 0);
  EXPECT_EQ(sink_text.size(), 16u);
  EXPECT_TRUE(pool.CanIncorporateEntropy());
}

TEST(CRandomPoolGen, AutoSeededGeneratorsDiffer) {
  CRandomPoolGen a;
  CRandomPoolGen b;
  const std::string x = Draw(a, 32);
  // Two default generators are seeded apart from each other, and one generator's successive draws
  // differ too.
  EXPECT_NE(x, Draw(b, 32));
  EXPECT_NE(x, Draw(a, 32));
}

TEST(CRandomPoolGen, EmptyRequestWritesNothingAndKeepsTheSequence) {
  CRandomPoolGen gen(kSeed, true);
  unsigned char guard = 0xA5;
  // A length of 0 writes nothing, even with a null buffer. It uses up no block, since the next
  // draw still matches block 0.
  gen.GenBlock(&guard, 0);
  EXPECT_EQ(guard, 0xA5);
  gen.GenBlock(nullptr, 0);
  EXPECT_EQ(Draw(gen, 16), kKestrumBlocks[0]);
}

TEST(CRandomPoolGen, TypedValuesComeFromFreshBlocksInHostOrder) {
  CRandomPoolGen gen(kSeed, true);
  const uint64_t u64 = gen.GenUInt64();
  const uint32_t u32 = gen.GenUInt32();
  const uint16_t u16 = gen.GenUInt16();
  // Each typed value takes a new block, and its bytes in memory equal that block's leading bytes.
  // The 64-bit value gives 16 digits of block 0, the 32-bit one 8 digits of block 1, the 16-bit
  // one 4 digits of block 2.
  EXPECT_EQ(Hex(&u64, 8), std::string(kKestrumBlocks[0], 16));
  EXPECT_EQ(Hex(&u32, 4), std::string(kKestrumBlocks[1], 8));
  EXPECT_EQ(Hex(&u16, 2), std::string(kKestrumBlocks[2], 4));
}

TEST(CRandomPoolGen, GenBytesReplacesOnlyItsOwnCopy) {
  CRandomPoolGen gen(kSeed, true);
  byteEx out = Bytes("shared content");
  const byteEx other = out;
  // The copy `other` keeps its text while `out` is overwritten with 16 drawn bytes.
  gen.GenBytes(out, 16);
  EXPECT_EQ(other, Bytes("shared content"));
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(Hex(out.data(), out.size()), kKestrumBlocks[0]);

  const byteEx fresh = gen.GenBytes(16);
  EXPECT_EQ(Hex(fresh.data(), fresh.size()), kKestrumBlocks[1]);
  // A length of 0 leaves `out` empty rather than keeping its earlier bytes.
  gen.GenBytes(out, 0);
  EXPECT_TRUE(out.empty());
}

TEST(CRandomPoolGen, RangesStayInsideTheirBoundsGivenInEitherOrder) {
  CRandomPoolGen gen(kSeed, true);
  EXPECT_EQ(gen.GenRange(7u, 7u), 7u);
  EXPECT_EQ(gen.GenRange(uint64_t{1} << 40, uint64_t{1} << 40), uint64_t{1} << 40);
  std::set<uint32_t> seen;
  // 200 draws from a range of three values, given high bound first, must hit each of 10, 11 and
  // 12.
  for (int i = 0; i < 200; ++i) {
    const uint32_t v = gen.GenRange(12u, 10u);
    EXPECT_GE(v, 10u);
    EXPECT_LE(v, 12u);
    seen.insert(v);
    const uint64_t w = gen.GenRange(uint64_t{5}, uint64_t{3});
    EXPECT_GE(w, 3u);
    EXPECT_LE(w, 5u);
  }
  EXPECT_EQ(seen.size(), 3u);

  // Both orders draw the same value from the same sequence.
  CRandomPoolGen a(kSeed, true);
  CRandomPoolGen b(kSeed, true);
  EXPECT_EQ(a.GenRange(100u, 1000u), b.GenRange(1000u, 100u));
  // The whole range gives the fresh value itself.
  CRandomPoolGen c(kSeed, true);
  const uint32_t whole = a.GenRange(0u, 0xFFFFFFFFu);
  EXPECT_EQ(whole, (c.GenUInt32(), c.GenUInt32()));
}

TEST(CRandomPoolGen, CloningThePoolIsRefused) {
  RandomPool pool(true);
  EXPECT_THROW(pool.Clone(), CryptoPP::NotImplemented);
}

}  // namespace
