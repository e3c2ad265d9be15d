// A user who may only read root's named objects (made under the umask 022)
// holds every lock it can take on every file of their names, from the moment
// each name appears: no constructor of root's, and no growth of a
// shared-memory object, waits for it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"
#include "sync/shmem.h"

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using Kelu::CProcSem;
using Kelu::CShMem;
using Kelu::GetNamedPosixCalls;
using kelu_test::Bounded;
using kelu_test::Child;
using kelu_test::ScratchNames;
using kelu_test::SemExists;
using kelu_test::ShmExists;

const uid_t kNobody = 65534;

// The files of /dev/shm that the named objects of a name may have: the
// object's own, its event's lock's, its semaphore's users' and its semaphore's.
std::string FileSuffixes(int i) {
  static const char* const kSuffixes[] = {"", ".lock", ".use"};
  return kSuffixes[i];
}

// As uid 65534: opens every file of the name that it may open, for reading,
// and takes on each every lock that it can (flock, and a shared
// open-file-description lock of all its bytes); tells how many it opened and
// holds them until told to go.
int HoldEveryLock(Child& self, const std::string& name) {
  if (!kelu_test::BecomeUser(kNobody)) return 2;
  int opened = 0;
  for (const std::string& file :
       {name, name + FileSuffixes(1), name + FileSuffixes(2), "sem." + name}) {
    const int fd = open(("/dev/shm/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) continue;
    ++opened;
    flock(fd, LOCK_EX | LOCK_NB);
    struct flock all = {};
    all.l_type = F_RDLCK;
    all.l_whence = SEEK_SET;
    fcntl(fd, F_OFD_SETLK, &all);
  }
  self.Send(static_cast<char>('0' + opened));
  self.Receive();
  return 0;
}

// The maker pauses once the file of its name with this suffix appears (made
// under it, or given it), until the parent lets it go on.
Child* g_maker = nullptr;
std::string g_pauseAt;
void PauseIfNamed(const char* name) {
  if (g_maker == nullptr || std::string(name) != g_pauseAt) return;
  Child* self = g_maker;
  g_maker = nullptr;
  self->Send('n');
  self->Receive();
}
int PauseOnceMade(const char* name, int flags, mode_t mode) {
  const int fd = shm_open(name, flags, mode);
  if (fd != -1 && (flags & O_CREAT) != 0) PauseIfNamed(name);
  return fd;
}
// An object made whole before it has a name gets it here.
int PauseOnceNamed(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const int result = linkat(fromDir, from, toDir, to, flags);
  const std::string path(to);
  const std::string dir = "/dev/shm";
  if (result == 0 && path.compare(0, dir.size(), dir) == 0) PauseIfNamed(to + dir.size());
  return result;
}

TEST(NamedReaders, AUserWhoMayOnlyReadHoldingEveryLockItCanBlocksNobody) {
  struct Case {
    const char* what;
    int pauseAt;  // the suffix (FileSuffixes) of the file whose making pauses
    // The maker's object, and a second user's, made in their processes.
    std::function<std::shared_ptr<void>(const char*)> first, second;
  };
  const auto semaphore = [](const char* name) { return std::make_shared<CProcSem>(1, 1, name); };
  const auto mutex = [](const char* name) { return std::make_shared<CProcMutex>(false, name); };
  const auto event = [](const char* name) { return std::make_shared<CProcEvent>(false, name); };
  const Case kCases[] = {
      {"a semaphore", 2, semaphore, semaphore},
      {"a mutex", 0, mutex, mutex},
      {"an event", 0, event, event},
      {"an event's lock", 1, event, event},
      {"shared memory growing", 0,
       [](const char* name) {
         return std::make_shared<CShMem>(name, 64, Kelu::SHMEM_READ_WRITE, nullptr);
       },
       [](const char* name) {
         return std::make_shared<CShMem>(name, 65536, Kelu::SHMEM_READ_WRITE, nullptr);
       }},
  };
  for (const Case& c : kCases) {
    ScratchNames names;
    const std::string name = names.New("read");
    const int status = Bounded(10, [&] {
      umask(022);
      Child maker([&](Child& self) {
        g_maker = &self;
        g_pauseAt = "/" + name + FileSuffixes(c.pauseAt);
        GetNamedPosixCalls().shm_open = PauseOnceMade;
        GetNamedPosixCalls().linkat = PauseOnceNamed;
        std::shared_ptr<void> mine = c.first(name.c_str());
        self.Send('d');
        self.Receive();
        return 0;
      });
      if (maker.Receive() != 'n') return 1;
      Child reader([&](Child& self) { return HoldEveryLock(self, name); });
      if (reader.Receive() == 0) return 2;
      maker.Send('g');
      if (maker.Receive() != 'd') return 3;
      Child second([&](Child& self) {
        std::shared_ptr<void> mine = c.second(name.c_str());
        self.Send('d');
        self.Receive();
        return 0;
      });
      if (second.Receive() != 'd') return 4;
      second.Send('x');
      maker.Send('x');
      if (second.Wait() != 0 || maker.Wait() != 0) return 5;
      // The reader's locks keep no name once the last user let go.
      for (int i = 0; i < 3; ++i) {
        if (ShmExists(name + FileSuffixes(i))) return 6 + i;
      }
      if (SemExists(name)) return 9;
      reader.Send('x');
      return reader.Wait() == 0 ? 0 : 10;
    });
    EXPECT_EQ(0, status) << c.what;
  }
}

}  // namespace
