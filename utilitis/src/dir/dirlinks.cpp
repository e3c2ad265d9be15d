// Hard links, symbolic links and shortcut scripts.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "dir/dir.h"
#include "dir/internal/heldname.h"
#include "dir/internal/sysname.h"
#include "dir/internal/takeup.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "misc/sysutil.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

// Maps the errno values of a failed hard link to the text ThrowLinkFailure puts into the message;
// any other errno gets no phrase from this table.
const ErrPhrase kHardLinkPhrases[] = {
    {EPERM, "permission denied, or the old path is a directory"},
    {ENOENT, "invalid path name"},
    {EIO, "io error occurs while reading from or writing to the file system"},
    {EACCES, "permission denied"},
    {EEXIST, "the new path already exists"},
    {EXDEV, "the new path would reside on a different file system"},
    {ENOTDIR, "a component of the prefix of the path is not a directory"},
    {ENOSPC, "out of file system's capacity"},
    {EROFS, "the new path would reside on a read-only file system"},
    {EMLINK, "the max number of links to the old path would exceed"},
    {ELOOP, "a loop exists during symbolic resolution, or too many levels of target"},
    {ENAMETOOLONG, "new path is too long, or nested symbolic link"},
};

// The phrases for a failed plain symbolic link; the shell-script branch of MakeSymbolicLink
// reports its failures through the wrapped inner exception instead.
const ErrPhrase kSymLinkPhrases[] = {
    {ENOENT, "invalid shortcut path"},
    {EIO, "io error occurs while reading from or writing to the file system"},
    {EACCES, "permission denied"},
    {EEXIST, "shortcut file already exists"},
    {ENOTDIR, "a component of the prefix of the shortcut is not a directory"},
    {ENOSPC, "out of file system's capacity"},
    {EROFS, "the new symbolic link would reside on a read-only file system"},
    {ELOOP, "a loop exists in symbolic links, or too many levels of target"},
    {ENAMETOOLONG, "shortcut path is too long, or nested symbolic link"},
};

// The failure of link or symlink: both paths as the caller gave them, errno.
template <size_t N>
[[noreturn]] void ThrowLinkFailure(const char* where, const char* what, const stringEx& oldPath,
                                   const stringEx& newPath, int err, const ErrPhrase (&phrases)[N],
                                   int32_t code) {
  // The message carries both paths as the caller wrote them, not their unified forms, and err also
  // becomes the exception's error number; code is 24 for hard links and 23 for symbolic links.
  ThrowError<dirExp>(CErrMsg(where, what)
                         .Field("old path", oldPath)
                         .Field("new path", newPath)
                         .SysError(err, phrases, N, "error number", "error desc"),
                     err, code);
}

// The name of held relative to its directory, with the final "/" the caller
// gave it, which the system takes as it takes it in the whole path.
std::string AsNamed(const internal::CHeldName& held) {
  // For example, a held name "sub" given as "sub/" comes back as "sub/", so a path that must be a
  // directory keeps that requirement at the system call.
  return std::string(held.Name()) + (held.DirOnly() ? "/" : "");
}

// text as one word of a "/bin/sh" command line: in single quotes, each "'"
// written as "'\''".
stringEx ShellQuote(const stringEx& text) {
  // Example: it's becomes 'it'\''s': close the quote, write an escaped quote, reopen; no other
  // character needs escaping inside single quotes.
  stringEx quoted("'");
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted.append("'\\''");
    } else {
      quoted.append(1, text[i]);
    }
  }
  quoted.append(1, '\'');
  return quoted;
}

// Builds the shortcut script: a shebang line, each description line as a "#" comment, an optional
// cd, then the quoted target and arguments. An empty description still yields one "# " line.
stringEx ScriptText(const stringEx& target, const stringEx& arguments, const stringEx& description,
                    const stringEx& workFolder) {
  const stringEx lb = GetSysLineBreak();
  stringEx text("#!/bin/sh");
  text.append(lb);
  size_t start = 0;
  for (;;) {
    const size_t end = description.find(lb, start);
    text.append("# ");
    // On the last piece end is npos, so the rest of the description is taken whole.
    text.append(description, start, end == stringEx::npos ? stringEx::npos : end - start);
    text.append(lb);
    if (end == stringEx::npos) break;
    // Steps past the whole line break, which may be longer than one character.
    start = end + lb.size();
  }
  if (!workFolder.empty()) {
    text.append("cd ");
    text.append(ShellQuote(workFolder));
    // Stops the script rather than running the target from the wrong folder.
    text.append(" || exit 1");
    text.append(lb);
  }
  text.append(ShellQuote(target));
  if (!arguments.empty()) {
    text.append(1, ' ');
    // The whole arguments string is quoted as one word, so the target gets it as a single
    // argument, however many spaces it has.
    text.append(ShellQuote(arguments));
  }
  // Forwards the arguments the script itself was run with, after the fixed ones.
  text.append(" \"$@\"");
  text.append(lb);
  return text;
}

}  // namespace

