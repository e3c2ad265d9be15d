// Helpers of the tests of copies over existing files: files and directories
// of given owners and modes, copies made as another user, and all that tells
// who may open a file.
#ifndef KELU_TESTS_DIR_DIR_REPLACE_UTIL_H_
#define KELU_TESTS_DIR_DIR_REPLACE_UTIL_H_

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/acl.h"
#include "common/fresh.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace kelu_test {

constexpr uid_t kUser = 1000;
constexpr uid_t kNobody = 65534;
// A user that a directory's default ACL names, and a member of kUser's
// group (with a group of its own besides).
constexpr uid_t kNamed = 2004;
constexpr uid_t kMember = 2005;

// Makes path holding text, of owner and group, with mode.
inline bool MakeFile(const std::string& path, const std::string& text, uid_t owner, gid_t group,
                     mode_t mode) {
  return WriteText(path, text) && chown(path.c_str(), owner, group) == 0 &&
         chmod(path.c_str(), mode) == 0;
}

inline bool MakeDir(const std::string& path, uid_t owner, mode_t mode) {
  return mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), owner, owner) == 0 &&
         chmod(path.c_str(), mode) == 0;
}

// Runs op as uid (with that group and no other; root stays root), in a
// child; 0 when op threw nothing, else its message goes to stderr.
inline int RunAs(uid_t uid, const std::function<void()>& op) {
  return kelu_test::RunInForkedChild([&] {
    umask(022);
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
      return 2;
    }
    const Thrown e = CatchDirExp(op);
    if (e.code == -1) return 0;
    fprintf(stderr, "%s\n", e.message.c_str());
    return 1;
  });
}

// "uid:gid mode" of path, for a comparison.
inline std::string OwnerAndMode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "<missing>";
  char text[64];
  snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

inline std::string OwnerAndMode(uid_t uid, gid_t gid, mode_t mode) {
  char text[64];
  snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(uid), static_cast<unsigned>(gid),
           static_cast<unsigned>(mode));
  return text;
}

// Copies src to dst: the tree in one call (DuplicateDir), or else its file
// name alone (DuplicateFile).
inline void CopyTreeOrFile(bool tree, const std::string& src, const std::string& dst,
                           bool overwrite, bool flush, const std::string& name = "f") {
  if (tree) {
    Kelu::CDir::DuplicateDir(S(src), S(dst), overwrite, true, true, flush);
  } else {
    Kelu::CDir::DuplicateFile(S(src + "/" + name), S(dst + "/" + name), overwrite, flush);
  }
}

// Who may open path, as a child acting as the user a default ACL names and
// as a member of kUser's group: "named:rw member:r-" and the like.
inline std::string WhoOpens(const std::string& path) {
  const struct {
    const char* who;
    uid_t uid;
    gid_t extra;  // a further group, kUser's for the member
  } kProbes[] = {{"named", kNamed, kNamed}, {"member", kMember, kUser}};
  std::string text;
  for (const auto& p : kProbes) {
    // Bit 1: it reads, bit 2: it writes; 8 and more: the child failed.
    const int status = kelu_test::RunInForkedChild([&] {
      const gid_t groups[] = {p.uid, p.extra};
      if (setgroups(2, groups) != 0 || setgid(p.uid) != 0 || setuid(p.uid) != 0) return 8;
      int opens = 0;
      for (const int flags : {O_RDONLY, O_WRONLY}) {
        const int fd = open(path.c_str(), flags | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 && errno != EACCES) return 9;
        if (fd >= 0) opens |= flags == O_RDONLY ? 1 : 2;
        if (fd >= 0) close(fd);
      }
      return opens;
    });
    text += std::string(text.empty() ? "" : " ") + p.who + ":";
    if (status < 0 || status > 3) {
      text += "failed " + std::to_string(status);
      continue;
    }
    text += (status & 1) != 0 ? "r" : "-";
    text += (status & 2) != 0 ? "w" : "-";
  }
  return text;
}

// All that tells who may do what with path: owner, group, mode, ACL, the
// attribute user.tag, and who opens it.
inline std::string Access(const std::string& path) {
  return OwnerAndMode(path) + "\n" + kelu_test::AclOf(path) +
         "user.tag=" + kelu_test::XattrOf(path, "user.tag") + "\n" + WhoOpens(path);
}

}  // namespace kelu_test

#endif  // KELU_TESTS_DIR_DIR_REPLACE_UTIL_H_
