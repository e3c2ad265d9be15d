// What a file carries beyond its owner, group and mode: its POSIX access ACL
// (a directory's default ACL too) and its other extended attributes. One rule
// for every place where a new file is given an old one's attributes (a move
// across file systems, a backup and its restore, the new file of a saved
// store), so that no one opens the new file whom the old one kept out. Both
// work on open descriptors only; they keep no state and may run on any thread.
//
//   fchown(to, ...);                      // to still open to its owner alone
//   mode_t mode = old.st_mode & 07777;
//   if (int err = CarryAclAndXattrs(from, to, &mode)) fail(err);
//   fchmod(to, mode);                     // the mode that goes with the ACL
#ifndef KELU_FILE_EXTATTR_H_
#define KELU_FILE_EXTATTR_H_

#include <sys/stat.h>
#include <sys/types.h>

#include "string/throws.h"

namespace Kelu {

// Gives the file open at to the ACL and extended attributes of the file open
// at from, *mode being the permission bits chosen for to (from's, as far as
// the caller may give them). Requires: to has its owner and group already,
// and no group or other bits yet (a file made 0600): whoever the ACL keeps
// out can open it at no moment, as the ACL goes on before the mode that
// goes with it (first closed to all but the owner where the file system
// would give its mode ahead of it). On return *mode is that mode, for the caller to set.
// - Every extended attribute of from is set on to, but those of the system
//   namespace (file-system internals; the ACLs are carried below) and the
//   integrity digests that belong to one inode (security.evm, security.ima).
//   A name that to's file system or the caller cannot set is passed by.
// - to's access ACL becomes from's, with its owner, mask and other entries as
//   *mode has them and its group entry cleared where to's group is not
//   from's: the ACL never gives more than the mode the caller chose (with an
//   ACL, the group bits of a mode are the ACL's mask). Without one on from,
//   to keeps none, also none it inherited from its directory's default ACL.
//   A directory's default ACL is carried likewise.
// - Where to cannot hold an ACL, the group bits of *mode are lowered to what
//   from's ACL gives the file's group (its group entry, limited by its mask),
//   never the mask, which also speaks for the users and groups the ACL names.
// 0, or the errno of the failure (EINVAL: from's ACL is not in the system's
// form).
int CarryAclAndXattrs(int from, int to, mode_t* mode) KL_NOTHROW;

// The permission bits (07777) of the file open at fd, whose status is st,
// as a copy that takes no ACL may be given them: with an access ACL the
// group bits are what its group entry gives (limited by the mask), not the
// mask. st's bits where there is none; without the group's where it cannot be
// read.
mode_t PlainPermissions(int fd, const struct stat& st) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_FILE_EXTATTR_H_
