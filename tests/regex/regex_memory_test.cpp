// The heap one search holds: the automata a program keeps take up to 8 MiB,
// twice that while a full set is being replaced, also when the search
// fills the new set as well. The heap is counted by replacing malloc and
// its kin in this test program (forwarding to the C library's own), which
// the sanitizers' allocators do not allow: there the test is skipped.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stddef.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
#include "regex/internal/rx_cache.h"
#include "regex/regex.h"
#include "regex/regex_test_util.h"

#ifndef KELU_TEST_SANITIZED

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);
}

namespace {

// Bytes allocated while counting, less those freed, and the most they came to.
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Count(int64_t delta) {
  const int64_t live = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

int64_t Size(void* p) { return p != nullptr ? static_cast<int64_t>(malloc_usable_size(p)) : 0; }

}  // namespace

extern "C" {

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  if (g_counting.load(std::memory_order_relaxed)) Count(Size(p));
  return p;
}

void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  if (g_counting.load(std::memory_order_relaxed)) Count(Size(p));
  return p;
}

void* realloc(void* old, size_t n) {
  const bool counting = g_counting.load(std::memory_order_relaxed);
  const int64_t before = counting ? Size(old) : 0;
  void* p = __libc_realloc(old, n);
  // A failed realloc leaves the block where it was.
  if (counting && (p != nullptr || n == 0)) Count(Size(p) - before);
  return p;
}

void free(void* p) {
  if (p != nullptr && g_counting.load(std::memory_order_relaxed)) Count(-Size(p));
  __libc_free(p);
}

}  // extern "C"

#endif  // KELU_TEST_SANITIZED

namespace Kelu {
namespace {

using rx_test::Compiled;
using rx_test::CompileInto;

#ifndef KELU_TEST_SANITIZED
// Counts the heap from its making to Stop.
struct HeapWindow {
  HeapWindow() {
    g_live.store(0);
    g_peak.store(0);
    g_counting.store(true);
  }
  void Stop() { g_counting.store(false); }
  ~HeapWindow() { Stop(); }
  int64_t Peak() const { return g_peak.load(); }
  int64_t Live() const { return g_live.load(); }
};
#endif

TEST(RegexMemory, OneSearchHoldsAtMostTwiceTheAutomataItKeeps) {
#ifdef KELU_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocators cannot be replaced to count the heap";
#else
  // Every 21-character window of random a/b text is a set of the automaton
  // of "(a|b)*a(a|b){20}": a scan over a megabyte fills the 8 MiB of a
  // generation again and again. The match runs from 0 to near the end.
  const int64_t kMiB = 1 << 20;
  std::mt19937 random(74);
  std::string subject(kMiB, 'a');
  for (char& c : subject) c = (random() & 1) ? 'b' : 'a';
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, std::string("(a|b)*a(a|b){20}"), RX_EXTENDED));
  rx_match m[1];
  HeapWindow heap;
  const int r = rx_exec(&h.handle, subject.data(), subject.size(), nullptr, 1, m, 0);
  heap.Stop();
  ASSERT_EQ(0, r);
  EXPECT_EQ(0, m[0].start);
  // The last 'a' with 20 characters after it ends the longest match.
  const int64_t end = static_cast<int64_t>(subject.rfind('a', subject.size() - 21)) + 21;
  EXPECT_EQ(end, m[0].end);
  // The search filled a set (else it proves nothing), held at most two, and
  // left at most one for the next call.
  EXPECT_GT(heap.Peak(), 8 * kMiB);
  EXPECT_LE(heap.Peak(), 16 * kMiB + kMiB / 2);
  EXPECT_LE(heap.Live(), 8 * kMiB + kMiB / 2);
#endif
}

// Several threads search one handle over texts that fill generation after
// generation, so that calls replace them under each other and take over
// the ones they replaced or work in their own: each gets the match a
// small model gives (from 0 to 21 past the last 'a' that has 20
// characters after it).
TEST(RegexMemory, ThreadsFillingGenerationsAtOnceAgree) {
  const size_t kLength = kelu_test::kSanitized ? 60000 : 200000;
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, std::string("(a|b)*a(a|b){20}"), RX_EXTENDED));
  std::vector<std::thread> threads;
  std::vector<int> bad(3, 0);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(100 + t);
      for (int round = 0; round < 3; ++round) {
        std::string subject(kLength, 'a');
        for (char& c : subject) c = (random() & 1) ? 'b' : 'a';
        const int64_t end = static_cast<int64_t>(subject.rfind('a', kLength - 21)) + 21;
        rx_match m[1];
        const int r = rx_exec(&h.handle, subject.data(), subject.size(), nullptr, 1, m, 0);
        if (r != 0 || m[0].start != 0 || m[0].end != end) ++bad[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 3; ++t) EXPECT_EQ(0, bad[t]) << "thread " << t;
  // No call is in the cache now, and it has been replaced.
  const uint64_t word = h.handle.program->cache->word.load();
  EXPECT_EQ(0u, word & 0xFFFFFFFFu);
  EXPECT_GT(word >> 32, 0u);
}

}  // namespace
}  // namespace Kelu
