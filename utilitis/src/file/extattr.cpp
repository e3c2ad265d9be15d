#include "file/extattr.h"

#include <endian.h>
#include <errno.h>
#include <limits.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "file/posix_file.h"
#include "platform/procfs.h"

namespace Kelu {
namespace {

const char kAccessAcl[] = "system.posix_acl_access";
const char kDefaultAcl[] = "system.posix_acl_default";

// The most bytes the system gives one attribute's value, or the list of names.
constexpr size_t kMaxAttrBytes = 65536;
// Reads of a value that keeps growing between its size and its read.
constexpr int kMaxReads = 4;

// The file system or the caller cannot hold or set this attribute.
bool Unsettable(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EPERM || err == EACCES;
}

// The file has no such attribute (or no attributes at all).
bool Absent(int err) {
  return err == ENODATA || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS;
}

// The name under the process file system of what fd holds, for a file held
// as a path alone (O_PATH), which the calls on descriptors refuse (EBADF).
bool HeldName(int fd, char (&self)[PATH_MAX]) KL_NOTHROW {
  if (ProcSelfFdName(fd, self, sizeof self)) return true;
  errno = EBADF;
  return false;
}

// The answer of a call made through HeldName: ENOENT there means no such
// descriptor (or no process file system), as the call on fd would tell.
template <class T>
T ThroughName(T result) KL_NOTHROW {
  if (result < 0 && errno == ENOENT) errno = EBADF;
  return result;
}

// The attribute name of fd (name null: the list of names) into buf of size
// bytes (0: its length alone), as fgetxattr and flistxattr answer; a file
// held as a path alone is read through HeldName.
ssize_t ReadOnce(int fd, const char* name, char* buf, size_t size) KL_NOTHROW {
  const ssize_t n =
      name == nullptr ? PosixFListXattr(fd, buf, size) : PosixFGetXattr(fd, name, buf, size);
  if (n >= 0 || errno != EBADF) return n;
  char self[PATH_MAX];
  if (!HeldName(fd, self)) return -1;
  return ThroughName(name == nullptr ? PosixListXattr(self, buf, size)
                                     : PosixGetXattr(self, name, buf, size));
}

// Sets the attribute name of fd to value, as fsetxattr does; a file held as
// a path alone (a FIFO or a device, which an open would wait on or set to
// work) through HeldName. 0 or -1 with errno.
int SetAttr(int fd, const char* name, const void* value, size_t size) KL_NOTHROW {
  if (PosixFSetXattr(fd, name, value, size, 0) == 0) return 0;
  if (errno != EBADF) return -1;
  char self[PATH_MAX];
  if (!HeldName(fd, self)) return -1;
  return ThroughName(PosixSetXattr(self, name, value, size, 0));
}

// Removes the attribute name of fd, as fremovexattr does, as SetAttr sets it.
int RemoveAttr(int fd, const char* name) KL_NOTHROW {
  if (PosixFRemoveXattr(fd, name) == 0) return 0;
  if (errno != EBADF) return -1;
  char self[PATH_MAX];
  if (!HeldName(fd, self)) return -1;
  return ThroughName(PosixRemoveXattr(self, name));
}

// Reads the attribute name of fd (name null: the list of names) into value:
// 0, or the errno (ENODATA for none).
int Read(int fd, const char* name, std::vector<char>& value) KL_NOTHROW {
  for (int reads = 0; reads < kMaxReads; ++reads) {
    const ssize_t size = ReadOnce(fd, name, nullptr, 0);
    if (size < 0) return errno;
    if (size == 0) {
      value.clear();
      return 0;
    }
    if (static_cast<size_t>(size) > kMaxAttrBytes) return E2BIG;
    try {
      value.resize(static_cast<size_t>(size) + 1);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    const ssize_t got = ReadOnce(fd, name, value.data(), value.size());
    if (got >= 0 && static_cast<size_t>(got) <= static_cast<size_t>(size)) {
      value.resize(static_cast<size_t>(got));
      return 0;
    }
    if (got < 0 && errno != ERANGE) return errno;
  }
  return ERANGE;
}

struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

// The entries of an ACL in the system's attribute form; false when blob is
// not in it.
bool ParseAcl(const std::vector<char>& blob, std::vector<AclEntry>& entries) KL_NOTHROW {
  const size_t head = sizeof(posix_acl_xattr_header);
  const size_t each = sizeof(posix_acl_xattr_entry);
  if (blob.size() < head || (blob.size() - head) % each != 0) return false;
  posix_acl_xattr_header header;
  memcpy(&header, blob.data(), head);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return false;
  try {
    entries.clear();
    for (size_t at = head; at < blob.size(); at += each) {
      posix_acl_xattr_entry e;
      memcpy(&e, blob.data() + at, each);
      entries.push_back(AclEntry{le16toh(e.e_tag), le16toh(e.e_perm), le32toh(e.e_id)});
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void WriteAcl(const std::vector<AclEntry>& entries, std::vector<char>& blob) {
  const size_t head = sizeof(posix_acl_xattr_header);
  const size_t each = sizeof(posix_acl_xattr_entry);
  blob.assign(head + entries.size() * each, '\0');
  posix_acl_xattr_header header;
  header.a_version = htole32(POSIX_ACL_XATTR_VERSION);
  memcpy(blob.data(), &header, head);
  size_t at = head;
  for (const AclEntry& entry : entries) {
    posix_acl_xattr_entry e;
    e.e_tag = htole16(entry.tag);
    e.e_perm = htole16(entry.perm);
    e.e_id = htole32(entry.id);
    memcpy(blob.data() + at, &e, each);
    at += each;
  }
}

// What an ACL gives the file's group: its group entry, limited by the mask.
mode_t GroupClassOf(const std::vector<AclEntry>& entries) {
  mode_t group = 0;
  mode_t mask = 07;
  for (const AclEntry& e : entries) {
    if (e.tag == ACL_GROUP_OBJ) group = e.perm & 07;
    if (e.tag == ACL_MASK) mask = e.perm & 07;
  }
  return group & mask;
}

// err, from a file system refusing an ACL: 0 where it can hold none.
int Refused(int err) { return err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS ? 0 : err; }

// Refused(err) for an access ACL; where the file system holds none, the mode
// alone, its group bits what the ACL gave the group (groupClass).
int NoAclHere(int err, mode_t groupClass, mode_t* mode) {
  if (Refused(err) != 0) return err;
  *mode = (*mode & ~static_cast<mode_t>(S_IRWXG)) | (groupClass << 3);
  return 0;
}

// What a carry that must be whole answers for err, from a call that read,
// set or removed an attribute: EOPNOTSUPP where the file system or the
// caller cannot do it, else err.
int Whole(int err) { return Unsettable(err) ? EOPNOTSUPP : err; }

// Gives to the ACL name in blob (the system's attribute form; access:
// adjusted to the mode chosen, *mode, its group entry cleared without
// groupKept). Where to cannot hold the access ACL, the group bits of *mode
// are lowered to what it gave the group; with whole, that and any other
// refusal is EOPNOTSUPP instead. Without closeFirst, the ACL goes on in one
// step: to's mode already lets in no one *mode keeps out. 0 or an errno. CarryAcl below gives to the
// ACL of from, or takes to's away where from has none (listed: from's names
// list it).
int GiveAcl(std::vector<char> blob, int to, const char* name, bool access, mode_t* mode,
            bool groupKept, bool whole, bool closeFirst = true) KL_NOTHROW {
  std::vector<AclEntry> entries;
  if (!ParseAcl(blob, entries)) return EINVAL;
  bool masked = false;
  for (const AclEntry& e : entries) masked = masked || e.tag == ACL_MASK;
  mode_t groupClass = GroupClassOf(entries);
  if (access) {
    const uint16_t groupBits = static_cast<uint16_t>((*mode >> 3) & 07);
    for (AclEntry& e : entries) {
      if (e.tag == ACL_USER_OBJ) e.perm = static_cast<uint16_t>((*mode >> 6) & 07);
      if (e.tag == ACL_OTHER) e.perm = static_cast<uint16_t>(*mode & 07);
      if (e.tag == ACL_MASK) e.perm = groupBits;
      if (e.tag == ACL_GROUP_OBJ) {
        if (!groupKept) e.perm = 0;
        if (!masked) e.perm &= groupBits;
      }
    }
    groupClass = GroupClassOf(entries);
    try {
      // Some file systems (tmpfs) give the file the mode an ACL stands for
      // a moment before the ACL itself: meanwhile a file that holds none
      // yet lets its group in by the mask, and everyone by the others'
      // entry, whatever the ACL keeps out. So the ACL goes on first with
      // neither (that moment opens to no one), then as it is (that moment
      // is ruled by the first).
      std::vector<AclEntry> closed = entries;
      bool opens = false;
      for (AclEntry& e : closed) {
        if (e.tag != ACL_MASK && e.tag != ACL_OTHER) continue;
        opens = opens || e.perm != 0;
        e.perm = 0;
      }
      if (masked && opens && closeFirst) {
        WriteAcl(closed, blob);
        if (SetAttr(to, name, blob.data(), blob.size()) != 0) {
          return whole ? Whole(errno) : NoAclHere(errno, groupClass, mode);
        }
      }
      WriteAcl(entries, blob);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
  }
  if (SetAttr(to, name, blob.data(), blob.size()) == 0) return 0;
  if (whole) return Whole(errno);
  return access ? NoAclHere(errno, groupClass, mode) : Refused(errno);
}

// Takes the ACL name away from to (none to take: 0); with whole, a refusal
// is EOPNOTSUPP.
int TakeAclAway(int to, const char* name, bool whole) KL_NOTHROW {
  if (RemoveAttr(to, name) == 0 || Absent(errno)) return 0;
  return whole ? Whole(errno) : errno;
}

int CarryAcl(int from, int to, const char* name, bool listed, bool access, mode_t* mode,
             bool groupKept, bool whole = false) KL_NOTHROW {
  std::vector<char> blob;
  const int err = listed ? Read(from, name, blob) : ENODATA;
  if (Absent(err)) return TakeAclAway(to, name, whole);
  if (err != 0) return whole ? Whole(err) : err;
  try {
    return GiveAcl(std::move(blob), to, name, access, mode, groupKept, whole);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// Names that are never carried: the system namespace (ACLs are carried on
// their own) and the digests that bind an attribute set to one inode.
bool Carried(const char* name) {
  return strncmp(name, "system.", 7) != 0 && strcmp(name, "security.evm") != 0 &&
         strcmp(name, "security.ima") != 0;
}

// Names bound to a file's content, which a replacement never takes over from
// the file it replaces: the digests, and the file capabilities, which a
// write into the file takes away (new bytes never get the old ones' rights).
bool BoundToContent(const char* name) {
  return strcmp(name, "security.evm") == 0 || strcmp(name, "security.ima") == 0 ||
         strcmp(name, "security.capability") == 0;
}

// Calls each of the names a list of attribute names holds, in order.
template <class F>
void EachName(const std::vector<char>& names, F&& f) {
  size_t at = 0;
  while (at < names.size()) {
    const char* name = names.data() + at;
    const size_t length = strnlen(name, names.size() - at);
    if (length == names.size() - at) break;  // no final NUL: no name
    at += length + 1;
    if (length != 0 && !f(name)) break;
  }
}

// Carries the attributes of from to to but the system namespace's; tells
// whether from lists an access and a default ACL.
int CarryXattrs(int from, int to, bool* access, bool* defaults) KL_NOTHROW {
  *access = false;
  *defaults = false;
  std::vector<char> names;
  int err = Read(from, nullptr, names);
  if (Absent(err)) return 0;
  if (err != 0) return err;
  std::vector<char> value;
  EachName(names, [&](const char* name) {
    *access = *access || strcmp(name, kAccessAcl) == 0;
    *defaults = *defaults || strcmp(name, kDefaultAcl) == 0;
    if (!Carried(name)) return true;
    const int got = Read(from, name, value);
    if (got == ENODATA || Unsettable(got)) return true;  // gone meanwhile, or not ours to read
    if (got == 0 && SetAttr(to, name, value.data(), value.size()) != 0 && !Unsettable(errno)) {
      err = errno;
    } else {
      err = got;
    }
    return err == 0;
  });
  return err;
}

}  // namespace

int CarryAclAndXattrs(int from, int to, mode_t* mode) KL_NOTHROW {
  struct stat source;
  struct stat target;
  if (PosixFstat(from, &source) != 0 || PosixFstat(to, &target) != 0) return errno;
  return CarryAclAndXattrs(from, source, to, target, mode);
}

int CarryAclAndXattrs(int from, const struct stat& source, int to, const struct stat& target,
                      mode_t* mode) KL_NOTHROW {
  bool access;
  bool defaults;
  int err = CarryXattrs(from, to, &access, &defaults);
  if (err != 0) return err;
  const bool groupKept = source.st_gid == target.st_gid;
  err = CarryAcl(from, to, kAccessAcl, access, true, mode, groupKept);
  if (err != 0 || !S_ISDIR(target.st_mode) || !S_ISDIR(source.st_mode)) return err;
  return CarryAcl(from, to, kDefaultAcl, defaults, false, mode, groupKept);
}

namespace {

// Gives to, which carries the extended attributes of was, those of now: the
// ones now lacks taken away, the ones that differ set. 0 or the errno.
int ChangeXattrs(const ReplacedAttrs& was, const ReplacedAttrs& now, int to) KL_NOTHROW {
  for (const auto& attr : was.xattrs) {
    bool kept = false;
    for (const auto& still : now.xattrs) kept = kept || still.first == attr.first;
    if (!kept && RemoveAttr(to, attr.first.c_str()) != 0 && errno != ENODATA) return errno;
  }
  for (const auto& attr : now.xattrs) {
    bool same = false;
    for (const auto& before : was.xattrs) same = same || before == attr;
    const std::vector<char>& value = attr.second;
    if (!same && SetAttr(to, attr.first.c_str(), value.data(), value.size()) != 0) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

int LookAtReplaced(int old, ReplacedAttrs* attrs, const struct stat* st) KL_NOTHROW {
  if (st != nullptr) {
    attrs->st = *st;
  } else if (PosixFstat(old, &attrs->st) != 0) {
    return errno;
  }
  attrs->hasAcl = false;
  attrs->acl.clear();
  attrs->xattrs.clear();
  std::vector<char> names;
  int err = Read(old, nullptr, names);
  if (Absent(err)) return 0;
  if (err != 0) return Whole(err);
  std::vector<char> value;
  EachName(names, [&](const char* name) {
    if (strcmp(name, kAccessAcl) == 0) {
      err = Read(old, name, attrs->acl);
      attrs->hasAcl = err == 0;
      if (err == ENODATA) err = 0;  // gone meanwhile
      err = Whole(err);
      return err == 0;
    }
    if (BoundToContent(name)) return true;
    // Another attribute of the system's own (an ACL of another kind) has no
    // carrying here that is known to keep it.
    if (strncmp(name, "system.", 7) == 0) {
      err = EOPNOTSUPP;
      return false;
    }
    err = Read(old, name, value);
    if (err == ENODATA) {
      err = 0;  // gone meanwhile
    } else if (err == 0) {
      try {
        attrs->xattrs.emplace_back(name, value);
      } catch (const std::bad_alloc&) {
        err = ENOMEM;
      }
    }
    err = Whole(err);
    return err == 0;
  });
  return err;
}

int CarryToReplacement(const ReplacedAttrs& old, int to, bool inherited) KL_NOTHROW {
  for (const auto& attr : old.xattrs) {
    const std::vector<char>& value = attr.second;
    if (SetAttr(to, attr.first.c_str(), value.data(), value.size()) != 0) {
      return Whole(errno);
    }
  }
  return inherited ? TakeAclAway(to, kAccessAcl, true) : 0;
}

int OpenReplacement(const ReplacedAttrs& was, const ReplacedAttrs& now, int to) KL_NOTHROW {
  if ((now.st.st_uid != was.st.st_uid || now.st.st_gid != was.st.st_gid) &&
      PosixFchown(to, now.st.st_uid, now.st.st_gid) != 0) {
    return errno;
  }
  const int changed = ChangeXattrs(was, now, to);
  if (changed != 0) return changed;
  mode_t mode = now.st.st_mode & 0777;
  if (now.hasAcl) {
    int err;
    try {
      err = GiveAcl(now.acl, to, kAccessAcl, true, &mode, true, true);
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
    if (err != 0) {
      PosixFchmod(to, S_IRUSR | S_IWUSR);
      return err;
    }
  }
  if (PosixFchmod(to, mode) == 0) return 0;
  const int err = errno;
  PosixFchmod(to, S_IRUSR | S_IWUSR);
  return err;
}

int ChangeReplacement(const ReplacedAttrs& from, const ReplacedAttrs& now, int to) KL_NOTHROW {
  const bool chown = now.st.st_uid != from.st.st_uid || now.st.st_gid != from.st.st_gid;
  // What both let in; where the owner or the group changes, none of the
  // group class, whose entries the new group would take over meanwhile.
  mode_t both = from.st.st_mode & now.st.st_mode & 0777;
  if (chown) both &= ~static_cast<mode_t>(S_IRWXG);
  int err = 0;
  if (both != (from.st.st_mode & 0777) && PosixFchmod(to, both) != 0) err = errno;
  if (err == 0 && chown && PosixFchown(to, now.st.st_uid, now.st.st_gid) != 0) err = errno;
  if (err == 0) err = ChangeXattrs(from, now, to);
  if (err == 0 && now.hasAcl) {
    // Its entries under what both let in, then the mode of now, which
    // widens the owner, mask and other entries to it.
    mode_t mode = both;
    try {
      err = GiveAcl(now.acl, to, kAccessAcl, true, &mode, true, true, false);
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
  } else if (err == 0 && from.hasAcl) {
    err = TakeAclAway(to, kAccessAcl, true);
  }
  if (err == 0 && PosixFchmod(to, now.st.st_mode & 0777) != 0) err = errno;
  if (err != 0) PosixFchmod(to, S_IRUSR | S_IWUSR);
  return err;
}

bool SameReplacedAttrs(const ReplacedAttrs& a, const ReplacedAttrs& b) KL_NOTHROW {
  if (a.st.st_uid != b.st.st_uid || a.st.st_gid != b.st.st_gid ||
      (a.st.st_mode & 07777) != (b.st.st_mode & 07777) || a.hasAcl != b.hasAcl || a.acl != b.acl ||
      a.xattrs.size() != b.xattrs.size()) {
    return false;
  }
  for (const auto& attr : a.xattrs) {
    bool found = false;
    for (const auto& other : b.xattrs) found = found || other == attr;
    if (!found) return false;
  }
  return true;
}

int LookAtAttrs(int fd, CarriedAttrs* found) KL_NOTHROW {
  *found = CarriedAttrs();
  std::vector<char> names;
  const int err = Read(fd, nullptr, names);
  if (Absent(err)) return 0;
  if (err != 0) return err;
  EachName(names, [&](const char* name) {
    if (strcmp(name, kAccessAcl) == 0) {
      found->accessAcl = true;
    } else if (strcmp(name, kDefaultAcl) == 0) {
      found->defaultAcl = true;
    } else if (Carried(name)) {
      found->others = true;
    }
    return true;
  });
  return 0;
}

int ReadAllAttrs(int fd, std::string* all) KL_NOTHROW {
  all->clear();
  try {
    // Again where a name listed went before its value was read.
    for (int tries = 0; tries < kMaxReads; ++tries) {
      std::vector<char> names;
      int err = Read(fd, nullptr, names);
      if (Absent(err)) return 0;
      if (err != 0) return err;
      std::vector<std::string> sorted;
      EachName(names, [&](const char* name) {
        sorted.push_back(name);
        return true;
      });
      std::sort(sorted.begin(), sorted.end());
      std::vector<char> value;
      all->clear();
      for (const std::string& name : sorted) {
        err = Read(fd, name.c_str(), value);
        if (err != 0) break;
        const uint64_t size = value.size();
        all->append(name.c_str(), name.size() + 1);
        all->append(reinterpret_cast<const char*>(&size), sizeof size);
        all->append(value.data(), value.size());
      }
      if (err == 0) return 0;
      if (err != ENODATA) return err;
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return EAGAIN;
}

int HoldsAccessAcl(int fd, bool* holds) KL_NOTHROW {
  *holds = false;
  if (ReadOnce(fd, kAccessAcl, nullptr, 0) >= 0) {
    *holds = true;
    return 0;
  }
  return Absent(errno) ? 0 : errno;
}

mode_t PlainPermissions(int fd, const struct stat& st) KL_NOTHROW {
  const mode_t bits = st.st_mode & 07777;
  std::vector<char> blob;
  std::vector<AclEntry> entries;
  const int err = Read(fd, kAccessAcl, blob);
  if (err != 0 && Absent(err)) return bits;
  // An ACL that cannot be read or understood gives the group nothing.
  if (err != 0 || !ParseAcl(blob, entries)) return bits & ~static_cast<mode_t>(S_IRWXG);
  return (bits & ~static_cast<mode_t>(S_IRWXG)) | ((GroupClassOf(entries) << 3) & bits);
}

}  // namespace Kelu
