// Test helper: a statx entry for a component's table that answers as
// kernels before 5.8 do, with no mount id and no word on mount roots.
#ifndef KELU_TESTS_COMMON_OLD_STATX_H_
#define KELU_TESTS_COMMON_OLD_STATX_H_

#include <fcntl.h>
#include <sys/stat.h>

namespace kelu_test {

inline int StatxWithoutMountId(int dirFd, const char* name, int flags, unsigned mask,
                               struct statx* st) {
  const int rc = ::statx(dirFd, name, flags, mask & ~STATX_MNT_ID, st);
  if (rc == 0) {
    st->stx_mask &= ~STATX_MNT_ID;
    st->stx_mnt_id = 0;
    st->stx_attributes_mask &= ~static_cast<__u64>(STATX_ATTR_MOUNT_ROOT);
    st->stx_attributes &= ~static_cast<__u64>(STATX_ATTR_MOUNT_ROOT);
  }
  return rc;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_OLD_STATX_H_
