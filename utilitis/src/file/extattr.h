// What a file carries beyond its owner, group and mode: its POSIX access ACL
// (a directory's default ACL too) and its other extended attributes. One rule
// for every place where a new file is given an old one's attributes (a move
// across file systems, a copy, a backup and its restore, the new file of a
// saved store, a copy that replaces a file), so that no one opens the new
// file whom the old one kept out. All work on open descriptors only (either
// file may be held as a path alone, O_PATH, as a FIFO or a device is, which
// an open would wait on or set to work: such a one is reached through its
// descriptor's name under the process file system); they keep no state and
// may run on any thread.
//
//   fchown(to, ...);                      // to still open to its owner alone
//   mode_t mode = old.st_mode & 07777;
//   if (int err = CarryAclAndXattrs(from, to, &mode)) fail(err);
//   fchmod(to, mode);                     // the mode that goes with the ACL
#ifndef KELU_FILE_EXTATTR_H_
#define KELU_FILE_EXTATTR_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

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
// The same for a caller that has just looked at both files: source and
// target are their statuses (the group each has, whether each is a
// directory).
int CarryAclAndXattrs(int from, const struct stat& source, int to, const struct stat& target,
                      mode_t* mode) KL_NOTHROW;

// What a copy that replaces a file takes of it (CarryToReplacement), as read
// at one moment: its status (owner, group, mode), its access ACL, and its
// extended attributes but those bound to its content (security.capability,
// which a write into the file would take away too, security.evm,
// security.ima).
struct ReplacedAttrs {
  struct stat st;
  bool hasAcl = false;
  std::vector<char> acl;  // in the system's attribute form
  std::vector<std::pair<std::string, std::vector<char>>> xattrs;
};
// Reads what the file open at old (O_PATH will do) carries into attrs, its
// status the one given in st where not null (just taken by the caller). 0;
// EOPNOTSUPP where something of it cannot be read by the caller (an
// attribute of a file it may write but not read) or is of a kind that no
// carrying here keeps (another system attribute than a POSIX ACL); or the
// errno of another failure.
int LookAtReplaced(int old, ReplacedAttrs* attrs, const struct stat* st = nullptr) KL_NOTHROW;

// Gives the file open at to, made to replace the file that old was read
// from in its directory, the part of old that opens it to no one: its
// extended attributes; and takes away the ACL to inherited from its
// directory's default ACL (where inherited is false, to holds none to take
// away), so that to stays its owner's alone (made 0600: no named entry, no
// mask) until OpenReplacement gives it the rest. Requires: to has old's
// owner and group. 0; EOPNOTSUPP where an attribute of old cannot be set on
// to by the caller or its file system (a trusted or security attribute it
// may not set): the caller then writes into the old file instead, which
// keeps all; or the errno of another failure.
int CarryToReplacement(const ReplacedAttrs& old, int to, bool inherited) KL_NOTHROW;

// Gives the file open at to, which was given was (CarryToReplacement) and
// has since taken the place of the file was was read from, what opens it as
// that file opens, as now tells (read once to took its place: the owner's
// latest word): its owner and group where they changed, the attributes that
// changed since was, its ACL and last its permission bits (0777), so that it
// is never open to more than now lets in. Requires: to is still as it was
// given (no ACL, open to its owner alone). 0 or the errno of the failure
// (to is then left closed to all but its owner).
int OpenReplacement(const ReplacedAttrs& was, const ReplacedAttrs& now, int to) KL_NOTHROW;
// Gives the file open at to, opened as from tells (OpenReplacement), what
// now tells instead (the owner's later word on the file it replaces), in
// steps that each let in no one whom neither from nor now lets in: first
// the permission bits both give (none of the group class where the owner or
// the group changes), then owner and group, the attributes that changed,
// the ACL, and last the permission bits of now. So a user whom both let in
// by the other or the owner bits, or by a named entry of an ACL that keeps
// its group, is never shut out meanwhile. 0 or the errno of the failure (to
// is then left closed to all but its owner).
int ChangeReplacement(const ReplacedAttrs& from, const ReplacedAttrs& now, int to) KL_NOTHROW;
// Whether a and b tell the same owner, group, permission bits (07777),
// access ACL and attributes (in whatever order the system lists them).
bool SameReplacedAttrs(const ReplacedAttrs& a, const ReplacedAttrs& b) KL_NOTHROW;

// What a file holds that CarryAclAndXattrs carries.
struct CarriedAttrs {
  bool accessAcl = false;
  bool defaultAcl = false;
  bool others = false;  // an extended attribute that is carried
};
// Lists the attributes of the file open at fd (O_PATH will do) into found;
// a file system without them holds none. 0 or the errno.
int LookAtAttrs(int fd, CarriedAttrs* found) KL_NOTHROW;

// Every extended attribute of the file open at fd (O_PATH will do), the
// ACLs among them, names and values, into all, in a form two looks compare
// by (the names in byte order): 0, or the errno of the look (a file system
// without them holds none).
int ReadAllAttrs(int fd, std::string* all) KL_NOTHROW;

// Whether the file open at fd holds an access ACL, as one look at it tells
// (a file system without them holds none): 0 or the errno of the look.
int HoldsAccessAcl(int fd, bool* holds) KL_NOTHROW;

// The permission bits (07777) of the file open at fd, whose status is st,
// as a copy that takes no ACL may be given them: with an access ACL the
// group bits are what its group entry gives (limited by the mask), not the
// mask. st's bits where there is none; without the group's where it cannot be
// read.
mode_t PlainPermissions(int fd, const struct stat& st) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_FILE_EXTATTR_H_
