/*
 * Memory-maps files through a descriptor that CFileMapping owns, either a dup of a caller's
 * descriptor or one it opens from a path using the requested map access. MapView builds CView
 * objects on that descriptor. Copies of a view share one mmap region and a heap counter, and the
 * last copy to release unmaps the region. GetFileName maps one byte and looks its address up in
 * the process's list of mapped files. Views keep only the descriptor number, and Flush fsyncs
 * through it, so the mapping must still be open when a view is flushed.
 */
#include "file/mapping.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <vector>

#include "TextConv/convfuncs.h"
#include "file/internal/fileerr.h"
#include "file/internal/links.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "platform/nocancel.h"
#include "platform/platforminfo.h"
#include "platform/procmaps.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

// Each table pairs errno values of one system call with the description a report shows for them.
const ErrPhrase kMapPhrases[] = {
    {EBADF, "invalid descriptor"},
    {ENOMEM, "insufficient memory"},
    {EACCES, "access denied"},
    {ENODEV, "the device of the file does not support memory mapping"},
    {EINVAL, "invalid size, address, or flags argument"},
    {EMFILE, "too many mapped regions"},
    {EAGAIN, "mapping could not be locked in memory due to a lack of resources"},
    {EOPNOTSUPP, "the request flags does not supported in this system"},
};
const ErrPhrase kUnmapPhrases[] = {{EINVAL, "invalid address or size"}};
const ErrPhrase kClosePhrases[] = {{EIO, "io error occurred"}, {EBADF, "invalid file descriptor"}};
const ErrPhrase kSyncPhrases[] = {
    {EBUSY, "some or all of the addresses range are locked"},
    {ENOMEM, "address space out-of-range"},
    {EINVAL, "invalid address or size"},
};

// The system form of a wide path; a path without an exact one is refused
// (code 25), so that no other file is mapped in its place.
stringEx SystemPath(const wstringEx& path) KL_THROWS(fmppExp) {
  stringEx sysPath;
  stringEx reason;
  // The exact conversion refuses rather than substituting characters, so the report shows the
  // escaped wide form together with the converter's reason.
  if (!file_internal::WideToSys(path, sysPath, reason)) {
    ThrowError<fmppExp>(
        CErrMsg("CFileMapping::CFileMapping", "failed convert the file path to the system encoding")
            .Field("file path", file_internal::WideShown(path))
            .Field("reason", reason),
        EILSEQ, FMPP_ERR_OPEN);
  }
  return sysPath;
}

