// A use of a named object whose object is removed under it, again and
// again, as by other processes that keep opening and letting go of the name
// with nobody keeping it (each begins again on the name): it still begins,
// however many rounds it loses to them, and the object works.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "common/seam.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"

namespace {

using kelu_test::ScopedSeam;
using kelu_test::ScratchNames;

// The look whether the name still leads to the use's object finds it gone
// the first g_gone times: each time the use begins again.
std::atomic<int> g_gone{0};
int GoneAtFirst(const char* path, struct stat* status) {
  if (g_gone > 0) {
    --g_gone;
    errno = ENOENT;
    return -1;
  }
  return lstat(path, status);
}

struct Kind {
  const char* what;
  bool (*use)(const std::string& name);
};

const Kind kKinds[] = {
    {"mutex",
     [](const std::string& name) {
       Kelu::CProcMutex mutex(false, name.c_str());
       if (!mutex.TryLock()) return false;
       mutex.Unlock();
       return true;
     }},
    {"event",
     [](const std::string& name) {
       Kelu::CProcEvent event(false, name.c_str());
       event.Raise();
       return event.TryWait();
     }},
    {"semaphore",
     [](const std::string& name) {
       Kelu::CProcSem sem(1, 1, name.c_str());
       if (!sem.TryP()) return false;
       sem.V(1);
       return true;
     }},
};

// Rounds lost in a row that other processes' churn brings about now and
// then: six processes opening and letting go of a semaphore's name lost more
// than 64 in a row a few times in a quarter of a million opens.
const int kLostRounds = 200;

TEST(NamedBeginAgain, AUseThatLosesManyRoundsInARowToOthersStillBegins) {
  for (const Kind& kind : kKinds) {
    ScratchNames names;
    const std::string name = names.New("begin-again");
    bool used = false;
    {
      ScopedSeam<int (*)(const char*, struct stat*)> seam(Kelu::GetNamedPosixCalls().lstat,
                                                          GoneAtFirst);
      g_gone = kLostRounds;
      const kelu_test::Failure failure =
          kelu_test::Catch<Kelu::klExp>([&] { used = kind.use(name); });
      EXPECT_FALSE(failure.thrown) << kind.what << ": " << failure.message;
    }
    EXPECT_EQ(0, g_gone.load()) << kind.what;
    EXPECT_TRUE(used) << kind.what;
  }
}

}  // namespace
