#include "sync/procsem.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/seam.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/posix_sync.h"

namespace {

using Kelu::CProcSem;
using Kelu::GetNamedPosixCalls;
using Kelu::GetSyncPosixCalls;
using Kelu::semExp;
using kelu_test::Catch;
using kelu_test::Child;
using kelu_test::Failure;
using kelu_test::ScopedSeam;
using kelu_test::ScratchNames;
using kelu_test::SemExists;
using Clock = std::chrono::steady_clock;

TEST(ProcSem, OneSemaphorePerNameWhichItsLastUserRemoves) {
  ScratchNames names;
  const std::string name = names.New("sem");
  {
    CProcSem creator(2, 10, name.c_str());
    EXPECT_TRUE(creator.IsCreator());
    EXPECT_TRUE(SemExists(name));
    {
      // A second creating object opens it: its count of 5 has no effect.
      CProcSem second(5, 10, ("/" + name).c_str());
      EXPECT_FALSE(second.IsCreator());
      const std::wstring wide(name.begin(), name.end());
      CProcSem opener(wide.c_str());
      EXPECT_TRUE(second.TryP());
      EXPECT_TRUE(opener.TimedWait(0u));
      EXPECT_FALSE(creator.TryP());
      opener.V(1);
      EXPECT_TRUE(creator.TimedWait(0xFFFFFFFFu));
    }
    EXPECT_TRUE(SemExists(name));
  }
  EXPECT_FALSE(SemExists(name));
  const Failure open = Catch<semExp>([&] { CProcSem late(name.c_str()); });
  EXPECT_EQ(2, open.code);
  EXPECT_EQ("OpenNamedSemaphore - failed create named semaphore\n"
            "  semaphore name = /" + name + "\n"
            "  error code     = 2\n"
            "  error desc     = the named semaphore does not exist",
            open.message);
}

// Whether the semaphore of name, and its users' object, are in the system.
bool NamesExist(const std::string& name) {
  return SemExists(name) || kelu_test::ShmExists(name + ".use");
}

TEST(ProcSem, TheNameLastsUntilItsLastUserLeavesSoALockNeverHasTwoHolders) {
  ScratchNames names;
  const std::string name = names.New("lock");
  CProcSem* creator = new CProcSem(1, 1, name.c_str());
  Child holder([&](Child& self) {
    CProcSem mine(name.c_str());
    if (!mine.TryP()) return 1;
    self.Send('h');
    self.Receive();
    mine.V(1);
    self.Send('v');
    self.Receive();
    return 0;
  });
  ASSERT_EQ('h', holder.Receive());
  delete creator;  // leaves while the holder has the only unit
  EXPECT_TRUE(SemExists(name));
  {
    // A process that comes now joins the semaphore the holder has.
    CProcSem late(1, 1, name.c_str());
    EXPECT_FALSE(late.IsCreator());
    EXPECT_FALSE(late.TryP());
    holder.Send('g');
    ASSERT_EQ('v', holder.Receive());
    EXPECT_TRUE(late.TryP());
    holder.Send('x');
    EXPECT_EQ(0, holder.Wait());
    EXPECT_TRUE(SemExists(name));
  }
  // The last to leave, a process that did not create it, removes the names.
  EXPECT_FALSE(NamesExist(name));

  // A name another removed already is no failure for the last user.
  CProcSem* last = new CProcSem(0, 1, name.c_str());
  EXPECT_TRUE(last->IsCreator());
  sem_unlink(("/" + name).c_str());
  EXPECT_NO_THROW(delete last);
  EXPECT_FALSE(NamesExist(name));
}

TEST(ProcSem, AUnitHeldByAKilledProcessIsLostOnlyWhileOthersUseTheSemaphore) {
  struct Case {
    const char* what;
    bool otherUser;  // another process uses the semaphore when the holder dies
    bool opening;    // the process that comes next opens instead of creating
  };
  const Case kCases[] = {
      {"the holder alone, then a creator", false, false},
      {"the holder alone, then an opener", false, true},
      {"the holder beside another user", true, false},
  };
  for (const Case& c : kCases) {
    ScratchNames names;
    const std::string name = names.New("killed");
    std::unique_ptr<CProcSem> other;
    if (c.otherUser) other.reset(new CProcSem(1, 1, name.c_str()));
    {
      Child holder([&](Child& self) {
        CProcSem mine(1, 1, name.c_str());
        if (!mine.TryP()) return 1;
        self.Send('h');
        for (;;) pause();
      });
      ASSERT_EQ('h', holder.Receive()) << c.what;
      holder.Kill();
    }
    if (c.otherUser) {
      // The dead holder's unit is not given back while the semaphore is used.
      EXPECT_FALSE(other->TimedWait(0u)) << c.what;
      CProcSem late(1, 1, name.c_str());
      EXPECT_FALSE(late.IsCreator()) << c.what;
      EXPECT_FALSE(late.TryP()) << c.what;
      other.reset();
      EXPECT_TRUE(SemExists(name)) << c.what;
    }
    // Nobody uses it any more: what the dead left is gone for whoever comes.
    if (c.opening) {
      const Failure open = Catch<semExp>([&] { CProcSem late(name.c_str()); });
      EXPECT_EQ(2, open.code) << c.what;
      EXPECT_NE(std::string::npos, open.message.find("the named semaphore does not exist"))
          << c.what << ": " << open.message;
    } else {
      CProcSem next(1, 1, name.c_str());
      EXPECT_TRUE(next.IsCreator()) << c.what;
      EXPECT_TRUE(next.TryP()) << c.what;
      EXPECT_FALSE(next.TryP()) << c.what;
    }
    EXPECT_FALSE(NamesExist(name)) << c.what;
  }
}

// Two processes come by the name of a semaphore whose every user died: the
// first pauses just after it took its lock on the users' object, until the
// second has come as far as it can (it says so as it waits for the object's
// set-up lock, where there is one to wait for).
Child* g_pausing = nullptr;
Child* g_announcing = nullptr;
int PauseAfterUseLock(int fd, int command, struct flock* lock) {
  const int result = fcntl(fd, command, lock);
  const int err = errno;
  if (g_pausing != nullptr && result == 0 && lock->l_start == 0 && lock->l_type != F_UNLCK) {
    Child* self = g_pausing;
    g_pausing = nullptr;
    self->Send('p');
    self->Receive();
  }
  errno = err;
  return result;
}
int AnnounceSetUpWait(int fd, int operation) {
  if (g_announcing != nullptr && (operation & LOCK_EX) != 0) {
    g_announcing->Send('w');
    g_announcing = nullptr;
  }
  return flock(fd, operation);
}

// A newcomer's answer: 'A', plus 2 when it made the semaphore, plus 1 when it
// took a unit; it holds the unit until told to go.
int Newcomer(Child& self, const std::string& name) {
  CProcSem sem(1, 1, name.c_str());
  const bool took = sem.TryP();
  self.Send(static_cast<char>('A' + (sem.IsCreator() ? 2 : 0) + (took ? 1 : 0)));
  self.Receive();
  if (took) sem.V(1);
  return 0;
}

// The holder of a one-unit semaphore is killed holding it.
bool KillHolder(const std::string& name) {
  Child holder([&](Child& self) {
    CProcSem mine(1, 1, name.c_str());
    if (!mine.TryP()) return 1;
    self.Send('h');
    for (;;) pause();
  });
  const bool held = holder.Receive() == 'h';
  holder.Kill();
  return held;
}

TEST(ProcSem, OfNewcomersArrivingTogetherAfterEveryUserDiedOneMakesItAfresh) {
  ScratchNames names;
  const std::string name = names.New("afresh");
  const int status = kelu_test::Bounded(20, [&] {
    if (!KillHolder(name)) return 1;
    Child first([&](Child& self) {
      g_pausing = &self;
      GetNamedPosixCalls().fcntl = PauseAfterUseLock;
      return Newcomer(self, name);
    });
    if (first.Receive() != 'p') return 2;
    Child second([&](Child& self) {
      g_announcing = &self;
      GetNamedPosixCalls().flock = AnnounceSetUpWait;
      return Newcomer(self, name);
    });
    char secondGot = second.Receive();
    first.Send('g');
    if (secondGot == 'w') secondGot = second.Receive();
    const char firstGot = first.Receive();
    first.Send('x');
    second.Send('x');
    if (first.Wait() != 0 || second.Wait() != 0) return 3;
    const int a = firstGot - 'A', b = secondGot - 'A';
    if (a < 0 || a > 3 || b < 0 || b > 3) return 4;
    // One made it, with its unit back; the other joined it.
    const int creators = a / 2 + b / 2, units = a % 2 + b % 2;
    return creators == 1 && units == 1 ? 0 : 10 + 3 * creators + units;
  });
  EXPECT_EQ(0, status) << "10 + 3 x creators + units taken";
  EXPECT_FALSE(NamesExist(name));
}

// The newcomer that makes the semaphore afresh is killed midway; the next one
// makes it afresh in its turn.
int g_killAtCall = 0;
int KillAtRemoval(const char* name) {
  const int result = sem_unlink(name);
  if (g_killAtCall == 1) raise(SIGKILL);
  return result;
}
sem_t* KillOnceMade(const char* name, int flags, mode_t mode, unsigned value) {
  sem_t* sem = sem_open(name, flags, mode, value);
  if ((flags & O_CREAT) != 0 && g_killAtCall == 2) raise(SIGKILL);
  return sem;
}

TEST(ProcSem, ANewcomerKilledWhileMakingItAfreshLeavesItToTheNext) {
  struct Case {
    const char* instant;
    int call;
  };
  const Case kCases[] = {{"once the stale semaphore's name is gone", 1},
                         {"once the fresh semaphore is made", 2}};
  for (const Case& c : kCases) {
    ScratchNames names;
    const std::string name = names.New("midway");
    const int status = kelu_test::Bounded(20, [&] {
      if (!KillHolder(name)) return 1;
      Child killed([&](Child&) {
        g_killAtCall = c.call;
        GetNamedPosixCalls().sem_unlink = KillAtRemoval;
        GetNamedPosixCalls().sem_open = KillOnceMade;
        CProcSem sem(1, 1, name.c_str());
        return 0;
      });
      if (killed.Wait() != 100) return 2;
      CProcSem next(1, 1, name.c_str());
      if (!next.IsCreator()) return 3;
      return next.TryP() && !next.TryP() ? 0 : 4;
    });
    EXPECT_EQ(0, status) << c.instant;
    EXPECT_FALSE(NamesExist(name)) << c.instant;
  }
}

// Root makes a semaphore under the umask 000 and uid 1000 uses it: uid 1000,
// its last user, may not remove root's names (sticky /dev/shm) and lets go
// without a failure; once a holder of a unit is killed and nobody uses it,
// whoever comes next finds it afresh (its initial count, whatever was left),
// as for root's own users.
TEST(ProcSem, AcrossUsersTheLastUserLetsGoQuietlyAndTheNextFindsItAfresh) {
  const uid_t kUser = 1000;
  struct Case {
    const char* next;
    bool asUser;   // the next comes as uid 1000, else as root
    bool opening;  // and opens instead of creating
  };
  const Case kCases[] = {
      {"uid 1000 creating", true, false},
      {"uid 1000 opening", true, true},
      {"root creating", false, false},
  };
  for (const Case& c : kCases) {
    ScratchNames names;
    const std::string name = names.New("users");
    const int status = kelu_test::Bounded(20, [&] {
      umask(0);
      // Made in processes of their own, so that none inherits another's use.
      Child root([&](Child& self) {
        CProcSem mine(1, 1, name.c_str());
        self.Send(mine.IsCreator() ? 'c' : 'o');
        self.Receive();
        return 0;
      });
      if (root.Receive() != 'c') return 1;
      Child last([&](Child& self) {
        if (!kelu_test::BecomeUser(kUser)) return 2;
        CProcSem* mine = new CProcSem(1, 1, name.c_str());
        mine->V(2);  // units beyond the initial count, left behind
        self.Send('u');
        self.Receive();
        const Failure leaving = Catch<semExp>([&] { delete mine; });
        if (leaving.thrown) fprintf(stderr, "%s\n", leaving.message.c_str());
        return leaving.thrown ? 3 : 0;
      });
      if (last.Receive() != 'u') return 1;
      root.Send('x');
      if (root.Wait() != 0) return 2;
      last.Send('g');
      const int lastEnded = last.Wait();
      if (lastEnded != 0) return 10 + lastEnded;
      // The holder of its only unit, as uid 1000, is killed.
      {
        Child holder([&](Child& self) {
          if (!kelu_test::BecomeUser(kUser)) return 2;
          CProcSem mine(1, 1, name.c_str());
          if (!mine.TryP()) return 1;
          self.Send('h');
          for (;;) pause();
        });
        if (holder.Receive() != 'h') return 20 + holder.Wait();
        holder.Kill();
      }
      const auto next = [&]() {
        if (c.opening) {
          const Failure open = Catch<semExp>([&] { CProcSem late(name.c_str()); });
          const bool none = open.message.find("does not exist") != std::string::npos;
          return open.code == 2 && none ? 0 : 5;
        }
        CProcSem fresh(1, 1, name.c_str());
        if (!fresh.IsCreator()) return 6;
        return fresh.TryP() && !fresh.TryP() ? 0 : 7;
      };
      if (!c.asUser) return next();
      Child user([&](Child&) { return kelu_test::BecomeUser(kUser) ? next() : 2; });
      return user.Wait();
    });
    EXPECT_EQ(0, status) << c.next;
  }
}

// What the users of one round share: the holder of the lock (a user's index
// + 1, 0 when free), the users the parent marked before it killed them, and
// the times a user found the lock held by a live one.
struct LockRecord {
  int holder;
  int killed[8];
  int doubleHolders;
};

TEST(ProcSem, UsersComingGoingAndKilledAtRandomNeverHoldTheLockTwice) {
  const int kRounds = kelu_test::kSanitized ? 10 : 40;
  std::minstd_rand random(56);
  void* shared = mmap(nullptr, sizeof(LockRecord), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, shared);
  LockRecord* record = static_cast<LockRecord*>(shared);
  for (int round = 0; round < kRounds; ++round) {
    ScratchNames names;
    const std::string name = names.New("churn");
    memset(record, 0, sizeof *record);
    const int users = 2 + static_cast<int>(random() % 5);
    const unsigned seed = random();
    const bool kill = random() % 2 == 0;
    const int victim = static_cast<int>(random() % static_cast<unsigned>(users));
    const int status = kelu_test::Bounded(60, [&] {
      std::vector<std::unique_ptr<Child>> children;
      for (int i = 0; i < users; ++i) {
        const unsigned mine = seed + static_cast<unsigned>(i);
        children.emplace_back(new Child([&, i, mine](Child& self) {
          std::minstd_rand pick(mine);
          self.Receive();
          usleep(pick() % 2000);
          CProcSem lock(1, 1, name.c_str());
          const int rounds = 1 + static_cast<int>(pick() % 5);
          for (int k = 0; k < rounds; ++k) {
            if (lock.TimedWait(30u)) {
              const int held = __atomic_load_n(&record->holder, __ATOMIC_SEQ_CST);
              if (held != 0 && !__atomic_load_n(&record->killed[held - 1], __ATOMIC_SEQ_CST)) {
                __atomic_add_fetch(&record->doubleHolders, 1, __ATOMIC_SEQ_CST);
              }
              __atomic_store_n(&record->holder, i + 1, __ATOMIC_SEQ_CST);
              usleep(pick() % 400);
              __atomic_store_n(&record->holder, 0, __ATOMIC_SEQ_CST);
              lock.V(1);
            }
            usleep(pick() % 400);
          }
          return 0;
        }));
      }
      for (auto& child : children) child->Send('g');
      if (kill) {
        usleep(static_cast<useconds_t>(seed % 3000));
        __atomic_store_n(&record->killed[victim], 1, __ATOMIC_SEQ_CST);
        children[static_cast<size_t>(victim)]->Kill();
      }
      for (int i = 0; i < users; ++i) {
        const int ended = children[static_cast<size_t>(i)]->Wait();
        if (ended != 0 && !(kill && i == victim)) return 10 + i;
      }
      // Nobody uses the semaphore any more: whoever comes makes it afresh.
      {
        CProcSem next(1, 1, name.c_str());
        if (!next.IsCreator()) return 2;
        if (!next.TryP() || next.TryP()) return 3;
      }
      return NamesExist(name) ? 4 : 0;
    });
    ASSERT_EQ(0, status) << "round " << round << ", " << users << " processes"
                         << (kill ? ", one killed" : "");
    ASSERT_EQ(0, record->doubleHolders) << "round " << round;
  }
  munmap(shared, sizeof(LockRecord));
}

// A forked child counts as a user of its own: its copy stays usable after its
// parent let go, and a process that comes meanwhile joins the same semaphore.
TEST(ProcSem, AForkedChildKeepsItsCopyWhenItsParentLetsGoFirst) {
  ScratchNames names;
  const std::string name = names.New("forked-keeps");
  const int status = kelu_test::Bounded(20, [&] {
    CProcSem* sem = new CProcSem(0, 1, name.c_str());
    Child child([&](Child& self) {
      self.Receive();
      sem->V(1);
      self.Send('v');
      self.Receive();
      delete sem;
      return 0;
    });
    delete sem;
    if (!SemExists(name)) return 1;
    child.Send('g');
    if (child.Receive() != 'v') return 2;
    {
      CProcSem late(name.c_str());
      if (!late.TryP()) return 3;
    }
    child.Send('x');
    if (child.Wait() != 0) return 4;
    return NamesExist(name) ? 5 : 0;
  });
  EXPECT_EQ(0, status);
}

TEST(ProcSem, BadNamesAndCountsAreRefused) {
  struct Case {
    const char* name;
    unsigned count;
  };
  const Case kCases[] = {
      {"", 0},                // "/" alone
      {"a/b", 0},             // a further '/'
      {"fine", 0x80000000u},  // above the largest count
  };
  ScratchNames names;
  for (const Case& c : kCases) {
    const std::string name = *c.name == 0 || strchr(c.name, '/') ? c.name : names.New(c.name);
    const Failure create = Catch<semExp>([&] { CProcSem sem(c.count, c.count, name.c_str()); });
    EXPECT_EQ(1, create.code) << c.name;
    EXPECT_EQ("CreateNamedSemaphore - failed create named semaphore\n"
              "  semaphore name = /" + name + "\n"
              "  error code     = 22\n"
              "  error desc     = unsupport name or value is too big",
              create.message);
  }
}

TEST(ProcSem, APostInOneProcessEndsAWaitInAnother) {
  ScratchNames names;
  const std::string name = names.New("xproc");
  CProcSem sem(0, 1, name.c_str());
  Child child([&](Child& self) {
    CProcSem mine(name.c_str());
    if (mine.TimedWait(0u)) return 1;
    self.Send('r');
    if (!mine.TimedWait(0xFFFFFFFFu)) return 2;  // the parent's post
    mine.V(1);                                     // answer
    return 0;
  });
  ASSERT_EQ('r', child.Receive());
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(sem.TimedWait(30u));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            29);
  sem.V(1);
  EXPECT_EQ(0, child.Wait());
  EXPECT_TRUE(sem.TryP());
}

