// The per-thread converters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/conv_test_util.h"
#include "TextConv/convfuncs.h"
#include "TextConv/sysconv.h"
#include "common/fresh.h"
#include "platform/procinit.h"

namespace {

using Kelu::GetThreadSysConv;
using Kelu::GetThreadUTF8Conv;
using Kelu::ReleaseThreadConverters;
using Kelu::stringEx;
using Kelu::TTextConv;
using kelu_test::Report;
using kelu_test::S;
using kelu_test::Str;
using kelu_test::W;
using kelu_test::WStr;

TEST(ThreadConv, OneThreadKeepsItsConvertersOthersGetTheirOwn) {
  TTextConv* sys = GetThreadSysConv();
  TTextConv* utf8 = GetThreadUTF8Conv();
  EXPECT_EQ(sys, GetThreadSysConv());
  EXPECT_EQ(utf8, GetThreadUTF8Conv());
  TTextConv* other = nullptr;
  std::thread([&] {
    other = GetThreadSysConv();
    EXPECT_EQ(other, GetThreadSysConv());
    ReleaseThreadConverters();
  }).join();
  EXPECT_NE(sys, other);
}

// A release on a thread without converters changes nothing there (the thread
// still gets working converters) nor on any other thread.
TEST(ThreadConv, ReleaseWithoutConvertersDoesNothing) {
  TTextConv* mine = GetThreadSysConv();
  TTextConv* made = nullptr;
  std::thread([&] {
    ReleaseThreadConverters();
    ReleaseThreadConverters();
    made = GetThreadUTF8Conv();
    EXPECT_EQ(made, GetThreadUTF8Conv());
    EXPECT_EQ("abc", Str(Kelu::WStrToUTF8Str(W(L"abc"))));
    ReleaseThreadConverters();
  }).join();
  EXPECT_NE(nullptr, made);
  EXPECT_EQ(mine, GetThreadSysConv());
  EXPECT_EQ("abc", Str(Kelu::WStrToSysStr(W(L"abc"))));
}

TEST(ThreadConv, ConvertersAreMadeAgainAfterARelease) {
  std::thread([] {
    EXPECT_EQ(L"\u00E9", WStr(Kelu::UTF8StrToWStr(S("\xC3\xA9"))));
    ReleaseThreadConverters();
    TTextConv* again = GetThreadUTF8Conv();
    EXPECT_EQ(again, GetThreadUTF8Conv());
    EXPECT_EQ(L"\u00E9", WStr(Kelu::UTF8StrToWStr(S("\xC3\xA9"))));
    ReleaseThreadConverters();
  }).join();
}

// Threads that end without releasing their converters have them released by
// the thread-exit cleanup (the leak checker of the sanitizer build would
// report them otherwise).
TEST(ThreadConv, ThreadsThatEndWithoutReleasingLeakNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      EXPECT_EQ("abc", Str(Kelu::WStrToUTF8Str(W(L"abc"))));
      EXPECT_EQ("abc", Str(Kelu::WStrToSysStr(W(L"abc"))));
    });
  }
  for (auto& t : threads) t.join();
}

TEST(ThreadConvChild, DISABLED_Sharing) {
  std::thread([] {
    TTextConv* utf8 = GetThreadUTF8Conv();
    TTextConv* sys = GetThreadSysConv();
    Report("shared", utf8 == sys ? "yes" : "no");
    ReleaseThreadConverters();  // deletes the shared converter once
  }).join();
}

TEST(ThreadConv, Utf8SystemSharesOneConverterPerThread) {
  auto utf8 = kelu_test::RunChild("ThreadConvChild.DISABLED_Sharing",
                                  {{"LANG", "C.UTF-8"}, {"LC_ALL", ""}, {"LC_CTYPE", ""}});
  EXPECT_EQ("yes", utf8["shared"]);
  auto ascii = kelu_test::RunChild("ThreadConvChild.DISABLED_Sharing",
                                   {{"LANG", "C"}, {"LC_ALL", ""}, {"LC_CTYPE", ""}});
  EXPECT_EQ("no", ascii["shared"]);
}

// Many threads make the process's first conversion at once, then convert and
// release concurrently.
TEST(ThreadConvChild, DISABLED_Concurrent) {
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 8) {
      }
      for (int round = 0; round < 50; ++round) {
        const std::wstring text = L"thread " + std::to_wstring(i) + L" \u00E9\u20AC";
        if (WStr(Kelu::UTF8StrToWStr(Kelu::WStrToUTF8Str(W(text)))) != text) ++wrong;
        if (Str(Kelu::WStrToSysStr(W(L"ascii"))) != "ascii") ++wrong;
        if (round % 10 == 9) ReleaseThreadConverters();
      }
      if (i % 2 == 0) ReleaseThreadConverters();
    });
  }
  for (auto& t : threads) t.join();
  Report("wrong", std::to_string(wrong.load()));
}

TEST(ThreadConv, ConcurrentFirstUseAndReleaseInAFreshProcess) {
  for (const char* lang : {"C.UTF-8", "C"}) {
    auto facts = kelu_test::RunChild("ThreadConvChild.DISABLED_Concurrent",
                                     {{"LANG", lang}, {"LC_ALL", ""}, {"LC_CTYPE", ""}});
    EXPECT_EQ("0", facts["wrong"]) << lang;
  }
}

