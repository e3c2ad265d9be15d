// Sharing across threads: copies of one string made, changed and released from
// several threads at once (meant to run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "string/stringex.h"
#include "string_test_util.h"

namespace {

using Kelu::stringEx;
using kelu_test::Str;

TEST(BufferThreads, CopiesOfOneSharedStringAreMadeAndReleasedConcurrently) {
  const stringEx shared(std::string(100, 'x').c_str());
  const char* block = shared.data();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> bad(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, &bad, block, t] {
      for (int i = 0; i < kRounds; ++i) {
        stringEx copy = shared;  // count + 1
        stringEx second(copy);   // count + 1
        if (copy.data() != block || second.size() != 100) bad.fetch_add(1);
        if (i % 4 == t % 4) {
          // The first change of a copy gives it a private block; the shared
          // block is never written.
          second.append("!");
          second[0] = 'y';
          if (second.data() == block || second[100] != '!') bad.fetch_add(1);
        }
      }  // both released
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(1, shared.use_count());
  EXPECT_EQ(std::string(100, 'x'), Str(shared));
}

TEST(BufferThreads, LastHolderInAnyThreadFreesTheStorage) {
  // Every thread gets a copy; the original goes first, so the last thread to
  // finish frees the block (ASan/LSan and TSan check the hand-over).
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    {
      stringEx text("shared text");
      for (int t = 0; t < 4; ++t) {
        stringEx copy = text;
        threads.emplace_back([copy]() mutable {
          stringEx again = copy;
          copy.release();
          EXPECT_EQ("shared text", Str(again));
        });
      }
    }
    for (std::thread& th : threads) th.join();
  }
}

}  // namespace
