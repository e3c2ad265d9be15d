// Named mutexes, events and semaphores made where the system refuses the
// newer calls their making uses (an O_TMPFILE open, linkat, fallocate), as
// container profiles (EPERM), older kernels (ENOSYS) and file systems that
// lack a flag answer: they are made the older way, and work with objects made
// the usual way by other processes; a refusal that cannot be worked round
// names the call that failed.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/seccomp.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using Kelu::CProcSem;
using kelu_test::Catch;
using kelu_test::Child;
using kelu_test::Failure;
using kelu_test::ArgRefusal;
using kelu_test::Refusal;
using kelu_test::ScratchNames;

// One kind of named object: made in its telling state by its creating
// constructor (a mutex held, an event raised, a semaphore of one unit), and
// whether another object of that name, opened, tells that state (the mutex
// cannot be had, the event is raised, a unit can be taken).
struct Kind {
  const char* what;
  std::function<std::shared_ptr<void>(const char* name)> make;
  std::function<bool(const char* name)> tells;
};

const Kind kKinds[] = {
    {"a mutex",
     [](const char* name) {
       // Held until it goes.
       std::shared_ptr<CProcMutex> mutex(new CProcMutex(true, name), [](CProcMutex* m) {
         m->Unlock();
         delete m;
       });
       return mutex->IsCreator() ? std::shared_ptr<void>(mutex) : nullptr;
     },
     [](const char* name) {
       CProcMutex mutex(name);
       return !mutex.TryLock();
     }},
    {"an event",
     [](const char* name) {
       auto event = std::make_shared<CProcEvent>(true, name);
       return event->IsCreator() ? std::shared_ptr<void>(event) : nullptr;
     },
     [](const char* name) {
       CProcEvent event(name);
       return event.TryWait();
     }},
    {"a semaphore",
     [](const char* name) {
       auto sem = std::make_shared<CProcSem>(1, 1, name);
       return sem->IsCreator() ? std::shared_ptr<void>(sem) : nullptr;
     },
     [](const char* name) {
       CProcSem sem(name);
       const bool took = sem.TryP();
       if (took) sem.V(1);
       return took;
     }},
};

std::vector<ArgRefusal> TmpFileOpens(int err) {
  return {{SYS_openat, 2, O_TMPFILE, O_TMPFILE, err}, {SYS_open, 1, O_TMPFILE, O_TMPFILE, err}};
}

// Whether /dev/shm holds an entry whose name holds text.
bool ShmHoldsEntryWith(const std::string& text) {
  bool found = false;
  if (DIR* dir = opendir("/dev/shm")) {
    while (const struct dirent* entry = readdir(dir)) {
      found = found || std::string(entry->d_name).find(text) != std::string::npos;
    }
    closedir(dir);
  }
  return found;
}

