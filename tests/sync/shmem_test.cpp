/*
 * Tests CShMem, named shared memory that one constructor creates (or opens, if the name exists)
 * with a size and another opens, by checking shared bytes, sizes, mapping permissions, file modes
 * and the exact text and code of each shmemExp. System calls are swapped through the
 * GetNamedPosixCalls seams, with ScopedSeam restoring them, to inject failures, interruptions and
 * pauses. Races between processes run in Child processes that talk by single bytes, bounded in
 * time by Bounded. The creator's destruction removes the name, so most tests end by checking the
 * name is gone.
 */
#include "sync/shmem.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "common/seam.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"

namespace {

using Kelu::CShMem;
using Kelu::GetNamedPosixCalls;
using Kelu::shmemExp;
using kelu_test::Catch;
using kelu_test::Child;
using kelu_test::Failure;
using kelu_test::ScopedSeam;
using kelu_test::ScratchNames;
using kelu_test::ShmExists;
using kelu_test::ShmSize;

// The permissions column of /proc/self/maps for the mapping at address.
std::string MapPermissions(const void* address) {
  // Each maps line begins "start-end perms", with the two addresses in hex, so the first three
  // fields are enough to find the covering range.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const unsigned long wanted = reinterpret_cast<unsigned long>(address);
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    // Permissions are four characters such as "r--s", where the last is s for shared and p for
    // private; %7s keeps room for the terminator.
    char perms[8] = {0};
    if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3 && start <= wanted &&
        wanted < end) {
      return perms;
    }
  }
  // An empty result never equals an expected permission string, so an address that no mapping
  // covers fails the comparison.
  return "";
}

TEST(ShMem, CreatorAndOpenerShareBytesAndOnlyTheCreatorRemovesTheName) {
  ScratchNames names;
  const std::string name = names.New("share");
  {
    CShMem creator(name.c_str(), 4096, Kelu::SHMEM_READ_WRITE, nullptr);
    EXPECT_TRUE(creator.IsCreator());
    EXPECT_EQ("/" + name, kelu_test::Str(creator.GetName()));
    EXPECT_EQ(4096u, creator.GetSize());
    // Seven bytes copy the terminator too, so the openers can compare the text with STREQ.
    memcpy(creator.GetAddress(), "shared", 7);
    {
      // With and without the '/', narrow and wide: one object.
      CShMem opener(("/" + name).c_str(), Kelu::SHMEM_READ, nullptr);
      EXPECT_FALSE(opener.IsCreator());
      EXPECT_EQ(4096u, opener.GetSize());
      EXPECT_STREQ("shared", static_cast<const char*>(opener.GetAddress()));
      // The wide name widens each char one by one, so it only names the same object for
      // single-byte characters.
      const std::wstring wide(name.begin(), name.end());
      CShMem wideOpener(wide.c_str(), Kelu::SHMEM_READ, nullptr);
      EXPECT_STREQ("shared", static_cast<const char*>(wideOpener.GetAddress()));
    }
    EXPECT_TRUE(ShmExists(name));
  }
  // Destroying the openers left the name; only the creator's destruction removed it.
  EXPECT_FALSE(ShmExists(name));
  // The three-argument constructor only opens, so a missing name fails with code 2 and errno 2.
  const Failure open = Catch<shmemExp>([&] { CShMem again(name.c_str(), 3, nullptr); });
  EXPECT_EQ(2, open.code);
  EXPECT_EQ("OpenSharedMemoryObject - failed create shared memory object\n"
            "  smo name    = /" + name + "\n"
            "  flag        = 0x2\n"
            "  access mode = 0666\n"
            "  error code  = 2\n"
            "  error desc  = the shared memory object does not exist",
            open.message);
}

TEST(ShMem, CreatingAnExistingNameOpensItKeepingContentAndGrowingASmallerObject) {
  ScratchNames names;
  const std::string name = names.New("exists");
  CShMem creator(name.c_str(), 16, Kelu::SHMEM_READ_WRITE, nullptr);
  memcpy(creator.GetAddress(), "first", 6);
  {
    CShMem larger(name.c_str(), 8192, Kelu::SHMEM_READ_WRITE, nullptr);
    EXPECT_FALSE(larger.IsCreator());
    EXPECT_EQ(8192u, larger.GetSize());
    EXPECT_STREQ("first", static_cast<const char*>(larger.GetAddress()));
    // The whole view is backed: its last byte can be written.
    static_cast<char*>(larger.GetAddress())[8191] = 'z';
    EXPECT_EQ(8192, ShmSize(name));
  }
  {
    CShMem smaller(name.c_str(), 8, Kelu::SHMEM_READ_WRITE, nullptr);
    EXPECT_EQ(8u, smaller.GetSize());
    // A smaller request maps only 8 bytes but leaves the object at its larger size.
    EXPECT_EQ(8192, ShmSize(name));  // never shrunk
  }
  EXPECT_TRUE(ShmExists(name));

  // A read-only creator cannot grow it: the size error, and the name stays.
  const Failure readOnly =
      Catch<shmemExp>([&] { CShMem view(name.c_str(), 1 << 20, Kelu::SHMEM_READ, nullptr); });
  EXPECT_EQ(1, readOnly.code);
  EXPECT_EQ("CreateSharedMemoryObject - failed set the size of shared memory object\n"
            "  smo name    = /" + name + "\n"
            "  flag        = 0\n"
            "  access mode = 0666\n"
            "  smo size    = 1048576\n"
            "  error code  = 22\n"
            "  error desc  = invalid size or there is no write permission",
            readOnly.message);
  EXPECT_TRUE(ShmExists(name));
}

