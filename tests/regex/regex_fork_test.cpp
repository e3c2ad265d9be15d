// A program shared by threads, and a fork while they grow its automata.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/sanitizer.h"
#include "regex/regex.h"
#include "regex_test_util.h"

namespace Kelu {
namespace {

using rx_test::Compiled;
using rx_test::CompileInto;

// A subject of a's and b's; the pattern below matches it when it holds an a
// with at least 16 characters after it.
std::string RandomSubject(std::mt19937& random) {
  std::string subject(64, 'b');
  for (char& c : subject) c = random() % 2 == 0 ? 'a' : 'b';
  return subject;
}

bool Expected(const std::string& subject) {
  const size_t a = subject.find('a');
  return a != std::string::npos && a + 16 < subject.size();
}

// The pattern's automaton has about 2^17 states: the threads keep adding
// states (under the program's lock) and replacing full generations, so a
// fork is likely to meet one of them inside. Each child matches at once with
// the same program.
TEST(RegexFork, AChildForkedWhileThreadsGrowASharedProgramMatches) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  Compiled c;
  ASSERT_EQ(0, CompileInto(&c, std::string("(a|b)*a(a|b){16}"), RX_ADVANCED));
  std::atomic<bool> stop(false);
  std::atomic<int> wrong(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      while (!stop.load()) {
        const std::string s = RandomSubject(random);
        rx_match m[1];
        if ((rx_exec(&c.handle, s.data(), s.size(), nullptr, 1, m, RX_NOSUB) == 0) != Expected(s)) {
          ++wrong;
        }
      }
    });
  }
  const int forks = kelu_test::kSanitized ? 10 : 40;
  int hung = 0;
  int failed = 0;
  std::mt19937 random(99);
  for (int f = 0; f < forks; ++f) {
    const std::string s = RandomSubject(random);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      rx_match m[1];
      _exit((rx_exec(&c.handle, s.data(), s.size(), nullptr, 1, m, RX_NOSUB) == 0) == Expected(s)
                ? 0
                : 1);
    }
    const int status = kelu_test::WaitBounded(pid, pid, 5, 0.001);
    if (status == kelu_test::kTimedOut) {
      ++hung;
    } else if (status != 0) {
      ++failed;
    }
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, hung) << "of " << forks << " children";
  EXPECT_EQ(0, failed);
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
}  // namespace Kelu
