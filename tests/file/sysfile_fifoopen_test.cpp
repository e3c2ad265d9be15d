// A thread opening a FIFO through CSysFile waits for the FIFO's other side;
// the main thread opens that side to release it and cancels the thread just
// after, round after round: the cancellation lands before, during or just as
// the open completes, and no round leaves a descriptor behind (the
// process's descriptors are counted): the side the main thread opened finds
// the thread's end gone (a writer gets EPIPE, a reader the end of the data).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "file/file_test_util.h"
#include "file/sysfile.h"

namespace {

using Kelu::CSysFile;
using Kelu::stringEx;

struct Opener {
  const char* fifo;
  int access;
  std::atomic<pid_t> tid{0};
};

void* OpenOnThread(void* arg) {
  Opener& o = *static_cast<Opener*>(arg);
  o.tid = kelu_test::ThreadId();
  CSysFile file;
  file.Open(stringEx(o.fifo), o.access, Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_NONE, 0666, 0);
  pthread_testcancel();
  return nullptr;
}

// The rounds of a reader (the pattern of a program that releases its reader
// and stops it) and of a writer.
const int kReaderRounds = 2000;
const int kWriterRounds = 500;

// Calls done every 20 microseconds until it answers true (then true), or
// for HangBound(10) seconds (then false).
template <class Done>
bool Await(Done done) {
  const kelu_test::Stopwatch clock;
  while (!done()) {
    if (clock.Seconds() > kelu_test::HangBound(10)) return false;
    usleep(20);
  }
  return true;
}

// Closes every descriptor of the process open on the FIFO of status; how
// many there were.
int CloseEndsOf(const struct stat& fifo) {
  int ends = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat status;
    if (fstat(fd, &status) == 0 && status.st_dev == fifo.st_dev && status.st_ino == fifo.st_ino) {
      close(fd);
      ++ends;
    }
  }
  return ends;
}

// In a child: rounds of a thread opening fifo with access, released
// by this thread's open of the other side and cancelled; 0 when no round
// left a descriptor of the thread's open, else 1 with the counts.
int CancelAsTheOtherSideArrives(const std::string& fifo, int access) {
  signal(SIGPIPE, SIG_IGN);
  const bool reads = access == Kelu::FILE_ACCESS_READ;
  const int rounds = reads ? kReaderRounds : kWriterRounds;
  struct stat status;
  if (stat(fifo.c_str(), &status) != 0) return 2;
  const int descriptors = kelu_test::OpenDescriptors();
  int leftOpen = 0, endStillThere = 0;
  for (int round = 0; round < rounds; ++round) {
    Opener o;
    o.fifo = fifo.c_str();
    o.access = access;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, OpenOnThread, &o) != 0) return 2;
    int other = -1;
    // The other side comes while the thread waits in its open: a writer that
    // does not wait opens only once the reader is there; a writer is seen
    // asleep.
    const bool waits = Await([&] {
      if (!reads) return o.tid != 0 && kelu_test::ThreadState(o.tid) == 'S';
      other = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return other >= 0;
    });
    if (!waits) {
      fprintf(stderr, "round %d: the thread never waited\n", round);
      return 1;
    }
    if (!reads) other = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
    char c = 'x';
    if (reads ? write(other, &c, 1) != -1 || errno != EPIPE : read(other, &c, 1) != 0) {
      ++endStillThere;
    }
    close(other);
    // Each end left open is closed, so that every round counts alone.
    if (CloseEndsOf(status) != 0) ++leftOpen;
  }
  if (kelu_test::OpenDescriptors() != descriptors) {
    fprintf(stderr, "descriptors open: %d, before %d\n", kelu_test::OpenDescriptors(), descriptors);
    return 1;
  }
  if (leftOpen == 0 && endStillThere == 0) return 0;
  fprintf(stderr, "%s: %d of %d rounds left a descriptor open, %d the thread's end\n",
          reads ? "reader" : "writer", leftOpen, rounds, endStillThere);
  return 1;
}

TEST(FifoOpenCancelled, NoRoundLeavesADescriptorAsTheOtherSideArrives) {
  if (kelu_test::kTsan) {
    GTEST_SKIP() << "the race detector loses a thread that unwinds out of a call it wraps";
  }
  for (const int access : {Kelu::FILE_ACCESS_READ, Kelu::FILE_ACCESS_WRITE}) {
    kelu_test::ScratchDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(0, kelu_test::RunInForkedChild(
                     [&] { return CancelAsTheOtherSideArrives(fifo, access); }, 120))
        << (access == Kelu::FILE_ACCESS_READ ? "reader" : "writer");
  }
}

}  // namespace