TEST(ShMem, ANewObjectOfSizeZeroCannotBeMappedAndIsRemovedAgain) {
  ScratchNames names;
  const std::string name = names.New("zero");
  // The new object has size zero, so mmap is refused with EINVAL; the creator then removes the
  // name it made.
  const Failure zero = Catch<shmemExp>([&] { CShMem view(name.c_str(), 0, 3, nullptr); });
  EXPECT_EQ(3, zero.code);
  EXPECT_EQ("SetupMapView - failed create memory view\n"
            "  size        = 0\n"
            "  address arg = (nil)\n"
            "  protection  = 0x3\n"
            "  flags       = 0x1\n"
            "  error code  = 22\n"
            "  error desc  = invalid size, address, or flags argument",
            zero.message);
  EXPECT_FALSE(ShmExists(name));
}

TEST(ShMem, TheEmptyNameIsRefusedAsUnsupported) {
  // The empty name is refused before any object exists, by the creating constructor with code 1
  // and by the opening one with code 2.
  const Failure create = Catch<shmemExp>([] { CShMem view("", 64, 3, nullptr); });
  EXPECT_EQ(1, create.code);
  EXPECT_EQ("CreateSharedMemoryObject - failed create shared memory object\n"
            "  smo name    = /\n"
            "  flag        = 0xc2\n"
            "  access mode = 0666\n"
            "  error code  = 22\n"
            "  error desc  = unsupport name",
            create.message);
  const Failure open = Catch<shmemExp>([] { CShMem view(L"", 3, nullptr); });
  EXPECT_EQ(2, open.code);
  EXPECT_NE(std::string::npos, open.message.find("error desc  = unsupport name")) << open.message;
}

TEST(ShMem, AccessValuesChooseTheViewsProtectionAndSharing) {
  struct Case {
    int access;
    const char* perms;
  };
  const Case kCases[] = {
      {Kelu::SHMEM_READ, "r--s"},
      {Kelu::SHMEM_WRITE, "rw-s"},  // no write-only view: read comes with write
      {Kelu::SHMEM_READ_WRITE, "rw-s"},
      {Kelu::SHMEM_READ | Kelu::SHMEM_EXECUTE, "r-xs"},
      {Kelu::SHMEM_COPY_ON_WRITE, "rw-p"},
  };
  ScratchNames names;
  const std::string name = names.New("access");
  CShMem creator(name.c_str(), 4096, Kelu::SHMEM_READ_WRITE, nullptr);
  strcpy(static_cast<char*>(creator.GetAddress()), "original");
  for (const Case& c : kCases) {
    try {
      CShMem view(name.c_str(), c.access, nullptr);
      EXPECT_EQ(c.perms, MapPermissions(view.GetAddress())) << c.access;
    } catch (const shmemExp& e) {
      // A /dev/shm mounted noexec refuses executable views (EPERM).
      const bool noexec = (c.access & Kelu::SHMEM_EXECUTE) != 0 && errno == EPERM;
      EXPECT_TRUE(noexec) << kelu_test::Str(e.message);
    }
  }
  // Changes through a copy-on-write view stay in it.
  {
    CShMem copy(name.c_str(), Kelu::SHMEM_COPY_ON_WRITE, nullptr);
    // The private copy takes the write, so the creator's shared view keeps "original".
    strcpy(static_cast<char*>(copy.GetAddress()), "changed");
    EXPECT_STREQ("original", static_cast<const char*>(creator.GetAddress()));
  }
  // A value with bits the library does not define maps nothing.
  const Failure odd = Catch<shmemExp>([&] { CShMem view(name.c_str(), 0x10 | 3, nullptr); });
  EXPECT_EQ(3, odd.code);
  EXPECT_NE(std::string::npos, odd.message.find("invalid size, address, or flags argument"));
  // The failing view only opened the name, so it does not remove it.
  EXPECT_TRUE(ShmExists(name));  // an opener's failure leaves the object
}

