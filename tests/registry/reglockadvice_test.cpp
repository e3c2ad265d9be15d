// A store shared between processes as registry.h advises: each takes a
// named mutex of its own around load, change and save, and a holder may die
// at any moment of it.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "registry/reg_test_util.h"
#include "registry/registry.h"
#include "sync/named_util.h"
#include "sync/procmutex.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::CProcMutex;
using Kelu::stringEx;
using reg_test::NewStore;
using reg_test::TempDir;

// Loads, changes and saves the store of file under the mutex of name, round
// after round, until it is killed; tells started once its first save is in.
[[noreturn]] void SaveForEver(const std::string& name, const std::string& file, int started) {
  for (uint32_t n = 0;; ++n) {
    {
      CProcMutex lock(true, name.c_str());
      CFakeRegistry store = NewStore();
      store.Open(stringEx(file.c_str()), 0);
      store.WriteValue("n", n);
      store.Close(true);
      lock.Unlock();
    }
    if (n == 0 && write(started, "s", 1) != 1) _exit(2);
  }
}

// A holder killed at a random moment of its rounds, while the next one waits
// for the mutex: the next one's load succeeds, round after round. Before,
// the mutex came to it (told its holder died) while the dead holder's files
// were still open, and its load failed ("SetShareMode - failed set file
// sharing mode ... sharing mode conflict") in 4 to 14 rounds of 40.
TEST(RegLockAdvice, AHolderKilledDuringItsSavesLeavesTheNextHolderItsLoad) {
  TempDir dir;
  kelu_test::ScratchNames names;
  const std::string name = names.New("store-lock");
  const std::string file = dir / "shared.bin";
  NewStore().Save(stringEx(file.c_str()), 0);
  CProcMutex kept(false, name.c_str());  // the name outlives each holder
  std::mt19937 random(static_cast<unsigned>(getpid()));
  int failed = 0;
  int told = 0;
  std::string firstFailure;
  for (int round = 0; round < 40; ++round) {
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    fflush(nullptr);
    const pid_t holder = fork();
    if (holder == 0) {
      close(pipeFds[0]);
      try {
        SaveForEver(name, file, pipeFds[1]);
      } catch (...) {
      }
      _exit(3);
    }
    ASSERT_LT(0, holder);
    close(pipeFds[1]);
    char started = 0;
    const bool began = read(pipeFds[0], &started, 1) == 1;
    close(pipeFds[0]);
    if (began) usleep(std::uniform_int_distribution<unsigned>(0, 20000)(random));
    kill(holder, SIGKILL);
    // Waits for the mutex while the holder dies.
    kept.Lock();
    if (kept.TakeOwnerDied()) ++told;
    CFakeRegistry store = NewStore();
    try {
      store.Open(stringEx(file.c_str()), 0);
    } catch (const Kelu::regExp& e) {
      if (failed++ == 0) firstFailure = reg_test::Str(e.message);
    }
    store.Close(false);
    kept.Unlock();
    int status = 0;
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    ASSERT_TRUE(began) << "round " << round << ": the holder ended with " << status;
  }
  EXPECT_EQ(0, failed) << firstFailure;
  // Most rounds killed it holding the mutex.
  EXPECT_LT(0, told);
}

}  // namespace
