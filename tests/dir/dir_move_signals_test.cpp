// Moves across file systems (/tmp and /dev/shm, skipped where they are one)
// beside a program's own real-time signals: each move's removal takes a
// lease on the source, and none of it takes, holds back, reorders or
// redirects a signal the program is sent, whether the program waits for
// its signals on one thread (sigwaitinfo) or takes them by a handler on the
// thread a timer names.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace {

using Kelu::CDir;
using kelu_test::CatchDirExp;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

// SIGRTMIN blocked on the calling thread for the object's life (threads it
// starts meanwhile inherit that); at the end whatever of it is pending here
// is taken, so that the mask given back lets none loose.
class BlockedRt {
 public:
  BlockedRt() {
    sigset_t set = Set();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedRt() {
    Drain();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  static sigset_t Set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    return set;
  }
  // Takes every SIGRTMIN pending for this thread or the process, without
  // waiting.
  static void Drain() {
    const sigset_t set = Set();
    const struct timespec none = {0, 0};
    siginfo_t info;
    while (sigtimedwait(&set, &info, &none) > 0 || errno == EINTR) {
    }
  }

 private:
  sigset_t old_;
};

// The values of the SIGRTMIN signals pending for this thread or the
// process, taken in the order they come, without waiting.
std::vector<int> TakeQueuedValues() {
  const sigset_t set = BlockedRt::Set();
  const struct timespec none = {0, 0};
  std::vector<int> values;
  for (;;) {
    siginfo_t info;
    if (sigtimedwait(&set, &info, &none) > 0) {
      values.push_back(info.si_value.sival_int);
    } else if (errno != EINTR) {
      return values;
    }
  }
}

std::vector<int> OneTo(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// A file, or a tree holding one file, moved between /tmp and /dev/shm and
// back, a move a call: each move copies it and removes its source.
class Shuttle {
 public:
  Shuttle(const std::string& a, const std::string& b, bool tree) : tree_(tree) {
    at_[0] = a;
    at_[1] = b;
    if (tree) {
      made_ = mkdir(a.c_str(), 0755) == 0 && WriteText(a + "/f", "f");
    } else {
      made_ = WriteText(a, "f");
    }
  }
  bool made() const { return made_; }
  // One move; false (with the message in *why) where it failed.
  bool Move(std::string* why) {
    const std::string& from = at_[side_];
    const std::string& to = at_[1 - side_];
    const Thrown e = CatchDirExp([&] {
      if (tree_) {
        CDir::TransferDir(S(from), S(to), true);
      } else {
        CDir::TransferFile(S(from), S(to), false, false, true);
      }
    });
    if (e.code != -1) {
      *why = e.message;
      return false;
    }
    side_ = 1 - side_;
    return true;
  }

 private:
  const bool tree_;
  std::string at_[2];
  int side_ = 0;
  bool made_ = false;
};

class MoveSignals : public kelu_test::CrossFsTest {
 protected:
  MoveSignals() : CrossFsTest("/dev/shm/kelu_ms_XXXXXX") {}

  Shuttle MakeShuttle(bool tree) {
    const std::string n = std::to_string(row_++);
    return Shuttle(tmp_ / ("s" + n), shm_ / ("s" + n), tree);
  }

  int row_ = 0;
};

// Moves on a thread of its own until told to stop, counting them.
class MovingThread {
 public:
  explicit MovingThread(Shuttle* shuttle)
      : thread_([this, shuttle] {
          started_ = true;
          while (!stop_) {
            if (!shuttle->Move(&failure_)) break;
            ++moves_;
          }
          sigset_t pending;
          sigemptyset(&pending);
          sigpending(&pending);
          rtPendingAtEnd_ = sigismember(&pending, SIGRTMIN) == 1;
          done_ = true;
        }) {}
  ~MovingThread() { Stop(); }

  bool Started() {
    return kelu_test::PollFor(10, [this] { return started_.load() || done_.load(); });
  }
  // Waits until count more moves are made (false where the moves stopped).
  bool AwaitMoves(int count) {
    const int from = moves_;
    return kelu_test::PollFor(10, [&] { return moves_ >= from + count || done_; }) &&
           moves_ >= from + count;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& failure() const { return failure_; }
  // Whether SIGRTMIN was left pending for the thread as it stopped.
  bool rtPendingAtEnd() const { return rtPendingAtEnd_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> moves_{0};
  std::string failure_;
  bool rtPendingAtEnd_ = false;
  std::thread thread_;
};

// A program that blocks SIGRTMIN on every thread and takes it on one with
// sigwaitinfo, while another thread moves files, gets every signal another
// process sends it with kill() and with sigqueue(), the values in the order
// they were sent; none is left pending on the moving thread.
TEST_F(MoveSignals, AProgramThatWaitsForItsSignalsGetsEachInOrderBesideMoves) {
  constexpr int kEach = 250;  // kill()s, and as many sigqueue()s
  for (const bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "trees moved" : "files moved");
    const BlockedRt blocked;
    Shuttle shuttle = MakeShuttle(tree);
    ASSERT_TRUE(shuttle.made());
    // The sender, forked before any thread starts, sends once told to.
    int go[2];
    ASSERT_EQ(0, pipe(go));
    const pid_t receiver = getpid();
    fflush(nullptr);
    const pid_t sender = fork();
    if (sender == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(2);
      for (int i = 1; i <= kEach; ++i) {
        union sigval value;
        value.sival_int = i;
        if (kill(receiver, SIGRTMIN) != 0 || sigqueue(receiver, SIGRTMIN, value) != 0) _exit(1);
      }
      _exit(0);
    }
    ASSERT_GT(sender, 0);
    close(go[0]);
    MovingThread mover(&shuttle);
    ASSERT_TRUE(mover.Started());
    ASSERT_EQ(1, write(go[1], "g", 1));
    close(go[1]);
    ASSERT_EQ(0, kelu_test::WaitBounded(sender, sender, 20));
    // Every signal is sent: some moves more while they wait to be taken.
    EXPECT_TRUE(mover.AwaitMoves(10)) << mover.failure();
    int kills = 0;
    std::vector<int> values;
    const sigset_t set = BlockedRt::Set();
    while (kills + static_cast<int>(values.size()) < 2 * kEach) {
      const struct timespec wait = {2, 0};
      siginfo_t info;
      if (sigtimedwait(&set, &info, &wait) < 0) {
        if (errno == EINTR) continue;
        break;  // none came
      }
      if (info.si_code == SI_USER) {
        ++kills;
      } else if (info.si_code == SI_QUEUE) {
        values.push_back(info.si_value.sival_int);
      }
    }
    mover.Stop();
    EXPECT_EQ("", mover.failure());
    EXPECT_EQ(kEach, kills);
    EXPECT_EQ(OneTo(kEach), values);
    EXPECT_FALSE(mover.rtPendingAtEnd());
  }
}

// The timer's thread, and where its handler ran.
std::atomic<pid_t> g_timerThread{0};
std::atomic<int> g_onTimerThread{0};
std::atomic<int> g_elsewhere{0};
void OnTimer(int) {
  const int saved = errno;
  if (gettid() == g_timerThread.load()) {
    ++g_onTimerThread;
  } else {
    ++g_elsewhere;
  }
  errno = saved;
}

// The test's double of the removal of a name: on the moving thread it
// takes a millisecond first, within the removal, so that the timer's
// signals come while it is under way.
struct SlowRemoval {
  static std::atomic<pid_t> mover;
  static int Unlink(int dirFd, const char* name, int flags) {
    if (gettid() == mover.load()) {
      struct timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_nsec += 1000000;
      if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        ++until.tv_sec;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
    }
    return ::unlinkat(dirFd, name, flags);
  }
};
std::atomic<pid_t> SlowRemoval::mover{0};

// A timer directed at the moving thread (SIGEV_THREAD_ID), whose handler
// the program takes SIGRTMIN with there, fires while the moves remove their
// sources: the handler runs on that thread every time, never on another
// thread that lets SIGRTMIN in.
TEST_F(MoveSignals, AThreadDirectedTimersHandlerRunsOnItsThreadDuringMoves) {
  constexpr int kMoves = 20;
  for (const bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "trees moved" : "files moved");
    Shuttle shuttle = MakeShuttle(tree);
    ASSERT_TRUE(shuttle.made());
    struct sigaction mine = {};
    struct sigaction old;
    mine.sa_handler = OnTimer;
    mine.sa_flags = SA_RESTART;
    ASSERT_EQ(0, sigaction(SIGRTMIN, &mine, &old));
    g_onTimerThread = 0;
    g_elsewhere = 0;
    // A bystander that lets SIGRTMIN in and waits.
    int quit[2];
    ASSERT_EQ(0, pipe(quit));
    std::thread bystander([&] {
      const sigset_t set = BlockedRt::Set();
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      struct pollfd p = {quit[0], POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    });
    std::string failure;
    int moves = 0;
    {
      ScopedSeam<int (*)(int, const char*, int)> unlink(Kelu::GetDirPosixCalls().unlinkat,
                                                        SlowRemoval::Unlink);
      std::thread mover([&] {
        const sigset_t set = BlockedRt::Set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        g_timerThread = gettid();
        SlowRemoval::mover = gettid();
        struct sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGRTMIN;
        event._sigev_un._tid = gettid();
        timer_t timer;
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
          failure = "timer_create: " + std::string(strerror(errno));
          return;
        }
        const struct itimerspec every = {{0, 200000}, {0, 200000}};
        timer_settime(timer, 0, &every, nullptr);
        while (moves < kMoves && shuttle.Move(&failure)) ++moves;
        timer_delete(timer);
        SlowRemoval::mover = 0;
      });
      mover.join();
    }
    ASSERT_EQ(1, write(quit[1], "q", 1));
    bystander.join();
    close(quit[0]);
    close(quit[1]);
    ASSERT_EQ(0, sigaction(SIGRTMIN, &old, nullptr));
    EXPECT_EQ("", failure);
    EXPECT_EQ(kMoves, moves);
    EXPECT_GT(g_onTimerThread.load(), 0);
    EXPECT_EQ(0, g_elsewhere.load());
  }
}

// A hundred values queued with SIGRTMIN before a move, to the process or to
// the moving thread (which blocks it), come after the move as they were
// queued, 1 to 100.
TEST_F(MoveSignals, AHundredQueuedSignalsKeepTheirOrderThroughAMove) {
  constexpr int kQueued = 100;
  for (const bool tree : {false, true}) {
    for (const bool toThread : {false, true}) {
      SCOPED_TRACE(std::string(tree ? "a tree moved" : "a file moved") +
                   (toThread ? ", queued to the thread" : ", queued to the process"));
      Shuttle shuttle = MakeShuttle(tree);
      ASSERT_TRUE(shuttle.made());
      const BlockedRt blocked;
      BlockedRt::Drain();
      for (int i = 1; i <= kQueued; ++i) {
        union sigval value;
        value.sival_int = i;
        ASSERT_EQ(0, toThread ? pthread_sigqueue(pthread_self(), SIGRTMIN, value)
                              : sigqueue(getpid(), SIGRTMIN, value));
      }
      std::string failure;
      EXPECT_TRUE(shuttle.Move(&failure)) << failure;
      EXPECT_EQ(OneTo(kQueued), TakeQueuedValues());
    }
  }
}


}  // namespace