TEST(ProcSem, OfProcessesCreatingOneNameAtOnceExactlyOneIsTheCreator) {
  ScratchNames names;
  const std::string name = names.New("race");
  const int creators = kelu_test::RaceToCreate(6, [&](Child& self) {
    CProcSem sem(1, 1, name.c_str());
    kelu_test::AnswerAndHold(self, sem.IsCreator());
  });
  EXPECT_EQ(1, creators);
  EXPECT_FALSE(SemExists(name));
}

int injected = 0;
int FailClose(sem_t* sem) {
  sem_close(sem);
  errno = injected;
  return -1;
}
int FailUnlink(const char*) {
  errno = injected;
  return -1;
}
int FailPost(sem_t*) {
  errno = injected;
  return -1;
}

TEST(ProcSem, DestructionAndPostFailuresGiveTheirMessages) {
  ScratchNames names;
  const std::string name = names.New("fail");
  Failure closing;
  {
    CProcSem* sem = new CProcSem(0, 1, name.c_str());
    injected = EINVAL;
    ScopedSeam<int (*)(sem_t*)> seam(GetNamedPosixCalls().sem_close, FailClose);
    closing = Catch<semExp>([&] { delete sem; });
  }
  EXPECT_EQ(3, closing.code);
  EXPECT_EQ("CProcSem::~CProcSem - failed close named semaphore\n"
            "  error code = 22\n"
            "  error desc = current object is not a valid semaphore",
            closing.message);
  EXPECT_TRUE(SemExists(name));  // not removed after a failed close

  // A name this user may not remove (another user's) is no failure: it stays,
  // with its users' object.
  for (const int err : {EACCES, EPERM, ENAMETOOLONG}) {
    CProcSem* sem = new CProcSem(0, 1, name.c_str());
    sem_unlink(("/" + name).c_str());
    delete sem;
    sem = new CProcSem(0, 1, name.c_str());
    ASSERT_TRUE(sem->IsCreator());
    injected = err;
    Failure unlink;
    {
      ScopedSeam<int (*)(const char*)> seam(GetNamedPosixCalls().sem_unlink, FailUnlink);
      unlink = Catch<semExp>([&] { delete sem; });
    }
    EXPECT_TRUE(SemExists(name) && kelu_test::ShmExists(name + ".use")) << err;
    if (err != ENAMETOOLONG) {
      EXPECT_FALSE(unlink.thrown) << unlink.message;
      continue;
    }
    EXPECT_EQ(3, unlink.code);
    EXPECT_EQ("CProcSem::~CProcSem - failed unlink the named semaphore\n"
              "  semaphore name = /" + name + "\n"
              "  error code     = " + std::to_string(ENAMETOOLONG) + "\n"
              "  error desc     = semaphore name is too long",
              unlink.message);
  }

  CProcSem sem(0, 1, name.c_str());
  injected = EOVERFLOW;
  ScopedSeam<int (*)(sem_t*)> seam(GetSyncPosixCalls().sem_post, FailPost);
  const Failure post = Catch<semExp>([&] { sem.V(1); });
  EXPECT_EQ(4, post.code);
  EXPECT_EQ("CProcSem::V - failed V a semaphore\n"
            "  error code = " + std::to_string(EOVERFLOW) + "\n"
            "  error desc = current object is not a valid semaphore",
            post.message);
}

}  // namespace
