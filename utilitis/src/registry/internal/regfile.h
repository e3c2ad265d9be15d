// A store file held by its descriptor while it is loaded or saved: opened
// without waiting, so a FIFO or a device named as a store file never blocks
// the caller, and kept only when it is a regular file.
#ifndef KELU_REGISTRY_INTERNAL_REGFILE_H_
#define KELU_REGISTRY_INTERNAL_REGFILE_H_

#include "file/sysfile.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace reg_internal {

class StoreFile {
 public:
  // Opens path made absolute and normal (CDir::ConvToFullPath; created when
  // missing, never truncated) read-only, or write-only when write, then takes
  // the whole-file sharing lock share (FILE_SHARE_SHARED or
  // FILE_SHARE_EXCLUSIVE) without waiting. where names
  // the operation in messages. Throws sysfileExp 4 when the path cannot be
  // made absolute, the open or the lock fails or the file is not a regular
  // file (nothing stays open then).
  StoreFile(const stringEx& path, bool write, int share, const char* where) KL_THROWS(sysfileExp);
  // Closes the descriptor when Close has not; a failure is dropped.
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  // The open file; valid until Close or destruction.
  CSysFile& File() KL_NOTHROW { return file_; }
  // Closes the descriptor (and with it the lock). Throws sysfileExp 6.
  void Close() KL_THROWS(sysfileExp);

 private:
  int fd_;
  CSysFile file_;
};

}  // namespace reg_internal
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_REGFILE_H_