// Whether a message has a "failed call" line (padded as its layout pads it)
// naming call.
bool NamesCall(const std::string& message, const std::string& call) {
  const size_t at = message.find("  failed call");
  if (at == std::string::npos) return false;
  const size_t end = message.find('\n', at);
  const std::string line = message.substr(at, end == std::string::npos ? end : end - at);
  const std::string tail = "= " + call;
  return line.size() >= tail.size() &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(NamedRefusedCalls, ObjectsAreMadeTheOlderWayWhereTmpFileLinkatAndFallocateAreRefused) {
  // The newer calls refused together, or linkat alone (an object made
  // without a name then cannot have one, and is made again).
  struct Refused {
    const char* what;
    bool all;
  };
  for (const Refused& refused : {Refused{"all", true}, Refused{"linkat", false}}) {
    for (const int err : {ENOSYS, EPERM}) {
      for (const Kind& kind : kKinds) {
        SCOPED_TRACE(std::string(kind.what) + ", " + refused.what +
                     (err == ENOSYS ? ", ENOSYS" : ", EPERM"));
        ScratchNames names;
        const std::string theirs = names.New("usual");
        const std::string mine = names.New("refused");
        // Made the usual way here; the child, refused the newer calls, makes
        // its own, and each tells the other's state.
        const std::shared_ptr<void> usual = kind.make(theirs.c_str());
        ASSERT_TRUE(usual != nullptr);
        Child child([&](Child& self) {
          std::vector<Refusal> calls = {{SYS_linkat, err}};
          std::vector<ArgRefusal> flagged;
          if (refused.all) {
            calls.push_back({SYS_fallocate, err});
            flagged = TmpFileOpens(err);
          }
          if (!kelu_test::InstallRefusals(calls, flagged)) return kelu_test::kNoFilter;
          if (!kind.tells(theirs.c_str())) return 1;
          const std::shared_ptr<void> made = kind.make(mine.c_str());
          if (made == nullptr) return 2;
          self.Send('m');
          self.Receive();
          return 0;
        });
        ASSERT_EQ('m', child.Receive()) << "status " << child.Wait();
        EXPECT_TRUE(kind.tells(mine.c_str()));
        // The maker's private directory went with the temporary name.
        EXPECT_FALSE(ShmHoldsEntryWith(".kelu-new-" + std::to_string(child.Pid()) + "-"));
        child.Send('e');
        EXPECT_EQ(0, child.Wait());
        // The child, the last user, took its names with it.
        EXPECT_FALSE(kelu_test::ShmExists(mine));
      }
    }
  }
}

// Runs act in a child where the calls refused and flagged are refused: 0
// with the message of the klExp act threw in *message, 1 where it threw
// none, else the child's failure.
int ThrownRefusing(const std::vector<Refusal>& refused, const std::vector<ArgRefusal>& flagged,
                   const std::function<void()>& act, std::string* message) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 4;
  const int status = kelu_test::RunRefusing(refused, flagged, [&] {
    std::string text;
    try {
      act();
      return 1;
    } catch (const Kelu::klExp& e) {
      text = kelu_test::Str(e.message);
    }
    const bool sent =
        write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return sent ? 0 : 3;
  });
  close(pipe_fds[1]);
  char block[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], block, sizeof(block))) > 0) message->append(block, n);
  close(pipe_fds[0]);
  return status;
}

TEST(NamedRefusedCalls, AMakingRefusedBeyondItsOlderWaysNamesTheCallThatFailed) {
  struct Case {
    const char* what;
    std::vector<Refusal> refused;
    std::vector<ArgRefusal> flagged;
    const char* call;  // named on the message's "failed call" line
  };
  const Case kCases[] = {
      {"every way to name it",
       {{SYS_linkat, ENOSYS}, {SYS_link, ENOSYS}, {SYS_renameat2, ENOSYS}},
       TmpFileOpens(ENOSYS),
       "link"},
      {"the private directory of the older way",
       {{SYS_mkdir, EPERM}, {SYS_mkdirat, EPERM}},
       TmpFileOpens(EPERM),
       "mkdir"},
      {"the O_TMPFILE open, for no lack of it", {}, TmpFileOpens(EACCES), "open(O_TMPFILE)"},
      {"the set-up lock", {{SYS_flock, EINVAL}}, {}, "flock"},
  };
  for (const Case& c : kCases) {
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(std::string(kind.what) + ", " + c.what);
      ScratchNames names;
      const std::string name = names.New("refused");
      std::string message;
      ASSERT_EQ(0, ThrownRefusing(
                       c.refused, c.flagged, [&] { kind.make(name.c_str()); }, &message));
      EXPECT_TRUE(NamesCall(message, c.call)) << message;
      // The phrase of a refused name, or the flags of another call, are not
      // the reason.
      EXPECT_EQ(std::string::npos, message.find("unsupport name")) << message;
      EXPECT_EQ(std::string::npos, message.find("0xc2")) << message;
      EXPECT_FALSE(kelu_test::ShmExists(name));
    }
  }
}

// An open of an object that exists, where the use's lock is refused at its
// first try (an older kernel answers EINVAL to F_OFD_SETLK): the failure
// names that call, not the wait that never came.
TEST(NamedRefusedCalls, AnOpenWhoseUseLockIsRefusedNamesTheCallThatFailed) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.what);
    ScratchNames names;
    const std::string name = names.New("use-refused");
    const std::shared_ptr<void> made = kind.make(name.c_str());
    ASSERT_TRUE(made != nullptr);
    std::string message;
    ASSERT_EQ(0, ThrownRefusing(
                     {}, {{SYS_fcntl, 1, 0xffffffffu, F_OFD_SETLK, EINVAL}},
                     [&] { kind.tells(name.c_str()); }, &message));
    EXPECT_TRUE(NamesCall(message, "fcntl(F_OFD_SETLK)")) << message;
  }
}

