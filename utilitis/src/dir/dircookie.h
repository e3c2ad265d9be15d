// DIR_COOKIE: the state of one directory enumeration (CDir::FindNextFile,
// CDir::FindNextSubDir): an open directory stream and its owner count. Copies
// share the stream; the last owner closes it. A null cookie starts an
// enumeration at the beginning of the directory.
//
// Thread-safety: copies may be released on different threads (the count is
// atomic); one enumeration must not be advanced by two threads at once.
//
//   DIR_COOKIE cookie;
//   stringEx path;
//   while (dir.FindNextFile(cookie, path, true)) Use(path);
#ifndef KELU_DIR_DIRCOOKIE_H_
#define KELU_DIR_DIRCOOKIE_H_

#include <dirent.h>
#include <stdint.h>

#include <atomic>

#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {

class DIR_COOKIE {
 public:
  // A null cookie.
  DIR_COOKIE() KL_NOTHROW : _dir(nullptr), _owners(nullptr) {}
  // Takes ownership of an open stream (a new count of 1); null stays null.
  explicit DIR_COOKIE(DIR* dir);
  // Shares other's stream.
  DIR_COOKIE(const DIR_COOKIE& other) KL_NOTHROW;
  // Lets go of the held stream (closing it when last; a close failure is
  // dropped) and shares other's.
  DIR_COOKIE& operator=(const DIR_COOKIE& other) KL_NOTHROW;
  // Lets go of the stream; a close failure is dropped.
  ~DIR_COOKIE() KL_NOTHROW;

  // The stream, null when no enumeration is in progress.
  DIR* GetStream() const KL_NOTHROW { return _dir; }
  bool IsNull() const KL_NOTHROW { return _dir == nullptr; }
  // Lets go of the stream and leaves the cookie null; the last owner closes it
  // with CDir::__ReleaseCookie and throws its dirExp 18.
  void Release() KL_THROWS(dirExp);

 private:
  DIR* _dir;
  std::atomic<int64_t>* _owners;
};

}  // namespace Kelu

#endif  // KELU_DIR_DIRCOOKIE_H_