TEST(ShMem, NewObjectsGetTheirPermissionsFromTheUmask) {
  ScratchNames names;
  const std::string name = names.New("mode");
  // 0666 with umask 027 gives 0666 & ~027 = 0640: group write and every bit for others are
  // cleared.
  const mode_t old = umask(027);
  CShMem creator(name.c_str(), 64, 3, nullptr);
  // The umask is restored at once so later tests create with the process's own mask.
  umask(old);
  struct stat status;
  ASSERT_EQ(0, stat(("/dev/shm/" + name).c_str(), &status));
  EXPECT_EQ(0640u, status.st_mode & 0777);
}

// The error the failing doubles report.
int injected = 0;
// posix_fallocate returns its error number instead of setting errno, so the double returns it.
int FailAllocate(int, off_t, off_t) { return injected; }
int FailFStat(int, struct stat*) {
  errno = injected;
  return -1;
}
// The descriptor is really closed before failure is reported, so the test leaks none.
int FailClose(int fd) {
  close(fd);
  errno = injected;
  return -1;
}
int FailUnmap(void*, size_t) {
  errno = injected;
  return -1;
}
int FailUnlink(const char*) {
  errno = injected;
  return -1;
}
int interruptions = 0;
// Fails with EINTR until interruptions reaches zero, then opens for real; a caller that retries on
// EINTR gets through.
int OpenInterruptedTwice(const char* name, int flags, mode_t mode) {
  if (interruptions > 0) {
    --interruptions;
    errno = EINTR;
    return -1;
  }
  return shm_open(name, flags, mode);
}

TEST(ShMem, SystemFailuresGiveTheirMessagesAndCleanUp) {
  ScratchNames names;
  const std::string name = names.New("fail");
  {
    injected = EFBIG;
    ScopedSeam<int (*)(int, off_t, off_t)> seam(GetNamedPosixCalls().posix_fallocate, FailAllocate);
    // A sizing failure during creation gives code 1, and the half-made object is removed again, as
    // checked below.
    const Failure sizing = Catch<shmemExp>([&] { CShMem view(name.c_str(), 64, 3, nullptr); });
    EXPECT_EQ(1, sizing.code);
    EXPECT_EQ("CreateSharedMemoryObject - failed set the size of shared memory object\n"
              "  smo name    = /" + name + "\n"
              "  flag        = 0xc2\n"
              "  access mode = 0666\n"
              "  smo size    = 64\n"
              "  error code  = " + std::to_string(EFBIG) + "\n"
              "  error desc  = size too big",
              sizing.message);
    EXPECT_FALSE(ShmExists(name));
  }
  CShMem creator(name.c_str(), 64, 3, nullptr);
  {
    injected = EIO;
    ScopedSeam<int (*)(int, struct stat*)> seam(GetNamedPosixCalls().fstat, FailFStat);
    // An opener that cannot read the object's state reports code 2 with the errno's own text.
    const Failure state = Catch<shmemExp>([&] { CShMem view(name.c_str(), 3, nullptr); });
    EXPECT_EQ(2, state.code);
    EXPECT_EQ("OpenSharedMemoryObject - failed retrive shared memory object's state\n"
              "  smo name   = /" + name + "\n"
              "  error code = " + std::to_string(EIO) + "\n"
              "  error desc = unexpect system error: " + strerror(EIO),
              state.message);
  }
  {
    interruptions = 2;
    ScopedSeam<int (*)(const char*, int, mode_t)> seam(GetNamedPosixCalls().shm_open,
                                                       OpenInterruptedTwice);
    CShMem view(name.c_str(), 3, nullptr);
    // Both interruptions were used up, so the open retried twice before it succeeded.
    EXPECT_EQ(0, interruptions);
    EXPECT_EQ(64u, view.GetSize());
  }
  Failure closing;
  {
    injected = EIO;
    // The view is allocated so its destructor can run inside Catch while the failing close is in
    // place.
    CShMem* view = new CShMem(name.c_str(), 3, nullptr);
    ScopedSeam<int (*)(int)> seam(GetNamedPosixCalls().close, FailClose);
    closing = Catch<shmemExp>([&] { delete view; });
  }
  EXPECT_EQ(4, closing.code);
  // The opener's close failure is reported with code 4 and an empty name.
  EXPECT_EQ("CloseAndRemoveSharedMemoryObject - failed close shared memory object\n"
            "  smo name   = \n"
            "  error code = 5\n"
            "  error desc = io error occurred",
            closing.message);
}