// A program that exits while threads convert: exit's handlers run while the
// threads make their first converters, clone them again after a release and
// convert. Each round is a child of this process, which never converts, so
// every child makes the process-wide objects itself.
TEST(ThreadConvChild, DISABLED_ExitWhileThreadsConvert) {
  const int rounds = kelu_test::kSanitized ? 40 : 100;
  int abnormal = 0;
  std::string first;
  for (int round = 0; round < rounds; ++round) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 3; ++i) {
        std::thread([round] {
          for (;;) {
            const Kelu::wstringEx wide = Kelu::UTF8StrToWStr(S("h\xC3\xA9llo"));
            Kelu::WStrToUTF8Str(wide);
            Kelu::SysStrToWStr(Kelu::WStrToSysStr(wide));
            if (round % 2 == 1) ReleaseThreadConverters();
          }
        }).detach();
      }
      usleep(static_cast<useconds_t>(round * 37 % 2000));
      exit(0);
    }
    const int status = kelu_test::WaitBounded(pid, pid, 5, 0.001);
    if (status != 0 && abnormal++ == 0) {
      first = std::to_string(round) + ": " + std::to_string(status);
    }
  }
  Report("abnormal", std::to_string(abnormal));
  Report("first", first);
}

TEST(ThreadConv, AProgramExitingWhileThreadsConvertEndsNormally) {
  for (const char* lang : {"C.UTF-8", "C"}) {
    auto facts = kelu_test::RunChild("ThreadConvChild.DISABLED_ExitWhileThreadsConvert",
                                     {{"LANG", lang}, {"LC_ALL", ""}, {"LC_CTYPE", ""}});
    EXPECT_EQ("0", facts["abnormal"]) << lang << ", first (round: status) " << facts["first"];
  }
}

// A child's first conversion: the UTF-8 and the system forms both ways; 0 when
// each gives back its text.
int ConvertInChild() {
  const std::wstring text = L"caf\u00E9";
  const bool utf8 = WStr(Kelu::UTF8StrToWStr(Kelu::WStrToUTF8Str(W(text)))) == text;
  const bool sys = Str(Kelu::WStrToSysStr(W(L"ascii"))) == "ascii";
  return utf8 && sys ? 0 : 1;
}

// Children forked while other threads make the process's first converters:
// at the fork a thread may hold the process lock, a back end's library lock or
// the C library's converter lock, or be half-way through loading a back end.
// Each child converts at once. Rounds as above: this process never converts.
TEST(ThreadConvChild, DISABLED_ForkWhileThreadsMakeTheirFirstConverters) {
  const int rounds = kelu_test::kSanitized ? 15 : 40;
  int abnormal = 0;
  std::string first;
  for (int round = 0; round < rounds; ++round) {
    const int status = kelu_test::RunInForkedChild([round] {
      for (int i = 0; i < 3; ++i) std::thread([] { ConvertInChild(); }).detach();
      // Forks while another thread holds the process lock when it can see
      // one, else once the threads had time to start.
      Kelu::CFastLock& lock = Kelu::GetProcessEnvLock();
      for (int spin = 0; spin < 100000 && lock.GetCount() < 0; ++spin) {
      }
      for (volatile int spin = 0; spin < round % 10 * 100; spin = spin + 1) {
      }
      fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) _exit(ConvertInChild());
      return kelu_test::WaitBounded(pid, pid, 2, 0.001);
    });
    if (status != 0 && abnormal++ == 0) {
      first = std::to_string(round) + ": " + std::to_string(status);
    }
  }
  Report("abnormal", std::to_string(abnormal));
  Report("first", first);
}

// The plainest form: a thread holds the process lock across the fork, as one
// making the process's converters does.
TEST(ThreadConvChild, DISABLED_ForkWhileAnotherThreadHoldsTheProcessLock) {
  const int status = kelu_test::RunInForkedChild([] {
    std::atomic<int> held(0);
    std::thread([&held] {
      Kelu::GetProcessEnvLock().Lock();
      held = 1;
      for (;;) pause();
    }).detach();
    while (held.load() == 0) {
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(ConvertInChild());
    return kelu_test::WaitBounded(pid, pid, 5);
  });
  Report("status", std::to_string(status));
}

TEST(ThreadConv, AChildForkedWhileConvertersAreMadeConverts) {
  for (const char* lang : {"C.UTF-8", "C"}) {
    const std::vector<std::pair<std::string, std::string>> env = {
        {"LANG", lang}, {"LC_ALL", ""}, {"LC_CTYPE", ""}};
    auto held = kelu_test::RunChild(
        "ThreadConvChild.DISABLED_ForkWhileAnotherThreadHoldsTheProcessLock", env);
    EXPECT_EQ("0", held["status"]) << lang;
    if (kelu_test::kAsan) continue;  // forks beside threads that allocate (kAsanForkReason)
    auto racing = kelu_test::RunChild(
        "ThreadConvChild.DISABLED_ForkWhileThreadsMakeTheirFirstConverters", env);
    EXPECT_EQ("0", racing["abnormal"]) << lang << ", first (round: status) " << racing["first"];
  }
}

}  // namespace
