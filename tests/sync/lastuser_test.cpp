// The last user of a named mutex or event killed while it lets go of it:
// whatever the instant, the next process that comes by the name can use it.

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "common/sanitizer.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using Kelu::GetNamedPosixCalls;
using kelu_test::Bounded;
using kelu_test::Child;
using kelu_test::ScratchNames;
using kelu_test::ShmExists;

// A kind of named object: one use of it as its sole user makes it (or opens
// it), uses it and lets go of it; true when it worked. A failure throws.
struct Kind {
  const char* what;
  bool (*use)(const std::string& name);
};

bool UseMutex(const std::string& name) {
  CProcMutex mutex(false, name.c_str());
  // Free, or held by a user that was killed, which leaves it to this lock.
  if (!mutex.TryLock()) return false;
  mutex.Unlock();
  return true;
}

bool UseEvent(const std::string& name) {
  CProcEvent event(false, name.c_str());
  event.Raise();
  const bool raised = event.TryWait();
  event.Reset();
  return raised && !event.TryWait();
}

const Kind kKinds[] = {{"mutex", UseMutex}, {"event", UseEvent}};

// Whether a process that comes by the name now can use the object, and
// leaves no name behind once it let go (it was the only user).
bool NextUserCanUse(const Kind& kind, const std::string& name) {
  try {
    if (!kind.use(name)) return false;
  } catch (...) {
    return false;
  }
  return !ShmExists(name) && !ShmExists(name + ".lock");
}

// Doubles of shm_unlink in the last user's process: it is killed at the
// removal numbered g_killAt, before or after the removal itself, or every
// removal is refused (as a name another user owns is, in /dev/shm).
int g_unlinks = 0;
int g_killAt = 0;
int KillBeforeRemoval(const char* name) {
  if (++g_unlinks == g_killAt) raise(SIGKILL);
  return shm_unlink(name);
}
int KillAfterRemoval(const char* name) {
  const int result = shm_unlink(name);
  if (++g_unlinks == g_killAt) raise(SIGKILL);
  return result;
}
int RefuseRemoval(const char*) {
  errno = EPERM;
  return -1;
}

TEST(NamedLastUser, KilledOrRefusedWhileRemovingTheNameLeavesItUsable) {
  // The event's last user removes its mutex's name first, then its own.
  struct Case {
    int kind;
    const char* instant;
    int (*unlink)(const char*);
    int at;
  };
  const Case kCases[] = {
      {0, "killed before the name goes", KillBeforeRemoval, 1},
      {0, "killed once the name is gone", KillAfterRemoval, 1},
      {0, "the name cannot be removed", RefuseRemoval, 0},
      {1, "killed before the mutex's name goes", KillBeforeRemoval, 1},
      {1, "killed once the mutex's name is gone", KillAfterRemoval, 1},
      {1, "killed before the event's name goes", KillBeforeRemoval, 2},
      {1, "killed once the event's name is gone", KillAfterRemoval, 2},
      {1, "the names cannot be removed", RefuseRemoval, 0},
  };
  for (const Case& c : kCases) {
    const Kind& kind = kKinds[c.kind];
    ScratchNames names;
    const std::string name = names.New("last");
    const int status = Bounded(20, [&] {
      Child last([&](Child&) {
        g_killAt = c.at;
        GetNamedPosixCalls().shm_unlink = c.unlink;
        return kind.use(name) ? 0 : 1;
      });
      const int ended = last.Wait();
      if (ended != (c.at == 0 ? 0 : 100)) return 1;
      return NextUserCanUse(kind, name) ? 0 : 2;
    });
    EXPECT_EQ(0, status) << kind.what << ", " << c.instant;
  }
}

// A sole user that uses the object over and over is killed at a moment
// picked at random, a hundred times for each kind; the next user can always
// use it.
TEST(NamedLastUser, ASoleUserKilledAtRandomLeavesTheNameUsable) {
  // Forks cost most under the race detector, where the table above matters more.
  const int kRounds = kelu_test::kTsan ? 20 : kelu_test::kSanitized ? 40 : 100;
  for (const Kind& kind : kKinds) {
    ScratchNames names;
    const std::string name = names.New("sole");
    std::minstd_rand random(89);
    const int status = Bounded(60, [&] {
      for (int round = 0; round < kRounds; ++round) {
        Child sole([&](Child& self) {
          self.Send('s');
          for (;;) kind.use(name);
          return 0;
        });
        if (sole.Receive() != 's') return 250;
        usleep(static_cast<useconds_t>(random() % 1000));
        sole.Kill();
        if (!NextUserCanUse(kind, name)) return 1 + std::min(round, 200);
      }
      return 0;
    });
    EXPECT_EQ(0, status) << kind.what << " (status 1 + the failed round)";
  }
}

}  // namespace
