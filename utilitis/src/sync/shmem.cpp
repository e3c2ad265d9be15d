#include "sync/shmem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <exception>

#include "platform/errhnd.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"
#include "sync/internal/links.h"
#include "sync/internal/names.h"
#include "sync/internal/shmemerr.h"
#include "sync/internal/views.h"
#include "sync/posix_named.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

// Permission bits of every object (the umask applies).
const mode_t kMode = 0666;
// How often a creation that meets an object made meanwhile opens it instead.
const int kCreateRounds = 64;

const ErrPhrase kShmOpenPhrases[] = {
    {ENOENT, "the shared memory object does not exist"},
    {EACCES, "access denied"},
    {EEXIST, "the shared memory object already exists"},
    {EINVAL, "unsupport name"},
    {ENFILE, "too many shared memory objects are currently open in the system"},
    {EMFILE, "too many file descriptors are currently in use by this process"},
    {ENOSPC, "there is insufficient space for the creation of the new shared memory object"},
    {EOPNOTSUPP, "the request mode does not supported"},
    {ENAMETOOLONG, "name is too long"},
};
const ErrPhrase kTruncatePhrases[] = {
    {EIO, "io error to the file system"},
    {EBADF, "invalid smo descriptor"},
    {EINVAL, "invalid size or there is no write permission"},
    {EFBIG, "size too big"},
    {EROFS, "the path resides on a read-only file system"},
};
const ErrPhrase kMapPhrases[] = {
    {EBADF, "invalid descriptor"},
    {ENOMEM, "insufficient memory"},
    {EACCES, "access denied"},
    {ENODEV, "the device of the descriptor does not support memory mapping"},
    {EINVAL, "invalid size, address, or flags argument"},
    {EMFILE, "too many mapped regions"},
    {EAGAIN, "mapping could not be locked in memory due to a lack of resources"},
    {EOPNOTSUPP, "the request flags does not supported in this system"},
};
const ErrPhrase kClosePhrases[] = {
    {EIO, "io error occurred"},
    {EBADF, "invalid smo descriptor"},
};
const ErrPhrase kUnlinkPhrases[] = {
    {EACCES, "access denied"},
    {ENAMETOOLONG, "name is too long"},
};
const ErrPhrase kUnmapPhrases[] = {
    {EINVAL, "invalid address or size"},
};

// What an access value asks of shm_open and mmap, in host values.
struct AccessMode {
  int openFlags;
  int protection;
  int mapFlags;
  bool valid;  // false: bits the library does not define; the view is refused
};

AccessMode ModeOf(int access) {
  if (access == SHMEM_COPY_ON_WRITE) return {O_RDWR, PROT_READ | PROT_WRITE, MAP_PRIVATE, true};
  int protection = 0;
  if (access & SHMEM_READ) protection |= PROT_READ;
  // A view cannot be written without being readable: mmap wants a readable
  // descriptor for a shared view, so write access opens for both.
  if (access & SHMEM_WRITE) protection |= PROT_READ | PROT_WRITE;
  if (access & SHMEM_EXECUTE) protection |= PROT_EXEC;
  const int known = SHMEM_READ | SHMEM_WRITE | SHMEM_EXECUTE;
  const bool readOnly = access == SHMEM_READ || access == (SHMEM_READ | SHMEM_EXECUTE);
  return {readOnly ? O_RDONLY : O_RDWR, protection | (access & ~known), MAP_SHARED,
          (access & ~known) == 0};
}

stringEx Formatted(const char* format, unsigned value) {
  stringEx text;
  text.format(32, format, value);
  return text;
}

// The first fields of the create and open messages.
CErrMsg ObjectMessage(const char* where, const char* what, const stringEx& name, int flags) {
  CErrMsg message(where, what);
  message.Field("smo name", sync_internal::ShownName(name))
      .Field("flag", Formatted("%#x", static_cast<unsigned>(flags)))
      .Field("access mode", Formatted("%#o", kMode));
  return message;
}

