#include "sync/rwlock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/seam.h"
#include "common/spin.h"
#include "sync/posix_sync.h"

namespace {

using Kelu::CFastRWLock;
using Kelu::CRWLock;
using Kelu::CRWLockGuard;
using Kelu::CSpinRWLock;
using Kelu::FASTLOCK_CAN_SPIN;
using Kelu::FASTSEM_CAN_SPIN;
using Kelu::GetSyncPosixCalls;
using Kelu::semExp;
using Kelu::syncExp;
using kelu_test::ScopedSeam;
using kelu_test::ScopedSpin;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs tasks one after the other on a thread of its own, so that a test can
// make that thread take, hold and release guards step by step.
class Worker {
 public:
  Worker() : thread_([this] { Run(); }) {}
  ~Worker() {
    Post([this] { stop_ = true; }).wait();
    thread_.join();
  }

  std::future<void> Post(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      tasks_.push_back(std::move(packaged));
    }
    wake_.notify_one();
    return done;
  }

 private:
  void Run() {
    while (!stop_) {
      std::packaged_task<void()> task;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> tasks_;
  bool stop_ = false;  // Touched by the worker only.
  std::thread thread_;
};

// Waits (without a tight limit) until condition holds; false after 30 s.
bool Eventually(const std::function<bool()>& condition) {
  const auto end = steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

bool IsPending(std::future<void>& f) { return f.wait_for(milliseconds(0)) != std::future_status::ready; }

template <typename TLock>
std::unique_ptr<TLock> MakeLock() {
  return std::unique_ptr<TLock>(new TLock);
}
template <>
std::unique_ptr<CSpinRWLock> MakeLock<CSpinRWLock>() {
  return std::unique_ptr<CSpinRWLock>(new CSpinRWLock(100));
}

template <typename TLock>
class RWLockTest : public ::testing::Test {
 protected:
  using Guard = CRWLockGuard<TLock>;
  RWLockTest() : lock_(MakeLock<TLock>()) {}

  // A guard made, and acquired, on the calling thread.
  std::unique_ptr<Guard> Shared() {
    std::unique_ptr<Guard> guard(new Guard(*lock_));
    guard->LockShared();
    return guard;
  }
  std::unique_ptr<Guard> Exclusive() {
    std::unique_ptr<Guard> guard(new Guard(*lock_));
    guard->LockExclusive();
    return guard;
  }

  void ExpectFree() {
    EXPECT_EQ(0, lock_->GetState());
    EXPECT_EQ(0, lock_->GetWaitingWriters());
    EXPECT_EQ(0, lock_->GetGateWaiters());
  }

  std::unique_ptr<TLock> lock_;
};

template <typename TLock>
using TimedRWLockTest = RWLockTest<TLock>;

using AllLocks = ::testing::Types<CRWLock, CFastRWLock, CSpinRWLock>;
using TimedLocks = ::testing::Types<CRWLock, CFastRWLock>;
TYPED_TEST_SUITE(RWLockTest, AllLocks);
TYPED_TEST_SUITE(TimedRWLockTest, TimedLocks);

// One thread: the state and the caller's read count through recursion,
// upgrade and a writer's read, whatever order the guards end in.
TYPED_TEST(RWLockTest, OneThreadCountsLevels) {
  auto& lock = *this->lock_;
  {
    auto first = this->Shared();
    auto second = this->Shared();
    EXPECT_EQ(2, lock.GetState());
    EXPECT_EQ(2, lock.GetReadCount());
    first.reset();
    EXPECT_EQ(1, lock.GetState());
    EXPECT_EQ(1, lock.GetReadCount());
  }
  this->ExpectFree();
  EXPECT_EQ(0, lock.GetReadCount());

  // The only reader asks for exclusive access: its read turns into a level.
  {
    auto read = this->Shared();
    auto write = this->Exclusive();
    EXPECT_EQ(-2, lock.GetState());
    EXPECT_EQ(0, lock.GetReadCount());
    EXPECT_TRUE(pthread_equal(pthread_self(), lock.GetWriter()));
    write.reset();
    EXPECT_EQ(-1, lock.GetState());
  }
  this->ExpectFree();

  // The same, the read guard ending first.
  {
    auto read = this->Shared();
    auto write = this->Exclusive();
    read.reset();
    EXPECT_EQ(-1, lock.GetState());
  }
  this->ExpectFree();

  // A writer's read and nested write are more exclusive levels.
  {
    auto write = this->Exclusive();
    auto read = this->Shared();
    auto again = this->Exclusive();
    EXPECT_EQ(-3, lock.GetState());
    EXPECT_EQ(0, lock.GetReadCount());
  }
  this->ExpectFree();
  EXPECT_EQ(pthread_t(0), lock.GetWriter());

  // Really free: another thread writes at once.
  Worker other;
  other.Post([&] {
         typename TestFixture::Guard guard(lock);
         guard.LockExclusive();
         EXPECT_EQ(-1, lock.GetState());
       }).get();
  this->ExpectFree();
}

TYPED_TEST(RWLockTest, ReaderWaitsForWriter) {
  auto& lock = *this->lock_;
  using Guard = typename TestFixture::Guard;
  auto write = this->Exclusive();
  Worker reader;
  std::unique_ptr<Guard> read;
  auto reading = reader.Post([&] {
    read.reset(new Guard(lock));
    read->LockShared();
  });
  ASSERT_TRUE(Eventually([&] { return lock.GetGateWaiters() == 1; }));
  EXPECT_TRUE(IsPending(reading));
  EXPECT_EQ(-1, lock.GetState());
  write.reset();
  reading.get();
  EXPECT_EQ(1, lock.GetState());
  reader.Post([&] { EXPECT_EQ(1, lock.GetReadCount()); }).get();
  EXPECT_EQ(0, lock.GetReadCount());  // The count is the worker's alone.
  reader.Post([&] { read.reset(); }).get();
  this->ExpectFree();
}

// Writer preference: while a writer waits for two readers, a new reader waits
// behind it, while one of the two readers reads again at once; the writer
// gets the lock before the new reader.
TYPED_TEST(RWLockTest, WaitingWriterHoldsBackNewReadersOnly) {
  auto& lock = *this->lock_;
  using Guard = typename TestFixture::Guard;
  Worker r1, r2, writer, r3;
  std::unique_ptr<Guard> g1, g1again, g2, gw, g3;
  std::mutex orderMutex;
  std::vector<char> order;
  auto note = [&](char who) {
    std::lock_guard<std::mutex> hold(orderMutex);
    order.push_back(who);
  };
  r1.Post([&] { g1 = this->Shared(); }).get();
  r2.Post([&] { g2 = this->Shared(); }).get();
  auto writing = writer.Post([&] {
    gw = this->Exclusive();
    note('w');
  });
  ASSERT_TRUE(Eventually([&] { return lock.GetWaitingWriters() == 1; }));
  auto reading = r3.Post([&] {
    g3 = this->Shared();
    note('r');
  });
  ASSERT_TRUE(Eventually([&] { return lock.GetGateWaiters() == 2; }));
  r1.Post([&] { g1again = this->Shared(); }).get();  // Would hang without re-entry.
  EXPECT_EQ(3, lock.GetState());
  EXPECT_TRUE(IsPending(writing));
  EXPECT_TRUE(IsPending(reading));

  r1.Post([&] {
      g1again.reset();
      g1.reset();
    }).get();
  EXPECT_TRUE(IsPending(writing));
  r2.Post([&] { g2.reset(); }).get();
  writing.get();
  EXPECT_EQ(-1, lock.GetState());
  EXPECT_TRUE(IsPending(reading));
  writer.Post([&] { gw.reset(); }).get();
  reading.get();
  EXPECT_EQ(1, lock.GetState());
  r3.Post([&] { g3.reset(); }).get();
  this->ExpectFree();
  EXPECT_EQ((std::vector<char>{'w', 'r'}), order);
}

// A reader that asks for exclusive access while another reads keeps its read,
// holds back new readers and becomes the writer once the other read ends.
TYPED_TEST(RWLockTest, ReaderUpgradesWhenOthersLeave) {
  auto& lock = *this->lock_;
  using Guard = typename TestFixture::Guard;
  Worker other, upgrader, late;
  std::unique_ptr<Guard> otherRead, read, write, lateRead;
  other.Post([&] { otherRead = this->Shared(); }).get();
  upgrader.Post([&] { read = this->Shared(); }).get();
  auto upgrading = upgrader.Post([&] { write = this->Exclusive(); });
  ASSERT_TRUE(Eventually([&] { return lock.GetWaitingWriters() == 1; }));
  auto lateReading = late.Post([&] { lateRead = this->Shared(); });
  ASSERT_TRUE(Eventually([&] { return lock.GetGateWaiters() == 1; }));
  EXPECT_EQ(2, lock.GetState());
  EXPECT_TRUE(IsPending(upgrading));

  other.Post([&] { otherRead.reset(); }).get();
  upgrading.get();
  EXPECT_EQ(-2, lock.GetState());
  EXPECT_EQ(0, lock.GetWaitingWriters());
  upgrader.Post([&] {
      EXPECT_EQ(0, lock.GetReadCount());
      write.reset();
      EXPECT_EQ(-1, lock.GetState());
      EXPECT_TRUE(IsPending(lateReading));
      read.reset();
    }).get();
  lateReading.get();
  late.Post([&] { lateRead.reset(); }).get();
  this->ExpectFree();
}

// Two readers that both ask for exclusive access untimed: neither hangs; each
// becomes the writer in turn, and each ends holding its read as a level.
TYPED_TEST(RWLockTest, TwoUpgradesDoNotDeadlock) {
  auto& lock = *this->lock_;
  using Guard = typename TestFixture::Guard;
  Worker a, b;
  std::unique_ptr<Guard> readA, readB, writeA, writeB;
  std::atomic<int> writersInside(0);
  std::atomic<bool> overlap(false);
  auto upgrade = [&](std::unique_ptr<Guard>& read, std::unique_ptr<Guard>& write) {
    write = this->Exclusive();
    if (writersInside.fetch_add(1) != 0) overlap = true;
    EXPECT_EQ(-2, lock.GetState());
    std::this_thread::sleep_for(milliseconds(5));
    writersInside.fetch_sub(1);
    write.reset();
    read.reset();
  };
  a.Post([&] { readA = this->Shared(); }).get();
  b.Post([&] { readB = this->Shared(); }).get();
  auto doneA = a.Post([&] { upgrade(readA, writeA); });
  ASSERT_TRUE(Eventually([&] { return lock.GetWaitingWriters() == 1; }));
  auto doneB = b.Post([&] { upgrade(readB, writeB); });
  ASSERT_EQ(std::future_status::ready, doneA.wait_for(std::chrono::seconds(30)));
  ASSERT_EQ(std::future_status::ready, doneB.wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(overlap);
  this->ExpectFree();
}

// Threads mix reads, nested reads, writes, a writer's reads and upgrades
// (against each other too); readers must never see a writer at work, writers
// never anyone else. Without spinning every wait goes through the gate.
template <typename TLock>
void Stress(TLock& lock) {
  using Guard = CRWLockGuard<TLock>;
  // Written in two halves by writers; readers must never see them differ.
  std::atomic<int64_t> first(0), second(0);
  std::atomic<int> readers(0), writers(0);
  std::atomic<bool> broken(false);
  const int kThreads = 4;
  const int kRounds = 3000;
  auto checkRead = [&] {
    readers.fetch_add(1);
    if (writers.load() != 0 || first.load() != second.load()) broken = true;
    readers.fetch_sub(1);
  };
  auto write = [&] {
    if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
    const int64_t next = first.load() + 1;
    first.store(next);
    std::this_thread::yield();
    second.store(next);
    writers.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        const unsigned pick = random() % 10;
        Guard outer(lock);
        if (pick < 5) {
          outer.LockShared();
          checkRead();
          if (pick == 0) {  // Re-entry, possibly while a writer waits.
            Guard inner(lock);
            inner.LockShared();
            checkRead();
          }
        } else if (pick < 8) {
          outer.LockExclusive();
          write();
          if (pick == 7) {  // The writer's read and nested write.
            Guard inner(lock);
            inner.LockShared();
            Guard deeper(lock);
            deeper.LockExclusive();
            write();
          }
        } else {  // Read, then upgrade, maybe against other upgrades.
          outer.LockShared();
          checkRead();
          Guard upgraded(lock);
          upgraded.LockExclusive();
          write();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(0, lock.GetState());
  EXPECT_EQ(0, lock.GetWaitingWriters());
  EXPECT_EQ(0, lock.GetGateWaiters());
}

TYPED_TEST(RWLockTest, StressKeepsReadersAndWritersApart) { Stress(*this->lock_); }

TYPED_TEST(RWLockTest, StressWithoutSpinning) {
  ScopedSpin noLockSpin(FASTLOCK_CAN_SPIN, 0), noSemSpin(FASTSEM_CAN_SPIN, 0);
  Stress(*this->lock_);
}

TYPED_TEST(TimedRWLockTest, TimedTriesGiveUpAndLeaveNoTrace) {
  auto& lock = *this->lock_;
  using Guard = typename TestFixture::Guard;
  Worker other;
  std::unique_ptr<Guard> otherGuard;

  // Against a reader: a writer without reads fails at once with ms 0; a
  // timed-out upgrade keeps its read.
  other.Post([&] { otherGuard = this->Shared(); }).get();
  {
    Guard write(lock);
    write.TryLockExclusive(0);
    EXPECT_FALSE(write.IsHeld());
    EXPECT_EQ(0, lock.GetWaitingWriters());
    auto read = this->Shared();  // Nothing holds new readers back now.
    Guard upgrade(lock);
    upgrade.TryLockExclusive(25);
    EXPECT_FALSE(upgrade.IsHeld());
    EXPECT_EQ(2, lock.GetState());
    EXPECT_EQ(1, lock.GetReadCount());
    EXPECT_EQ(0, lock.GetWaitingWriters());
  }
  other.Post([&] { otherGuard.reset(); }).get();
  this->ExpectFree();

  // Against a writer: both timed forms return about ms later, holding nothing.
  other.Post([&] { otherGuard = this->Exclusive(); }).get();
  for (uint32_t ms : {0u, 50u}) {
    const auto start = steady_clock::now();
    Guard read(lock), write(lock);
    read.TryLockShared(ms);
    write.TryLockExclusive(ms);
    EXPECT_FALSE(read.IsHeld());
    EXPECT_FALSE(write.IsHeld());
    if (ms > 0) {
      EXPECT_GE(steady_clock::now() - start, milliseconds(2 * ms - 20));
    }
    EXPECT_EQ(-1, lock.GetState());
    EXPECT_EQ(0, lock.GetWaitingWriters());
    EXPECT_EQ(0, lock.GetGateWaiters());
  }  // The guards that hold nothing release nothing.
  EXPECT_EQ(-1, lock.GetState());
  other.Post([&] { otherGuard.reset(); }).get();
  this->ExpectFree();
}

// A timed writer that gives up lets in the readers it held back, though the
// reader it waited for never left.
TYPED_TEST(TimedRWLockTest, WriterThatGivesUpReleasesHeldBackReaders) {
  auto& lock = *this->lock_;
  using Guard = typename TestFixture::Guard;
  Worker holder, writer, reader;
  std::unique_ptr<Guard> held, late;
  holder.Post([&] { held = this->Shared(); }).get();
  std::atomic<bool> writerHeld(true);
  auto writing = writer.Post([&] {
    Guard write(lock);
    write.TryLockExclusive(300);
    writerHeld = write.IsHeld();
  });
  ASSERT_TRUE(Eventually([&] { return lock.GetWaitingWriters() == 1; }));
  auto reading = reader.Post([&] { late = this->Shared(); });
  writing.get();
  EXPECT_FALSE(writerHeld);
  reading.get();
  EXPECT_EQ(2, lock.GetState());
  reader.Post([&] { late.reset(); }).get();
  holder.Post([&] { held.reset(); }).get();
  this->ExpectFree();
}

// While one upgrade waits, a second, timed one keeps its read and fails when
// its time runs out; the first finishes once that read ends.
TYPED_TEST(TimedRWLockTest, SecondTimedUpgradeFailsAndKeepsItsRead) {
  auto& lock = *this->lock_;
  using Guard = typename TestFixture::Guard;
  Worker a, b;
  std::unique_ptr<Guard> readA, readB, writeA;
  a.Post([&] { readA = this->Shared(); }).get();
  b.Post([&] { readB = this->Shared(); }).get();
  auto upgrading = a.Post([&] { writeA = this->Exclusive(); });
  ASSERT_TRUE(Eventually([&] { return lock.GetWaitingWriters() == 1; }));
  b.Post([&] {
     Guard upgrade(lock);
     upgrade.TryLockExclusive(30);
     EXPECT_FALSE(upgrade.IsHeld());
     EXPECT_EQ(1, lock.GetReadCount());
   }).get();
  EXPECT_EQ(2, lock.GetState());
  EXPECT_EQ(1, lock.GetWaitingWriters());
  EXPECT_TRUE(IsPending(upgrading));
  b.Post([&] { readB.reset(); }).get();
  upgrading.get();
  EXPECT_EQ(-2, lock.GetState());
  a.Post([&] {
     writeA.reset();
     readA.reset();
   }).get();
  this->ExpectFree();
}

// ms above 0x7FFFFFFE waits as long as needed.
TYPED_TEST(TimedRWLockTest, LongestTimeWaitsWithoutLimit) {
  auto& lock = *this->lock_;
  using Guard = typename TestFixture::Guard;
  Worker other;
  std::unique_ptr<Guard> otherRead;
  other.Post([&] { otherRead = this->Shared(); }).get();
  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(30));
    other.Post([&] { otherRead.reset(); }).get();
  });
  {
    Guard write(lock);
    write.TryLockExclusive(0xFFFFFFFF);
    EXPECT_TRUE(write.IsHeld());
    EXPECT_EQ(-1, lock.GetState());
  }
  later.join();
  this->ExpectFree();
}

// A spin count of 0 spins without limit on the gate; the waiter still gets in.
TEST(SpinRWLock, UnlimitedSpinWaitsForTheWriter) {
  CSpinRWLock lock(0);
  EXPECT_EQ(0, lock.GetGateSpinCount());
  std::unique_ptr<CRWLockGuard<CSpinRWLock>> write(new CRWLockGuard<CSpinRWLock>(lock));
  write->LockExclusive();
  std::atomic<bool> read(false);
  std::thread reader([&] {
    CRWLockGuard<CSpinRWLock> guard(lock);
    guard.LockShared();
    read = true;
  });
  ASSERT_TRUE(Eventually([&] { return lock.GetGateWaiters() == 1; }));
  EXPECT_FALSE(read);
  write.reset();
  reader.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(0, lock.GetState());
}

// A failing gate passes its semExp out of the acquisition; the lock stays
// usable and holds no reader back afterwards.
int FailingSemWait(sem_t*) {
  errno = EINVAL;
  return -1;
}

TEST(RWLock, GateFailurePassesOutAndLeavesTheLockUsable) {
  CRWLock lock;
  Worker holder;
  std::unique_ptr<CRWLockGuard<CRWLock>> held;
  holder.Post([&] {
          held.reset(new CRWLockGuard<CRWLock>(lock));
          held->LockExclusive();
        }).get();
  {
    ScopedSeam<int (*)(sem_t*)> fail(GetSyncPosixCalls().sem_wait, FailingSemWait);
    CRWLockGuard<CRWLock> write(lock), read(lock);
    EXPECT_THROW(write.LockExclusive(), semExp);
    EXPECT_FALSE(write.IsHeld());
    EXPECT_THROW(read.LockShared(), syncExp);
  }
  EXPECT_EQ(0, lock.GetWaitingWriters());
  holder.Post([&] { held.reset(); }).get();
  CRWLockGuard<CRWLock> write(lock);
  write.LockExclusive();
  EXPECT_EQ(-1, lock.GetState());
}

}  // namespace
