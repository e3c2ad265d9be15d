// A named mutex or event that finds an object of another kind under its name
// (the other one, or a foreign shared-memory object) refuses it and never
// writes it, smaller or bigger than its own.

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

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using kelu_test::ScratchNames;
using kelu_test::ShmSize;

// The bytes of the shared-memory object of a name.
std::string Content(const std::string& name) {
  std::ifstream in("/dev/shm/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A foreign object of size bytes under the name, made by a program that is no
// named object (each byte 'f').
bool MakeForeign(const std::string& name, size_t size) {
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd == -1) return false;
  const std::string bytes(size, 'f');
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

}  // namespace