int OpenObject(const stringEx& name, int flags) {
  int fd;
  do {
    fd = PosixShmOpen(name.c_str(), flags, kMode);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

// Whether the object open at fd has size bytes at least; false also when it
// cannot be looked at (the sizing then reports what fails).
bool HasSize(int fd, int64_t size) {
  struct stat status;
  return PosixShmFStat(fd, &status) == 0 && status.st_size >= size;
}

// Gives the object behind fd the space of size bytes when it is smaller, so
// a full file system fails here (ENOSPC) rather than at the first touch of
// the view. The system grows the object and never shrinks it, also under
// another user sizing it at the same moment, and takes no lock a reader of
// the object could hold. 0 or the error number (EINVAL for a descriptor
// open for reading only, which cannot size it).
int GrowObjectTo(int fd, int flags, int64_t size) {
  if (size <= 0 || HasSize(fd, size)) return 0;
  if ((flags & O_ACCMODE) == O_RDONLY) return EINVAL;
  int err;
  do {
    err = PosixShmAllocate(fd, 0, static_cast<off_t>(size));
  } while (err == EINTR);
  return err;
}

// Grows the object behind fd to size bytes when it is smaller (GrowObjectTo).
// On failure closes fd (and removes the name of an object this call created)
// and throws code 1.
void GrowObject(int& fd, const stringEx& name, int flags, int64_t size, bool created)
    KL_THROWS(shmemExp) {
  const int err = GrowObjectTo(fd, flags, size);
  if (err == 0) return;
  PosixShmClose(fd);
  fd = -1;
  if (created) PosixShmUnlink(name.c_str());
  ThrowError<shmemExp>(ObjectMessage("CreateSharedMemoryObject",
                                     "failed set the size of shared memory object", name, flags)
                           .Field("smo size", size),
                       err, kTruncatePhrases, SHMEM_ERR_CREATE);
}

// Opens the object, or creates it exclusively when it does not exist, so
// that one process alone is ever told it created it. An object that exists
// grows to size bytes when smaller. True when this call created the object.
bool CreateSharedMemoryObject(int& fd, stringEx& name, int flags, int64_t size)
    KL_THROWS(shmemExp) {
  fd = -1;
  sync_internal::CompleteName(name);
  const int createFlags = flags | O_CREAT | O_EXCL;
  for (int round = 1;; ++round) {
    fd = OpenObject(name, flags);
    if (fd != -1) {
      GrowObject(fd, name, flags, size, false);
      return false;
    }
    const int openErr = errno;
    fd = OpenObject(name, createFlags);
    if (fd != -1) break;
    int err = errno;
    if (err == EEXIST) {
      // Made by another process since the first open: open it after all.
      if (openErr == ENOENT && round < kCreateRounds) continue;
      // It exists and could not be opened: that is the reason to report.
      if (openErr != ENOENT) err = openErr;
    }
    sync_internal::ThrowCreateObjectFailure(name, createFlags, err);
  }
  GrowObject(fd, name, createFlags, size, true);
  return true;
}

// Opens an existing object; returns its size in bytes.
int64_t OpenSharedMemoryObject(int& fd, stringEx& name, int flags) KL_THROWS(shmemExp) {
  fd = -1;
  sync_internal::CompleteName(name);
  fd = OpenObject(name, flags);
  if (fd == -1) sync_internal::ThrowOpenObjectFailure(name, flags, errno);
  struct stat status;
  if (PosixShmFStat(fd, &status) != 0) {
    const int err = errno;
    PosixShmClose(fd);
    fd = -1;
    ThrowError<shmemExp>(CErrMsg("OpenSharedMemoryObject",
                                 "failed retrive shared memory object's state")
                             .Field("smo name", sync_internal::ShownName(name))
                             .SysError(err, nullptr, 0),
                         err, SHMEM_ERR_OPEN);
  }
  return status.st_size;
}

// Closes fd, then removes name unless it is empty. The descriptor variable
// keeps its value.
void CloseAndRemoveSharedMemoryObject(int& fd, const stringEx& name) KL_THROWS(shmemExp) {
  // An interrupted close has released the descriptor all the same on Linux;
  // closing the number again could close one another thread opened since.
  if (PosixShmClose(fd) != 0 && errno != EINTR) {
    const int err = errno;
    ThrowError<shmemExp>(CErrMsg("CloseAndRemoveSharedMemoryObject",
                                 "failed close shared memory object")
                             .Field("smo name", sync_internal::ShownName(name)),
                         err, kClosePhrases, SHMEM_ERR_CLOSE);
  }
  if (name.empty()) return;
  if (PosixShmUnlink(name.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    ThrowError<shmemExp>(CErrMsg("CloseAndRemoveSharedMemoryObject",
                                 "failed remove shared memory object")
                             .Field("smo name", sync_internal::ShownName(name)),
                         err, kUnlinkPhrases, SHMEM_ERR_CLOSE);
  }
}

// Maps size bytes of the object from its start. On failure closes fd and
// removes created (the creator's name, else empty), then throws code 3 (or
// the code 4 of a failed close or removal).
void* SetupMapView(size_t size, void* address, const AccessMode& mode, int& fd,
                   const stringEx& created) KL_THROWS(shmemExp) {
  int err = EINVAL;
  if (mode.valid) {
    void* view = PosixShmMap(address, size, mode.protection, mode.mapFlags, fd, 0);
    if (view != MAP_FAILED) return view;
    err = errno;
  }
  CloseAndRemoveSharedMemoryObject(fd, created);
  ThrowError<shmemExp>(CErrMsg("SetupMapView", "failed create memory view")
                           .Field("size", static_cast<uint64_t>(size))
                           .Field("address arg", static_cast<const void*>(address))
                           .Field("protection", Formatted("%#x", static_cast<unsigned>(mode.protection)))
                           .Field("flags", Formatted("%#x", static_cast<unsigned>(mode.mapFlags))),
                       err, kMapPhrases, SHMEM_ERR_MAP);
}

}  // namespace

namespace sync_internal {

stringEx WideObjectName(const wchar_t* name, int code) KL_THROWS(shmemExp) {
  stringEx sysName;
  stringEx reason;
  if (!sync_internal::WideToSystemName(name, sysName, reason)) {
    ThrowError<shmemExp>(
        CErrMsg("CShMem::CShMem", "failed convert the object name to the system encoding")
            .Field("smo name", sync_internal::ShownName(name))
            .Field("reason", reason),
        EILSEQ, code);
  }
  return sysName;
}

stringEx ObjectSystemName(const char* name) {
  stringEx text = NarrowName(name);
  CompleteName(text);
  return text;
}

stringEx ObjectSystemName(const wchar_t* name, int code) KL_THROWS(shmemExp) {
  stringEx text = WideObjectName(name, code);
  CompleteName(text);
  return text;
}

void ThrowCreateObjectFailure(const stringEx& name, int flags, int err) KL_THROWS(shmemExp) {
  ThrowError<shmemExp>(
      ObjectMessage("CreateSharedMemoryObject", "failed create shared memory object", name, flags),
      err, kShmOpenPhrases, SHMEM_ERR_CREATE);
}

void ThrowMakeObjectFailure(const stringEx& name, const FailedCall& failed) KL_THROWS(shmemExp) {
  if (strcmp(failed.call, "shm_open") == 0) ThrowCreateObjectFailure(name, failed.flags, failed.err);
  CErrMsg message("CreateSharedMemoryObject", "failed create shared memory object");
  message.Field("smo name", sync_internal::ShownName(name)).Field("failed call", failed.call);
  if (failed.flags >= 0) {
    message.Field("flag", Formatted("%#x", static_cast<unsigned>(failed.flags)))
        .Field("access mode", Formatted("%#o", kMode));
  }
  // The shm_open phrases are not this call's: its own text.
  ThrowError<shmemExp>(message.SysError(failed.err, nullptr, 0), failed.err, SHMEM_ERR_CREATE);
}

void ThrowOpenObjectFailure(const stringEx& name, int flags, int err) KL_THROWS(shmemExp) {
  ThrowError<shmemExp>(
      ObjectMessage("OpenSharedMemoryObject", "failed create shared memory object", name, flags),
      err, kShmOpenPhrases, SHMEM_ERR_OPEN);
}

}  // namespace sync_internal

CShMem::CShMem(const char* name, size_t size, int access, void* address) KL_THROWS(shmemExp)
    : _fd(-1), _address(nullptr), _size(0), _viewHolder(0) {
  stringEx sysName = sync_internal::NarrowName(name);
  __Create(sysName, size, access, address);
}

CShMem::CShMem(const wchar_t* name, size_t size, int access, void* address) KL_THROWS(shmemExp)
    : _fd(-1), _address(nullptr), _size(0), _viewHolder(0) {
  stringEx sysName = sync_internal::WideObjectName(name, SHMEM_ERR_CREATE);
  __Create(sysName, size, access, address);
}

CShMem::CShMem(const char* name, int access, void* address) KL_THROWS(shmemExp)
    : _fd(-1), _address(nullptr), _size(0), _viewHolder(0) {
  stringEx sysName = sync_internal::NarrowName(name);
  __Open(sysName, access, address);
}

CShMem::CShMem(const wchar_t* name, int access, void* address) KL_THROWS(shmemExp)
    : _fd(-1), _address(nullptr), _size(0), _viewHolder(0) {
  stringEx sysName = sync_internal::WideObjectName(name, SHMEM_ERR_OPEN);
  __Open(sysName, access, address);
}

void CShMem::__Create(stringEx& name, size_t size, int access, void* address)
    KL_THROWS(shmemExp) {
  sync_internal::LetGoOfUnreachedViews();
  const AccessMode mode = ModeOf(access);
  if (CreateSharedMemoryObject(_fd, name, mode.openFlags, static_cast<int64_t>(size))) {
    _name = name;
  }
  _address = SetupMapView(size, address, mode, _fd, _name);
  _size = size;
  __TakeUpCancellation();
}

void CShMem::__Open(stringEx& name, int access, void* address) KL_THROWS(shmemExp) {
  sync_internal::LetGoOfUnreachedViews();
  const AccessMode mode = ModeOf(access);
  _size = static_cast<uint64_t>(OpenSharedMemoryObject(_fd, name, mode.openFlags));
  _address = SetupMapView(static_cast<size_t>(_size), address, mode, _fd, stringEx::EMPTY);
  __TakeUpCancellation();
}

void CShMem::__TakeUpCancellation() KL_THROWS(shmemExp) {
  // A cancellation held off while the object was made or opened (or as a
  // view was let go of before: a loop of them ends) acts here; the thread
  // unwinds leaving nothing, as a constructor that failed to map.
  struct Undo {
    CShMem& shm;
    bool armed;
    ~Undo() {
      if (!armed) return;
      PosixShmUnmap(shm._address, static_cast<size_t>(shm._size));
      PosixShmClose(shm._fd);
      if (!shm._name.empty()) PosixShmUnlink(shm._name.c_str());
    }
  } undo{*this, true};
  TakeUpCancellation();
  undo.armed = false;
}

CShMem::~CShMem() KL_THROWS(shmemExp) {
  // A view that a thread's list of robust mutexes reaches stays until none
  // does.
  const size_t size = static_cast<size_t>(_size);
  if (sync_internal::LetGoOfView(_address, size, _viewHolder) == 0) {
    try {
      CloseAndRemoveSharedMemoryObject(_fd, _name);
    } catch (shmemExp&) {
      if (!std::uncaught_exception()) throw;
    }
    return;
  }
  const int err = errno;
  try {
    CloseAndRemoveSharedMemoryObject(_fd, _name);
  } catch (shmemExp&) {
  }
  if (std::uncaught_exception()) return;
  ThrowError<shmemExp>(CErrMsg("CShMem::~CShMem", "failed unmap shared memory object")
                           .Field("address", static_cast<const void*>(_address))
                           .Field("size", _size),
                       err, kUnmapPhrases, SHMEM_ERR_CLOSE);
}

}  // namespace Kelu
