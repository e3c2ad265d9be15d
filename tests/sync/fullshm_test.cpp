// A full /dev/shm (a 1 MiB tmpfs in a private mount namespace, filled up):
// making a named object fails with the object's own exception, reporting
// ENOSPC, and leaves no name behind, instead of a fault at the first touch.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/seccomp.h"
#include "sync/named_util.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"
#include "sync/shmem.h"

namespace {

using kelu_test::Catch;
using kelu_test::Failure;

// The names in /dev/shm.
std::vector<std::string> ShmNames() {
  std::vector<std::string> found;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return found;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") found.push_back(name);
  }
  closedir(dir);
  return found;
}

// Whether a message has an error code line of err (as every layout of the
// named objects writes it, whatever its padding).
bool ReportsError(const std::string& message, int err) {
  const std::string tail = "= " + std::to_string(err);
  size_t at = 0;
  while ((at = message.find("  error code", at)) != std::string::npos) {
    const size_t end = message.find('\n', at);
    const std::string line = message.substr(at, end == std::string::npos ? end : end - at);
    if (line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      return true;
    }
    at += 1;
  }
  return false;
}

// In a private mount namespace, a 1 MiB tmpfs on /dev/shm, filled up by one
// file; false when that cannot be had.
bool FillPrivateDevShm() {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m") != 0) {
    return false;
  }
  const int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd == -1) return false;
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const int err = errno;
  close(fd);
  return err == ENOSPC;
}

TEST(NamedFullShm, AFullDevShmFailsTheMakingWithItsOwnExceptionAndLeavesNoName) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Case {
    const char* what;
    Failure (*make)(const char* name);
    bool writesWhereAllocatingIsRefused;
  };
  const Case kCases[] = {
      {"a mutex",
       [](const char* name) {
         return Catch<Kelu::mutexExp>([&] { Kelu::CProcMutex mutex(false, name); });
       },
       true},
      {"an event",
       [](const char* name) {
         return Catch<Kelu::eventExp>([&] { Kelu::CProcEvent event(false, name); });
       },
       true},
      {"shared memory",
       [](const char* name) {
         return Catch<Kelu::shmemExp>(
             [&] { Kelu::CShMem view(name, 16384, Kelu::SHMEM_READ_WRITE, nullptr); });
       },
       false},
      {"a semaphore",
       [](const char* name) {
         return Catch<Kelu::semExp>([&] { Kelu::CProcSem sem(1, 1, name); });
       },
       true},
  };
  // Also where the system refuses to allocate (a container profile), and the
  // objects' bytes are written instead.
  for (const bool refused : {false, true}) {
    for (const Case& c : kCases) {
      if (refused && !c.writesWhereAllocatingIsRefused) continue;
      const int status = kelu_test::Bounded(10, [&] {
        if (!FillPrivateDevShm()) return 2;
        if (refused && !kelu_test::InstallRefusals({{SYS_fallocate, EPERM}})) return 6;
        const Failure made = c.make("full");
        if (!made.thrown || made.code != 1) return 3;
        if (!ReportsError(made.message, ENOSPC)) {
          fprintf(stderr, "%s: %s\n", c.what, made.message.c_str());
          return 4;
        }
        // Nothing but the filler is left.
        return ShmNames() == std::vector<std::string>{"filler"} ? 0 : 5;
      });
      EXPECT_EQ(0, status) << c.what << (refused ? ", allocating refused" : "");
    }
  }
}

}  // namespace