TEST(ShMem, AFailedUnmapStillClosesAndRemovesTheName) {
  ScratchNames names;
  const std::string name = names.New("unmap");
  CShMem* creator = new CShMem(name.c_str(), 4096, 3, nullptr);
  void* const address = creator->GetAddress();
  Failure unmap;
  {
    injected = EINVAL;
    ScopedSeam<int (*)(void*, size_t)> seam(GetNamedPosixCalls().munmap, FailUnmap);
    unmap = Catch<shmemExp>([&] { delete creator; });
  }
  // The double left the mapping in place, so the test unmaps it itself.
  munmap(address, 4096);
  EXPECT_EQ(4, unmap.code);
  char shown[32];
  snprintf(shown, sizeof shown, "%p", address);
  EXPECT_EQ(std::string("CShMem::~CShMem - failed unmap shared memory object\n"
                        "  address    = ") + shown + "\n"
            "  size       = 4096\n"
            "  error code = 22\n"
            "  error desc = invalid address or size",
            unmap.message);
  // Even with the unmap failing, the destructor still closed and removed the name.
  EXPECT_FALSE(ShmExists(name));

  // A removal that fails with another error than ENOENT is reported.
  CShMem* again = new CShMem(name.c_str(), 64, 3, nullptr);
  Failure remove;
  {
    injected = EACCES;
    ScopedSeam<int (*)(const char*)> seam(GetNamedPosixCalls().shm_unlink, FailUnlink);
    // A removal refused with EACCES reaches the caller as code 4.
    remove = Catch<shmemExp>([&] { delete again; });
  }
  EXPECT_EQ(4, remove.code);
  EXPECT_EQ("CloseAndRemoveSharedMemoryObject - failed remove shared memory object\n"
            "  smo name   = /" + name + "\n"
            "  error code = 13\n"
            "  error desc = access denied",
            remove.message);
}

// The creator of a small object pauses just before it sizes it, until a
// bigger user of the name has sized it.
Child* g_sizing = nullptr;
int PauseBeforeSizing(int fd, off_t offset, off_t length) {
  // g_sizing is set only in the small child and cleared on first use, so the pause happens once,
  // before that child's own sizing.
  if (g_sizing != nullptr) {
    Child* self = g_sizing;
    g_sizing = nullptr;
    self->Send('t');
    self->Receive();
  }
  return posix_fallocate(fd, offset, length);
}

TEST(ShMem, AnObjectNeverShrinksUnderABiggerUserWhoeverSizesItLast) {
  ScratchNames names;
  const std::string name = names.New("grow");
  const int status = kelu_test::Bounded(20, [&] {
    Child small([&](Child& self) {
      g_sizing = &self;
      GetNamedPosixCalls().posix_fallocate = PauseBeforeSizing;
      CShMem view(name.c_str(), 4096, Kelu::SHMEM_READ_WRITE, nullptr);
      self.Send(view.IsCreator() ? 'c' : 'o');
      self.Receive();
      return 0;
    });
    // 't' means the small child created the name and is paused before sizing it to 4096.
    if (small.Receive() != 't') return 1;
    Child big([&](Child& self) {
      // The big child finds the name and sizes it to 65536 first.
      CShMem view(name.c_str(), 65536, Kelu::SHMEM_READ_WRITE, nullptr);
      self.Send('d');
      self.Receive();
      // Writing the last page after the small child sized the object faults if the object shrank,
      // and the child would then not exit with 0.
      static_cast<volatile char*>(view.GetAddress())[65535] = 1;  // its last page
      return 0;
    });
    if (big.Receive() != 'd') return 2;
    small.Send('g');
    // Once resumed, the small child sizes last, and 'c' confirms it was the creator.
    if (small.Receive() != 'c') return 2;
    big.Send('x');
    if (big.Wait() != 0) return 3;
    const long long size = ShmSize(name);
    small.Send('x');
    if (small.Wait() != 0) return 4;
    // The object must still be 65536 bytes although the 4096-byte creator sized it last.
    return size == 65536 ? 0 : 5;
  });
  EXPECT_EQ(0, status);
}

TEST(ShMem, OfProcessesCreatingOneNameAtOnceExactlyOneIsTheCreator) {
  ScratchNames names;
  const std::string name = names.New("race");
  // Six processes create the name at once; RaceToCreate counts the ones that report being creator.
  const int creators = kelu_test::RaceToCreate(6, [&](Child& self) {
    CShMem view(name.c_str(), 4096, 3, nullptr);
    // The view is backed wherever the creator is in its set-up.
    static_cast<volatile char*>(view.GetAddress())[4095] = 1;
    kelu_test::AnswerAndHold(self, view.IsCreator());
  });
  EXPECT_EQ(1, creators);
  // The creator removed the name once every process ended.
  EXPECT_FALSE(ShmExists(name));
}

}  // namespace
