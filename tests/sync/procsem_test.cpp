#include "sync/procsem.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <string.h>

#include <chrono>
#include <string>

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

TEST(ProcSem, OneSemaphorePerNameAndOnlyItsCreatorRemovesIt) {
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

TEST(ProcSem, OpenersKeepUsingTheSemaphoreAfterItsCreatorRemovedTheName) {
  ScratchNames names;
  const std::string name = names.New("orphan");
  CProcSem* creator = new CProcSem(0, 1, name.c_str());
  CProcSem opener(name.c_str());
  delete creator;
  EXPECT_FALSE(SemExists(name));
  opener.V(2);
  EXPECT_TRUE(opener.TryP());
  EXPECT_TRUE(opener.TryP());
  EXPECT_FALSE(opener.TryP());
  // A creator whose name another removed is destroyed without a failure.
  CProcSem* second = new CProcSem(0, 1, name.c_str());
  EXPECT_TRUE(second->IsCreator());
  sem_unlink(("/" + name).c_str());
  EXPECT_NO_THROW(delete second);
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

  Failure unlink;
  {
    CProcSem* sem = new CProcSem(0, 1, name.c_str());
    sem_unlink(("/" + name).c_str());
    delete sem;
    sem = new CProcSem(0, 1, name.c_str());
    ASSERT_TRUE(sem->IsCreator());
    injected = EACCES;
    ScopedSeam<int (*)(const char*)> seam(GetNamedPosixCalls().sem_unlink, FailUnlink);
    unlink = Catch<semExp>([&] { delete sem; });
  }
  EXPECT_EQ(3, unlink.code);
  EXPECT_EQ("CProcSem::~CProcSem - failed unlink the named semaphore\n"
            "  semaphore name = /" + name + "\n"
            "  error code     = 13\n"
            "  error desc     = access denied",
            unlink.message);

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
