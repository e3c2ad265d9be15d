#include "sync/internal/pidns.h"

#include <errno.h>
#include <sys/stat.h>

#include "platform/errhnd.h"
#include "sync/posix_named.h"

namespace Kelu {
namespace sync_internal {

namespace {

CErrHndInit errHndInit;

}  // namespace

const char kPidNamespacePath[] = "/proc/self/ns/pid";

int ThisPidNamespace(PidNamespace* ns) KL_NOTHROW {
  struct stat status;
  if (PosixNamedStat(kPidNamespacePath, &status) != 0) return errno;
  ns->device = static_cast<uint64_t>(status.st_dev);
  ns->inode = static_cast<uint64_t>(status.st_ino);
  return 0;
}

bool SamePidNamespace(const PidNamespace& a, const PidNamespace& b) KL_NOTHROW {
  return a.device == b.device && a.inode == b.inode;
}

stringEx ShownPidNamespace(const PidNamespace& ns) {
  stringEx text;
  text.format(48, "pid:[%llu]", static_cast<unsigned long long>(ns.inode));
  return text;
}

}  // namespace sync_internal
}  // namespace Kelu