// The # flag adds the 0x prefix only to nonzero values: 3 gives "0x3" and 0 gives "0".
stringEx Hex(int value) {
  stringEx text;
  text.format("%#x", value);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The mapping
// ---------------------------------------------------------------------------

CFileMapping::CFileMapping(int descriptor) KL_THROWS(fmppExp) : _fd(-1) {
  int fd;
  // Only EINTR retries. Any other failure throws before _fd is set, and the caller's descriptor
  // stays the caller's, since the mapping owns only its copy.
  while ((fd = PosixDup(descriptor)) == -1) {
    const int err = errno;
    if (err == EINTR) continue;
    ThrowError<fmppExp>(CErrMsg("CFileMapping::CFileMapping", "failed create file mapping"), err,
                        file_internal::kDuplicatePhrases, FMPP_ERR_DUPLICATE);
  }
  _fd = fd;
}

CFileMapping::CFileMapping(const char* path, int access) KL_THROWS(fmppExp) : _fd(-1) {
  // A null pointer becomes an empty name, which reaches the open instead of being dereferenced.
  const stringEx text(stringEx::ATTACH, path != nullptr ? path : "");
  // The narrow text serves both as the shown path and, after NarrowToSys, as the opened one; its
  // bytes are the same.
  __OpenByPath(text, file_internal::NarrowToSys(text), access);
}

CFileMapping::CFileMapping(const wchar_t* path, int access) KL_THROWS(fmppExp) : _fd(-1) {
  const wstringEx text(path != nullptr ? path : L"");
  // Once SystemPath returns, the exact system form exists, so messages show that form.
  const stringEx sysPath = SystemPath(text);
  __OpenByPath(sysPath, sysPath, access);
}

CFileMapping::CFileMapping(const stringEx& path, int access) KL_THROWS(fmppExp) : _fd(-1) {
  // A path that RequireSysName refuses is reported with FMPP_ERR_OPEN and is never opened.
  RequireSysName<fmppExp>(path, "CFileMapping::CFileMapping", "failed create file mapping",
                          "file path", FMPP_ERR_OPEN);
  __OpenByPath(path, file_internal::NarrowToSys(path), access);
}

CFileMapping::CFileMapping(const wstringEx& path, int access) KL_THROWS(fmppExp) : _fd(-1) {
  const stringEx sysPath = SystemPath(path);
  __OpenByPath(sysPath, sysPath, access);
}

void CFileMapping::__OpenByPath(const stringEx& sysPath, const stringEx& shownPath, int access)
    KL_THROWS(fmppExp) {
  // A request held off by an earlier call acts before the file is opened.
  TakeUpCancellation();
  // Any access other than write-only, read, or read with execute opens read/write, copy-on-write
  // included. For example, FILE_MAP_READ|FILE_MAP_EXECUTE opens read-only.
  int mode = FILE_ACCESS_READWRITE;
  if (access == FILE_MAP_WRITE) {
    mode = FILE_ACCESS_WRITE;
  } else if (access == FILE_MAP_READ || access == (FILE_MAP_READ | FILE_MAP_EXECUTE)) {
    mode = FILE_ACCESS_READ;
  }
  // Opened without waiting for a peer of a FIFO found at the name (which
  // then cannot be mapped); the descriptor blocks again, as the caller may
  // use it.
  try {
    _fd = PosixOpenFile(sysPath.c_str(), mode, FILE_OPEN_EXISTING, FILE_SHARE_NONE, 0,
                        FILE_OPTION_NONBLOCK);
  } catch (const sysfileExp& e) {
    // The caught report becomes the inner message, and the code is whatever errno the failed open
    // left.
    ThrowError<fmppExp>(CErrMsg("CFileMapping::CFileMapping", "error open file mapping")
                            .Label("  file path = ", shownPath)
                            .Inner(e),
                        errno, FMPP_ERR_OPEN);
  }
  const int flags = PosixGetFileFlags(_fd);
  // errno is saved before the close can change it. The fresh descriptor is closed and _fd reset,
  // so a failed construction owns nothing.
  if (flags == -1 || PosixSetFileFlags(_fd, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    PosixClose(_fd);
    _fd = -1;
    ThrowError<fmppExp>(CErrMsg("CFileMapping::CFileMapping", "error open file mapping")
                            .Label("  file path = ", shownPath)
                            .SysError(err, nullptr, 0),
                        err, FMPP_ERR_OPEN);
  }
}

// A close failure throws from the destructor unless another exception is already unwinding, as
// __Close decides.
CFileMapping::~CFileMapping() KL_THROWS(fmppExp) { __Close(_fd); }

void CFileMapping::__Close(int fd) KL_THROWS(fmppExp) {
  if (fd < 0) return;
  if (PosixClose(fd) == 0) return;
  const int err = errno;
  // Linux releases the descriptor also when close is interrupted: closing the
  // number again could close a descriptor another thread opened since.
  if (err == EINTR || std::uncaught_exception()) return;
  ThrowError<fmppExp>(CErrMsg("CFileMapping::__Close", "error close file descriptor")
                          .SysError(err, kClosePhrases, sizeof(kClosePhrases) / sizeof(kClosePhrases[0]),
                                    "sys error", "error desc"),
                      err, FMPP_ERR_CLOSE);
}

CSharedHandle<CFileMapping> CFileMapping::CreateShared(const CSysFile& file) KL_THROWS(fmppExp) {
  // The new mapping duplicates the file's descriptor, so its own copy stays open after the file
  // closes its descriptor.
  return CSharedHandle<CFileMapping>(new CFileMapping(static_cast<int>(file.GetDescriptor())));
}

CFileMapping::CView CFileMapping::MapView(const int64_t& offset, uint64_t size, int access,
                                          void* hint) const KL_THROWS(fmppExp) {
  // The view maps from _fd directly and keeps that number for Flush.
  return CView(_fd, offset, size, access, hint);
}

stringEx CFileMapping::GetFileName() const KL_THROWS(fmppExp) {
  // A one-byte read view gives an address known to lie inside a mapping of this file. The path of
  // the region that holds it is the name this returns.
  CView probe(_fd, 0, 1, FILE_MAP_READ, nullptr);
  const int pid = static_cast<int>(getpid());
  stringEx result;
  try {
    std::vector<MAPPED_FILE_RANGE> ranges;
    ReadMappedFiles(ranges, pid);
    const uint64_t address = reinterpret_cast<uintptr_t>(probe.GetAddress());
    bool found = false;
    for (const MAPPED_FILE_RANGE& range : ranges) {
      // The range is half-open: end is one past the last byte.
      if (range.start <= address && address < range.end) {
        result = range.path;
        found = true;
        break;
      }
    }
    if (!found) {
      ThrowError<fmppExp>(
          CErrMsg("CFileMapping::GetFileName", "failed get file name of current mapping")
              .Field("self pid", pid)
              .Field("error desc", "mapping not found")
              .Text()
              .append(1, '\n'),
          ENOENT, FMPP_ERR_FILENAME);
    }
  } catch (const fmppExp&) {
    // An fmppExp, including the not-found report just above, passes through unwrapped; other klExp
    // failures are rewrapped with the pid.
    throw;
  } catch (const klExp& e) {
    ThrowError<fmppExp>(
        CErrMsg("CFileMapping::GetFileName", "failed get file name of current mapping")
            .Label("  self pid = ", pid)
            .Inner(e),
        errno, FMPP_ERR_FILENAME);
  }
  // Released here so that an unmap failure throws to the caller. On the exception path the probe's
  // destructor releases it instead and drops such a failure.
  probe._Release();
  return result;
}

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------

CFileMapping::CView::CView(int descriptor, const int64_t& offset, uint64_t size, int access,
                           void* hint) KL_THROWS(fmppExp)
    : _address(nullptr), _size(0), _count(nullptr), _adjust(0), _descriptor(descriptor) {
  const int64_t page = GetPlatformInfo().pageSize;
  int protection = access;
  int sharing = MAP_SHARED;
  // Copy-on-write maps read/write but private, so writes never reach the file; any other access
  // value is used unchanged as the protection.
  if (access == FILE_MAP_COPY) {
    protection = PROT_READ | PROT_WRITE;
    sharing = MAP_PRIVATE;
  }
  // The view must lie inside the system mapping it makes: a negative offset
  // would put it before the mapping's start, and an end beyond what a file
  // offset can express would wrap the mapping's length to a few bytes.
  const bool inside = offset >= 0 && size <= static_cast<uint64_t>(INT64_MAX - offset);
  // mmap needs a page-aligned offset, so the mapping starts adjust bytes earlier and runs adjust
  // bytes longer. With a page of 4096 and an offset of 10000, adjust is 1808: mmap starts at 8192
  // for size+1808 bytes, and the view begins 1808 bytes in.
  const int64_t adjust = inside ? offset % page : 0;
  void* start = inside ? PosixMmap(hint, static_cast<size_t>(size + adjust), protection, sharing,
                                   descriptor, static_cast<off_t>(offset - adjust))
                       : MAP_FAILED;
  if (start == MAP_FAILED) {
    // A range refused before any mmap call reports EINVAL, because errno then holds nothing from
    // mmap.
    const int err = inside ? errno : EINVAL;
    ThrowError<fmppExp>(CErrMsg("SetupMapView", "failed create file view")
                            .Field("size", size)
                            .Field("address arg", static_cast<const void*>(hint))
                            .Field("protection", Hex(protection))
                            .Field("flags", Hex(sharing)),
                        err, kMapPhrases, FMPP_ERR_MAP);
  }
  // The counter is shared by every copy of this view. The nothrow allocation lets the fresh
  // mapping be unmapped before bad_alloc leaves.
  std::atomic<int32_t>* count = new (std::nothrow) std::atomic<int32_t>(1);
  if (count == nullptr) {
    PosixMunmap(start, static_cast<size_t>(size + adjust));
    throw std::bad_alloc();
  }
  // _address is the caller's offset within the mapping, and _adjust lets release and flush recover
  // the page-aligned start and the full length.
  _address = static_cast<char*>(start) + adjust;
  _size = size;
  _count = count;
  _adjust = adjust;
}

CFileMapping::CView::CView(const CView& view) KL_NOTHROW : _address(view._address),
                                                            _size(view._size),
                                                            _count(view._count),
                                                            _adjust(view._adjust),
                                                            _descriptor(view._descriptor) {
  // A released view, whose counter is null, copies as one that owns no share.
  if (_count != nullptr) _count->fetch_add(1);
}

CFileMapping::CView& CFileMapping::CView::operator=(const CView& view) KL_THROWS(fmppExp) {
  // A view that already refers to the same address and size keeps its share, which also covers
  // self-assignment, where releasing first could drop the last share.
  if (_address == view._address && _size == view._size) return *this;
  // The old share goes before the new one is taken. If the release throws, this view holds no
  // share and keeps its old fields.
  _Release();
  if (view._count != nullptr) view._count->fetch_add(1);
  _address = view._address;
  _size = view._size;
  _count = view._count;
  _adjust = view._adjust;
  _descriptor = view._descriptor;
  return *this;
}

CFileMapping::CView::~CView() KL_THROWS(fmppExp) {
  try {
    _Release();
  } catch (const fmppExp&) {
    // Rethrown only when no other exception is unwinding, where a second throw would end the
    // program.
    if (!std::uncaught_exception()) throw;
  }
}

void CFileMapping::CView::_Release() KL_THROWS(fmppExp) {
  std::atomic<int32_t>* count = _count;
  if (count == nullptr) return;
  // This copy holds no share from here on, whatever the unmap does.
  _count = nullptr;
  // fetch_sub returns the value from before the decrement, so only the copy that takes it from 1
  // to 0 unmaps. With two copies, the first sees 2 and returns, and the second sees 1 and unmaps.
  if (count->fetch_sub(1) != 1) return;
  delete count;
  // The span unmapped is the one mmap was given: the page-aligned start and size plus adjust.
  if (PosixMunmap(static_cast<char*>(_address) - _adjust, static_cast<size_t>(_size + _adjust)) ==
      0) {
    return;
  }
  const int err = errno;
  ThrowError<fmppExp>(CErrMsg("CFileMapping::CView::_Release", "failed unmap file view")
                          .Field("address", static_cast<const void*>(_address))
                          .Field("size", _size),
                      err, kUnmapPhrases, FMPP_ERR_UNMAP);
}

void CFileMapping::CView::Flush() KL_THROWS(fmppExp) {
  // MS_SYNC returns only once the whole mapped span, including the adjust bytes before the view,
  // is written.
  if (PosixMsync(static_cast<char*>(_address) - _adjust, static_cast<size_t>(_size + _adjust),
                 MS_SYNC) != 0) {
    const int err = errno;
    ThrowError<fmppExp>(
        CErrMsg("CFileMapping::CView::Flush", "failed flush view to file")
            .Field("view addr", static_cast<const void*>(_address))
            .Field("view size", _size)
            .SysError(err, kSyncPhrases, sizeof(kSyncPhrases) / sizeof(kSyncPhrases[0]),
                      "sys error code", "sys error desc"),
        err, FMPP_ERR_FLUSH);
  }
  // Forces this view's own file only (fsync of its descriptor).
  CSysFile file(_descriptor, stringEx("FreeBSD Mapping View Flush"));
  try {
    // A failed fsync is rewrapped as an fmppExp carrying the flush code, with the sysfileExp as
    // its inner message.
    file.Flush();
  } catch (const sysfileExp& e) {
    ThrowError<fmppExp>(CErrMsg("CFileMapping::CView::Flush", "failed flush view to file").Inner(e),
                        errno, FMPP_ERR_FLUSH);
  }
}

}  // namespace Kelu
