// Whether a file lies on the mount of the directory that holds it: whether
// something (a file system, or a file or directory bind-mounted from
// anywhere, the same file system included) is mounted on its name. Device
// numbers never tell it: a bind mount from the same file system keeps the
// device. The mount id tells it, taken from the first source that answers:
// statx's (kernels from 5.8), the one name_to_handle_at gives, the mnt_id
// line of /proc/self/fdinfo. Every call goes through the component's table
// of system calls (and the process file system's root of platform/procfs.h).
//
// Thread-safety: CMountIds is one caller's; the functions may be called from
// any thread.
#ifndef KELU_DIR_MOUNTPLACE_H_
#define KELU_DIR_MOUNTPLACE_H_

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "string/throws.h"

namespace Kelu {

enum class MountPlace {
  kSameMount,   // nothing is mounted there
  kOtherMount,  // something is mounted there
  kUnknown,     // no source could tell
};

struct MountAnswer {
  MountPlace place;
  // With kUnknown: the errno of the call that failed, or kMountSourceNone.
  int err;
};

// Why no source could tell where none failed: each was refused or gave no
// mount id. No call answered it.
constexpr int kMountSourceNone = EOPNOTSUPP;

// What a message says in place of an error where kMountSourceNone is why.
extern const char kNoMountIdText[];

// Asks the sources in turn and remembers those the system refuses (a call
// answered ENOSYS or EPERM, a statx that gives no mount id), so that a walk
// asks each entry no more than it must.
class CMountIds {
 public:
  // The mount id of name in the directory dirFd, a link not followed and
  // nothing automounted ("" for dirFd itself), into id. expected, where given,
  // is the entry's status as looked at: a descriptor opened to ask must be
  // that file. 0, the errno of the call that failed (ENOENT: the entry is
  // gone; ESTALE: the name now holds another file), or kMountSourceNone.
  int IdOf(int dirFd, const char* name, const struct stat* expected, uint64_t* id) KL_NOTHROW;

  // statx asks only for the status where it has told already that it gives
  // no mount id (or is refused).
  bool StatxTellsMount() const { return !statxSilent_; }
  // Notes that statx gave no mount id in an answer of the caller's.
  void NoteStatxSilent() { statxSilent_ = true; }

 private:
  int FromStatx(int dirFd, const char* name, uint64_t* id) KL_NOTHROW;
  int FromHandle(int dirFd, const char* name, uint64_t* id) KL_NOTHROW;
  int FromFdInfo(int dirFd, const char* name, const struct stat* expected, uint64_t* id) KL_NOTHROW;

  bool statxSilent_ = false;
  bool handleRefused_ = false;
};

// Whether something is mounted on name in the directory dirFd (a link not
// followed): the entry lies on another mount than dirFd. expected as for
// CMountIds::IdOf.
MountAnswer EntryMountPlace(int dirFd, const char* name, const struct stat* expected) KL_NOTHROW;

// Whether the file open at fd (any descriptor, O_PATH included), found in the
// directory open at dirFd, lies on another mount than that directory.
MountAnswer FileMountPlace(int fd, int dirFd) KL_NOTHROW;

// The mnt_id of a /proc/self/fdinfo text into id; false where it has none.
bool ParseFdInfoMountId(const char* text, size_t length, uint64_t* id) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_DIR_MOUNTPLACE_H_
