// A named mutex or event that finds an object of another kind under its name
// (the other one, a semaphore's users' object, or a foreign shared-memory
// object, also an empty one or one of its own size that only holds zeros)
// refuses it and never writes it, nor removes its name; nor does a semaphore
// use another kind's object as its users' object.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "sync/named_util.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using Kelu::CProcSem;
using kelu_test::ScratchNames;
using kelu_test::SemExists;
using kelu_test::ShmExists;
using kelu_test::ShmSize;

// The bytes of the shared-memory object of a name.
std::string Content(const std::string& name) {
  std::ifstream in("/dev/shm/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A foreign object of size bytes under the name, made by a program that is no
// named object (each byte fill).
bool MakeForeign(const std::string& name, size_t size, char fill = 'f') {
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd == -1) return false;
  const std::string bytes(size, fill);
  const bool written = write(fd, bytes.data(), size) == static_cast<ssize_t>(size);
  close(fd);
  return written;
}

// Whether constructing fn throws the kind's exception with code 1.
template <class Fn>
bool Refused(Fn fn) {
  try {
    fn();
  } catch (const Kelu::mutexExp& e) {
    return e.code == 1;
  } catch (const Kelu::eventExp& e) {
    return e.code == 1;
  } catch (const Kelu::semExp& e) {
    return e.code == 1;
  }
  return false;
}

TEST(NamedKinds, AnObjectOfAnotherKindUnderTheNameIsRefusedAndLeftAsItWas) {
  ScratchNames names;

  // A mutex under a live event's name: the event stays whole and working.
  {
    const std::string name = names.New("event");
    CProcEvent event(false, name.c_str());
    const std::string before = Content(name);
    EXPECT_TRUE(Refused([&] { CProcMutex mutex(false, name.c_str()); }));
    EXPECT_TRUE(Refused([&] { CProcMutex mutex(name.c_str()); }));
    EXPECT_EQ(before, Content(name));
    EXPECT_FALSE(event.TryWait());
    event.Raise();
    CProcEvent again(false, name.c_str());
    EXPECT_FALSE(again.IsCreator());
    EXPECT_TRUE(again.TryWait());
  }
  // An event under a live mutex's name: the mutex stays whole and working.
  {
    const std::string name = names.New("mutex");
    CProcMutex mutex(false, name.c_str());
    const std::string before = Content(name);
    EXPECT_TRUE(Refused([&] { CProcEvent event(false, name.c_str()); }));
    EXPECT_EQ(before, Content(name));
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
  }
  // Foreign objects smaller and bigger than a mutex's or an event's.
  const size_t kSizes[] = {8, 16, 24, 4096};
  for (size_t size : kSizes) {
    const std::string name = names.New("foreign");
    ASSERT_TRUE(MakeForeign(name, size));
    EXPECT_TRUE(Refused([&] { CProcMutex mutex(false, name.c_str()); })) << size;
    EXPECT_TRUE(Refused([&] { CProcEvent event(false, name.c_str()); })) << size;
    EXPECT_EQ(std::string(size, 'f'), Content(name)) << size;
  }
}

// Foreign objects that hold only zeros, of no size, of a mutex's or an
// event's own size, or of a semaphore's users' object's: nobody made them a
// named object, so a mutex, an event or a semaphore whose users' object would
// be one refuses them too, and whoever made them keeps its name.
TEST(NamedKinds, AForeignObjectOfZerosOrOfNoSizeIsRefusedAndItsNameKept) {
  ScratchNames names;
  const size_t kMutexBlock = sizeof(pthread_mutex_t) + 24;
  const size_t kSizes[] = {0, 4, 16, kMutexBlock};
  for (size_t size : kSizes) {
    const std::string sem = names.New("zeros");
    const std::string name = sem + ".use";
    ASSERT_TRUE(MakeForeign(name, size, '\0'));
    EXPECT_TRUE(Refused([&] { CProcMutex mutex(false, name.c_str()); })) << size;
    EXPECT_TRUE(Refused([&] { CProcMutex mutex(name.c_str()); })) << size;
    EXPECT_TRUE(Refused([&] { CProcEvent event(false, name.c_str()); })) << size;
    EXPECT_TRUE(Refused([&] { CProcSem semaphore(1, 1, sem.c_str()); })) << size;
    EXPECT_EQ(std::string(size, '\0'), Content(name)) << size;
    EXPECT_FALSE(ShmExists(name + ".lock") || SemExists(sem)) << size;
  }
}

// A semaphore's users' object is its name followed by ".use": a mutex or
// event of that name is refused beside it, and a semaphore whose users'
// object would be a mutex's or an event's is refused; the first object stays
// whole, and its last user still removes its names.
TEST(NamedKinds, ASemaphoresUsersObjectAndAMutexOrEventNeverShareAName) {
  struct Case {
    const char* what;
    bool semaphoreFirst;
    bool mutex;  // the other kind is a mutex, else an event
  };
  const Case kCases[] = {
      {"a mutex named after the users' object", true, true},
      {"an event named after the users' object", true, false},
      {"a semaphore whose users' object is a mutex", false, true},
      {"a semaphore whose users' object is an event", false, false},
  };
  for (const Case& c : kCases) {
    ScratchNames names;
    const std::string sem = names.New("sem");
    const std::string use = sem + ".use";
    std::unique_ptr<CProcSem> semaphore;
    std::unique_ptr<CProcMutex> mutex;
    std::unique_ptr<CProcEvent> event;
    const std::function<void()> makeOther = [&] {
      if (c.mutex) {
        mutex.reset(new CProcMutex(false, use.c_str()));
      } else {
        event.reset(new CProcEvent(false, use.c_str()));
      }
    };
    const std::function<void()> makeSemaphore = [&] {
      semaphore.reset(new CProcSem(1, 1, sem.c_str()));
    };
    const std::function<void()>& first = c.semaphoreFirst ? makeSemaphore : makeOther;
    const std::function<void()>& second = c.semaphoreFirst ? makeOther : makeSemaphore;
    first();
    const std::string before = Content(use);
    EXPECT_TRUE(Refused(second)) << c.what;
    EXPECT_EQ(before, Content(use)) << c.what;
    // The first object works, and its last user removes its names.
    if (semaphore) {
      EXPECT_TRUE(semaphore->TryP()) << c.what;
    } else if (mutex) {
      EXPECT_TRUE(mutex->TryLock()) << c.what;
      mutex->Unlock();
    } else {
      event->Raise();
      EXPECT_TRUE(event->TryWait()) << c.what;
    }
    semaphore.reset();
    mutex.reset();
    event.reset();
    EXPECT_FALSE(SemExists(sem) || ShmExists(use) || ShmExists(use + ".lock")) << c.what;
  }
}

}  // namespace
