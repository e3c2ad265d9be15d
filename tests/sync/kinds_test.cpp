// A named mutex or event that finds an object of another kind under its name
// (the other one, a semaphore's users' object, or a foreign shared-memory
// object, also an empty one or one of its own size that only holds zeros)
// refuses it and never writes it, nor removes its name; nor does a semaphore
// use another kind's object as its users' object.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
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
  const size_t kMutexBlock = sizeof(pthread_mutex_t) + 40;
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

// An object that a named object of another layout made (another build of the
// library, during a rolling upgrade): the mark of its block where this
// build's is, but another size. It is refused as of another layout (no
// retry makes it this build's), never written nor removed.
TEST(NamedKinds, AnObjectOfAnotherLayoutIsRefusedAsSuchAndLeftAsItWas) {
  // The mark of a ready block, as every layout writes it.
  const uint32_t kReadyMark = 0x4B4C5244;
  const size_t kMutex = sizeof(pthread_mutex_t);
  struct Case {
    const char* what;
    const char* suffix;  // of the object's name after the name used
    size_t size;
    size_t markAt;
    std::function<void(const char* name)> use;
    const char* refusal;  // the head of the refusal, last in the message
  };
  const Case kCases[] = {
      {"a mutex of the layout without the PID namespace", "", kMutex + 8, kMutex,
       [](const char* name) { CProcMutex mutex(false, name); },
       "CProcMutex::CProcMutex - named mutex of another layout\n"},
      {"a mutex of the layout without the sleepers' count", "", kMutex + 4, kMutex,
       [](const char* name) { CProcMutex mutex(name); },
       "CProcMutex::CProcMutex - named mutex of another layout\n"},
      {"a mutex of the layout without the present hold", "", kMutex + 24, kMutex,
       [](const char* name) { CProcMutex mutex(false, name); },
       "CProcMutex::CProcMutex - named mutex of another layout\n"},
      {"an event whose lock is of an older layout", ".lock", kMutex + 8, kMutex,
       [](const char* name) { CProcEvent event(false, name); },
       "@ CProcMutex::CProcMutex - named mutex of another layout\n"},
      {"an event of another layout", "", 24, 12, [](const char* name) { CProcEvent event(name); },
       "@ CProcEvent::CProcEvent - named event of another layout\n"},
      {"a semaphore whose users' object is of another layout", ".use", 8, 0,
       [](const char* name) { CProcSem semaphore(1, 1, name); },
       "  reason         = its users' object is of another layout"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchNames names;
    const std::string name = names.New("layout");
    const std::string object = name + c.suffix;
    std::string bytes(c.size, '\0');
    memcpy(&bytes[c.markAt], &kReadyMark, sizeof(kReadyMark));
    const int fd = shm_open(("/" + object).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_LE(0, fd);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    close(fd);
    const kelu_test::Failure refused = kelu_test::Catch<Kelu::klExp>([&] { c.use(name.c_str()); });
    EXPECT_TRUE(refused.thrown);
    EXPECT_EQ(1, refused.code);
    const size_t at = refused.message.find(c.refusal);
    EXPECT_NE(std::string::npos, at) << refused.message;
    EXPECT_EQ(std::string::npos, refused.message.find("not initialised")) << refused.message;
    EXPECT_EQ(bytes, Content(object));
  }
}

}  // namespace
