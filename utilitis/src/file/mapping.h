// CFileMapping: a file mapped into the process's memory. A mapping owns one
// descriptor of the file (a duplicate of one the caller holds, or one it
// opens by path); views map byte ranges of it at any offset. A view's memory
// is shared by all its copies and unmapped by the last; views outlive their
// mapping, but Flush needs the mapping's descriptor open.
//
// Thread-safety: the classes take no locks. A mapping never changes after
// construction, so MapView and GetFileName may run on several threads at once;
// copies of one view may be made, assigned and destroyed on different threads.
// Destroying a mapping while a view of it is flushed is the caller's to avoid.
//
//   CFileMapping mapping(path, FILE_MAP_READ);
//   CFileMapping::CView view = mapping.MapView(offset, size, FILE_MAP_READ, nullptr);
//   const char* bytes = static_cast<const char*>(view.GetAddress());
#ifndef KELU_FILE_MAPPING_H_
#define KELU_FILE_MAPPING_H_

#include <stdint.h>
#include <wchar.h>

#include <atomic>

#include "string/klexp.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

class CSysFile;

// Access of a mapping and of a view: the protection bits, or exactly
// FILE_MAP_COPY for a private copy-on-write view (read and write; writes never
// reach the file). Any other value is the view's protection, shared.
constexpr int FILE_MAP_READ = 1;
constexpr int FILE_MAP_WRITE = 2;
constexpr int FILE_MAP_READWRITE = 3;
constexpr int FILE_MAP_EXECUTE = 4;
constexpr int FILE_MAP_COPY = 0x40000000;

// Codes of fmppExp.
enum FileMappingError : int32_t {
  FMPP_ERR_OPEN = 25,
  FMPP_ERR_DUPLICATE = 26,
  FMPP_ERR_MAP = 27,
  FMPP_ERR_UNMAP = 28,
  FMPP_ERR_CLOSE = 29,
  FMPP_ERR_FLUSH = 30,
  FMPP_ERR_FILENAME = 31,
};

class CFileMapping {
 public:
  class CView {
   public:
    // Maps size bytes of descriptor's file from offset (any byte offset; the
    // mapping starts at the page below it). hint is a hint only. Throws
    // fmppExp 27.
    CView(int descriptor, const int64_t& offset, uint64_t size, int access, void* hint)
        KL_THROWS(fmppExp);
    // Shares view's memory.
    CView(const CView& view) KL_NOTHROW;
    // Shares view's memory, releasing this view's first (nothing happens when
    // both are copies of one view). Throws fmppExp 28 when the release fails.
    CView& operator=(const CView& view) KL_THROWS(fmppExp);
    // Releases this copy; the last copy unmaps. Throws fmppExp 28 unless
    // another exception is propagating.
    ~CView() KL_THROWS(fmppExp);

    // The first byte of the requested range, and the requested size.
    void* GetAddress() const KL_NOTHROW { return _address; }
    uint64_t GetSize() const KL_NOTHROW { return _size; }
    // The distance from the page-aligned start of the system mapping.
    int64_t GetAdjust() const KL_NOTHROW { return _adjust; }

    // Writes the view's pages back to its file and forces that file to the
    // device. A copy-on-write view's changes stay private. Throws fmppExp 30.
    void Flush() KL_THROWS(fmppExp);
    // Gives up this copy's share; the copy that held the last one unmaps the
    // memory. Throws fmppExp 28 (the view then holds no share any more).
    void _Release() KL_THROWS(fmppExp);

   private:
    void* _address;
    uint64_t _size;
    std::atomic<int32_t>* _count;  // null: this copy holds no share
    int64_t _adjust;
    int _descriptor;
  };

  // A mapping on a duplicate of descriptor. Throws fmppExp 26.
  explicit CFileMapping(int descriptor) KL_THROWS(fmppExp);
  // A mapping on an existing file opened by path: read-only for access 1 and
  // 5, write-only for 2, read and write for any other. Throws fmppExp 25; the
  // wide forms also for a path without an exact system form
  // (ConvWStrToSysStrExact), with the reason: no other file is mapped. A
  // narrow path holding a NUL is refused the same way (errno EINVAL).
  CFileMapping(const char* path, int access) KL_THROWS(fmppExp);
  CFileMapping(const wchar_t* path, int access) KL_THROWS(fmppExp);
  CFileMapping(const stringEx& path, int access) KL_THROWS(fmppExp);
  CFileMapping(const wstringEx& path, int access) KL_THROWS(fmppExp);
  // Closes the descriptor (__Close).
  ~CFileMapping() KL_THROWS(fmppExp);

  CFileMapping(const CFileMapping&) = delete;
  CFileMapping& operator=(const CFileMapping&) = delete;

  // A new mapping, held in a shared handle, on a duplicate of file's
  // descriptor; the file keeps its own. Throws fmppExp 26.
  static CSharedHandle<CFileMapping> CreateShared(const CSysFile& file) KL_THROWS(fmppExp);

  // A view of size bytes from offset with access. Throws fmppExp 27. The
  // range is not checked against the file's size, which may change at any
  // time: as with any mapping, touching a page of the view that lies wholly
  // beyond the file's end (also after another process cut the file) ends the
  // process with SIGBUS, and the bytes past the end within the last page read
  // as zeros and are never written to the file.
  CView MapView(const int64_t& offset, uint64_t size, int access, void* hint) const
      KL_THROWS(fmppExp);
  // The path of the mapped file as this process's memory map lists it.
  // Throws fmppExp 27 (the file cannot be mapped for reading), 28 or 31.
  stringEx GetFileName() const KL_THROWS(fmppExp);

  int GetDescriptor() const KL_NOTHROW { return _fd; }

  // Closes fd. Throws fmppExp 29 unless another exception is propagating.
  static void __Close(int fd) KL_THROWS(fmppExp);

 private:
  void __OpenByPath(const stringEx& sysPath, const stringEx& shownPath, int access)
      KL_THROWS(fmppExp);

  int _fd;
};

}  // namespace Kelu

#endif  // KELU_FILE_MAPPING_H_
