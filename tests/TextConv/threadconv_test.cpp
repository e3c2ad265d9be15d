// The per-thread converters.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/conv_test_util.h"
#include "TextConv/convfuncs.h"
#include "TextConv/sysconv.h"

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

}  // namespace