void CDir::MakeHardLink(const stringEx& newPath, const stringEx& oldPath) KL_THROWS(dirExp) {
  if (newPath.empty()) {
    ThrowError<dirExp>(CErrMsg("CDir::MakeHardLink", "nothing to make").OneLine(), EINVAL, 24);
  }
  internal::RequireSysPath("CDir::MakeHardLink", 24, newPath);
  internal::RequireSysPath("CDir::MakeHardLink", 24, oldPath);
  // The unified paths are used only for the system call; errors still name oldPath and newPath as
  // given.
  const stringEx from = __UnifyPath(oldPath);
  const stringEx to = __UnifyPath(newPath);
  // Both names reached through the walk; the old one is not followed, as
  // link does not follow it.
  internal::TakingUp([&] {
    const internal::CHeldName held(from);
    const internal::CHeldName made(to);
    // When both names fail to be held, the old path's error is the one reported.
    int err = held.Error() != 0 ? held.Error() : made.Error();
    if (err == 0 &&
        PosixLinkAt(held.Fd(), AsNamed(held).c_str(), made.Fd(), AsNamed(made).c_str(), 0) != 0) {
      err = errno;
    }
    if (err != 0) {
      ThrowLinkFailure("CDir::MakeHardLink", "failed create hard link", oldPath, newPath, err,
                       kHardLinkPhrases, 24);
    }
  });
}

void CDir::MakeSymbolicLink(const stringEx& linkPath, const stringEx& target,
                            const stringEx& arguments, const stringEx& description,
                            const stringEx& workFolder) KL_THROWS(dirExp) {
  if (linkPath.empty()) {
    ThrowError<dirExp>(CErrMsg("CDir::MakeSymbolicLink", "nothing to make").OneLine(), EINVAL, 23);
  }
  // The arguments, description and work folder go into a script the shell
  // reads as C strings too.
  for (const stringEx* text : {&linkPath, &target, &arguments, &description, &workFolder}) {
    internal::RequireSysPath("CDir::MakeSymbolicLink", 23, *text);
  }
  const stringEx link = __UnifyPath(linkPath);
  // A relative target is resolved from the link's directory.
  stringEx linkDir(link);
  // Example: link "/a/b/l" gives linkDir "/a/b/"; a link with no slash gives an empty linkDir.
  const size_t slash = linkDir.rfind('/');
  linkDir.erase(slash == stringEx::npos ? 0 : slash + 1);
  const stringEx to = __UnifyPathBelow(linkDir, target);
  // The link or script is made in the directory that holds its name,
  // reached through the walk.
  const internal::CHeldName at(link);
  // A real symbolic link is made only when there is nothing for a script to carry; a description
  // alone does not force a script and is then not stored.
  if (arguments.empty() && workFolder.empty()) {
    int err = at.Error();
    // The unified target, not the caller's text, is what the link stores.
    if (err == 0 && PosixSymlinkAt(to.c_str(), at.Fd(), AsNamed(at).c_str()) != 0) err = errno;
    if (err != 0) {
      ThrowLinkFailure("CDir::MakeSymbolicLink", "failed create symbolic link", target, linkPath,
                       err, kSymLinkPhrases, 23);
    }
    return;
  }
  const stringEx text = ScriptText(to, arguments, description, __UnifyPath(workFolder));
  try {
    // A new file only (an existing name, a symbolic link included, fails),
    // executable as far as the umask allows.
    if (at.Error() != 0) ThrowOpenFileFailure(link.c_str(), at.Error());
    const int fd = PosixDirOpenAt(at.Fd(), AsNamed(at).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) ThrowOpenFileFailure(link.c_str(), errno);
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) PosixClose(fd);
      }
    } closer{fd};
    CSysFile script(fd, link);
    size_t done = 0;
    while (done < text.size()) {
      const uint64_t n = script.Write(text.c_str() + done, text.size() - done);
      // A write that makes no progress is reported as out of space, which also ends what would
      // otherwise be an endless loop.
      if (n == 0) {
        ThrowError<sysfileExp>(CErrMsg("CSysFile::Write", "failed write file")
                                   .Field("file path", link)
                                   .SysError(ENOSPC, nullptr, 0),
                               ENOSPC, SYSFILE_ERR_WRITE);
      }
      // Partial writes are continued from where they stopped until the whole text is written.
      done += static_cast<size_t>(n);
    }
    script.Close();
    // Disarmed before the explicit close, so the descriptor is not closed a second time on the
    // error path.
    closer.fd = -1;
    // An EINTR from close counts as success and is not retried.
    if (PosixClose(fd) != 0 && errno != EINTR) {
      const int err = errno;
      ThrowError<sysfileExp>(CErrMsg("CSysFile::Close", "failed close file")
                                 .Field("file path", link)
                                 .SysError(err, nullptr, 0),
                             err, SYSFILE_ERR_CLOSE);
    }
  } catch (const klExp& e) {
    // The inner exception is kept, and the errno current at the catch becomes the error number.
    ThrowError<dirExp>(CErrMsg("CDir::MakeSymbolicLink", "failed create shell script")
                           .Label("  old path     = ", target)
                           .Label("  new path     = ", linkPath)
                           .Label("  arguments    = ", arguments)
                           .Label("  work folder  = ", workFolder)
                           .Inner(e),
                       errno, 23);
  }
}

}  // namespace Kelu
