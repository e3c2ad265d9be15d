// The thread-local storage slot.
#include "thread/tlsslot.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/seam.h"
#include "common/text.h"
#include "thread/posix_thread.h"

namespace {

using Kelu::CTlsSlot;
using Kelu::tlsExp;
using kelu_test::Str;

TEST(TlsSlot, EachThreadSeesOnlyItsOwnValue) {
  CTlsSlot slot;
  int mine = 1;
  // A fresh slot reads null before any SetValue.
  EXPECT_EQ(nullptr, slot.GetValue());
  slot.SetValue(&mine);
  void* seen = &mine;
  std::thread([&] {
    seen = slot.GetValue();
    int theirs = 2;
    slot.SetValue(&theirs);
  }).join();
  // The new thread saw null, not &mine, and its own SetValue left this thread's value alone.
  EXPECT_EQ(nullptr, seen);
  EXPECT_EQ(&mine, slot.GetValue());
  slot.SetValue(nullptr);
  EXPECT_EQ(nullptr, slot.GetValue());
}

TEST(TlsSlot, SlotsAreIndependent) {
  CTlsSlot a;
  CTlsSlot b;
  int x = 0;
  a.SetValue(&x);
  EXPECT_EQ(nullptr, b.GetValue());
  // Each slot owns a separate pthread key.
  EXPECT_NE(a.GetKey(), b.GetKey());
}

TEST(TlsSlot, FailedKeyDeletionThrowsCode4UnlessUnwinding) {
  CTlsSlot* slot = new CTlsSlot;
  // Deleting the key behind the slot's back makes the destructor's own pthread_key_delete fail
  // with EINVAL. The destructor turns that into a thrown tlsExp with code 4.
  ASSERT_EQ(0, pthread_key_delete(slot->GetKey()));
  try {
    delete slot;
    FAIL() << "no exception";
  } catch (tlsExp& e) {
    EXPECT_EQ(4, e.code);
    EXPECT_EQ(
        "CTlsSlot::~CTlsSlot - error release TLS Slot\n"
        "  error code = " +
            std::to_string(EINVAL) +
            "\n"
            "  error desc = the handle (key) value is invalid",
        Str(e.message));
  }
  // While an exception unwinds, the failed deletion is not reported: the
  // exception in flight reaches its handler unchanged.
  int caught = 0;
  try {
    CTlsSlot unwinding;
    // The setup is the same, but this time the destructor runs while the thrown 7 unwinds.
    ASSERT_EQ(0, pthread_key_delete(unwinding.GetKey()));
    throw 7;
  } catch (int thrown) {
    caught = thrown;
  }
  // A destructor that threw during unwinding would call std::terminate. Reaching here with 7 shows
  // the failure was suppressed.
  EXPECT_EQ(7, caught);
}

TEST(TlsSlot, RunningOutOfKeysThrowsCode1) {
  std::vector<pthread_key_t> keys;
  pthread_key_t key;
  while (pthread_key_create(&key, nullptr) == 0) keys.push_back(key);
  try {
    CTlsSlot slot;
    ADD_FAILURE() << "made a slot";
  } catch (tlsExp& e) {
    EXPECT_EQ(1, e.code);
    EXPECT_EQ(
        "CTlsSlot::CTlsSlot - error create TLS Slot\n"
        "  error code = " +
            std::to_string(EAGAIN) +
            "\n"
            "  error desc = no necessary resources or process limit reached",
        Str(e.message));
  }
  // Frees every exhausted key so later tests can create slots again.
  for (pthread_key_t k : keys) pthread_key_delete(k);
}

// Errors glibc does not produce here, through the seam: each row's phrases,
// and "unknown system error" (never the C library's text) outside them.
int injectedKeyError = 0;
// Each double returns the injected code directly, since pthread key functions report errors by
// return value.
int FailKeyCreate(pthread_key_t*, void (*)(void*)) { return injectedKeyError; }
int FailSetSpecific(pthread_key_t, const void*) { return injectedKeyError; }
int FailKeyDelete(pthread_key_t) { return injectedKeyError; }

TEST(TlsSlot, FailuresUseTheirRowsPhrasesElseUnknownSystemError) {
  auto& calls = Kelu::GetThreadPosixCalls();
  auto failure = [](const std::function<void()>& f, int code) -> std::string {
    try {
      f();
    } catch (const tlsExp& e) {
      EXPECT_EQ(code, e.code);
      return Str(e.message);
    }
    ADD_FAILURE() << "no tlsExp";
    return "";
  };
  auto text = [](const char* head, int err, const char* phrase) {
    return std::string(head) + "\n  error code = " + std::to_string(err) +
           "\n  error desc = " + phrase;
  };
  {
    kelu_test::ScopedSeam<int (*)(pthread_key_t*, void (*)(void*))> s(calls.pthread_key_create,
                                                                       FailKeyCreate);
    injectedKeyError = ENOMEM;
    EXPECT_EQ(text("CTlsSlot::CTlsSlot - error create TLS Slot", ENOMEM, "insufficient memory"),
              failure([] { CTlsSlot slot; }, 1));
    // EINVAL has no creation phrase and so gets the generic text, even though SetValue's rows do
    // have a phrase for it.
    injectedKeyError = EINVAL;
    EXPECT_EQ(text("CTlsSlot::CTlsSlot - error create TLS Slot", EINVAL, "unknown system error"),
              failure([] { CTlsSlot slot; }, 1));
  }
  CTlsSlot slot;
  {
    kelu_test::ScopedSeam<int (*)(pthread_key_t, const void*)> s(calls.pthread_setspecific,
                                                                 FailSetSpecific);
    const std::pair<int, const char*> rows[] = {{ENOMEM, "insufficient memory"},
                                                {EINVAL, "the handle (key) value is invalid"},
                                                {EIO, "unknown system error"}};
    for (const auto& row : rows) {
      injectedKeyError = row.first;
      EXPECT_EQ(text("CTlsSlot::SetValue - error set TLS Slot", row.first, row.second),
                failure([&] { slot.SetValue(&slot); }, 3));
    }
    // Failed sets are expected to leave this thread's value null.
    EXPECT_EQ(nullptr, slot.GetValue());
  }
  {
    kelu_test::ScopedSeam<int (*)(pthread_key_t)> s(calls.pthread_key_delete, FailKeyDelete);
    // EBUSY is outside deletion's rows, so the destructor's code 4 carries the generic text.
    injectedKeyError = EBUSY;
    EXPECT_EQ(text("CTlsSlot::~CTlsSlot - error release TLS Slot", EBUSY, "unknown system error"),
              failure([] { CTlsSlot doomed; }, 4));
  }
}

}  // namespace