// Removes what a maker killed in the making left in /dev/shm: its private
// directory and the object's temporary name in it.
void RemoveMakersLeftovers(pid_t maker) {
  const std::string prefix = ".kelu-new-" + std::to_string(maker) + "-";
  std::vector<std::string> dirs;
  if (DIR* dir = opendir("/dev/shm")) {
    while (const struct dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0) {
        dirs.push_back("/dev/shm/" + std::string(entry->d_name));
      }
    }
    closedir(dir);
  }
  for (const std::string& dir : dirs) {
    unlink((dir + "/object").c_str());
    rmdir(dir.c_str());
  }
}

int DieAtUnlink(const char*) {
  raise(SIGKILL);
  return -1;
}

// In the remover: the name whose first removal waits for the parent's word.
std::string g_pausedName;
Child* g_remover = nullptr;
int PausingUnlink(const char* name) {
  if (g_remover != nullptr && g_pausedName == name) {
    g_remover->Send('u');
    g_remover->Receive();
    g_remover = nullptr;
  }
  return shm_unlink(name);
}

// Where O_TMPFILE and renameat2 are refused, a maker killed after it linked
// its object to the name and before it removed the temporary name leaves an
// object of two links, in the making: the next user sets it up as after any
// such death. Its last user's end removes the name, and a newcomer that
// opened the object before and begins its use after (it waited for the end)
// finds it removed though a link is left, and begins again on the name.
TEST(NamedRefusedCalls, AnObjectLeftWithTwoLinksByAKilledMakerIsSetUpAndRemovedAsAnyOther) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.what);
    ScratchNames names;
    const std::string name = names.New("two-links");
    const bool semaphore = std::string(kind.what) == "a semaphore";
    const std::string object = semaphore ? name + ".use" : name;
    Child maker([&](Child&) {
      std::vector<ArgRefusal> flagged = TmpFileOpens(ENOSYS);
      if (!kelu_test::InstallRefusals({{SYS_renameat2, ENOSYS}}, flagged)) {
        return kelu_test::kNoFilter;
      }
      Kelu::GetNamedPosixCalls().unlink = DieAtUnlink;
      kind.make(name.c_str());
      return 1;
    });
    ASSERT_EQ(100, maker.Wait()) << "the maker was to die in the making";
    struct stat status;
    ASSERT_EQ(0, stat(("/dev/shm/" + object).c_str(), &status));
    ASSERT_EQ(2u, status.st_nlink);
    Child remover([&](Child& self) {
      std::shared_ptr<void> made = kind.make(name.c_str());
      if (made == nullptr) return 1;
      g_pausedName = "/" + object;
      g_remover = &self;
      Kelu::GetNamedPosixCalls().shm_unlink = PausingUnlink;
      self.Send('m');
      self.Receive();
      made.reset();
      return 0;
    });
    ASSERT_EQ('m', remover.Receive()) << "status " << remover.Wait();
    remover.Send('e');
    ASSERT_EQ('u', remover.Receive()) << "status " << remover.Wait();
    Child newcomer([&](Child&) {
      try {
        const std::shared_ptr<void> made = kind.make(name.c_str());
        if (made == nullptr) return 2;
        return kelu_test::ShmExists(object) ? 0 : 3;
      } catch (const Kelu::klExp& e) {
        fprintf(stderr, "%s\n", kelu_test::Str(e.message).c_str());
        return 4;
      }
    });
    // Waiting for the remover's end, which holds the object alone.
    EXPECT_TRUE(kelu_test::FallsAsleep(newcomer.Pid()));
    remover.Send('c');
    EXPECT_EQ(0, remover.Wait());
    EXPECT_EQ(0, newcomer.Wait());
    EXPECT_FALSE(kelu_test::ShmExists(name));
    EXPECT_FALSE(kelu_test::ShmExists(name + ".use"));
    EXPECT_FALSE(kelu_test::ShmExists(name + ".lock"));
    RemoveMakersLeftovers(maker.Pid());
  }
}

}  // namespace
