// The walk below a pattern's directory, by descriptors.
#include "walk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <utility>

#include "interrupt.h"
#include "platform/procfs.h"
#include "posix_tool.h"
#include "string/unicode.h"

namespace Kelu {
namespace {

// "." or "..".
bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

enum class EntryKind {
  kNone,       // named nothing by the time it was looked at
  kFile,       // anything but a directory, a link that leads nowhere included
  kDir,        // a directory
  kLinkedDir,  // a symbolic link to a directory: neither listed nor entered
};

// The kind of the entry name of the directory open at dirFd, whose type the
// listing gave as type (DT_UNKNOWN when it gave none, or for a name looked up
// without a listing). A link counts as what it names, and as a file where
// that cannot be looked at (it leads nowhere, or in a loop); the status calls
// only read. When the name itself cannot be looked at, kNone with *err set to
// the errno (ENOENT: it names nothing); *err is 0 otherwise.
EntryKind KindOf(int dirFd, const char* name, unsigned char type, int* err) {
  struct stat st;
  *err = 0;
  if (type == DT_UNKNOWN) {
    if (PosixFStatAtName(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *err = errno;
      return EntryKind::kNone;
    }
    if (S_ISDIR(st.st_mode)) return EntryKind::kDir;
    if (!S_ISLNK(st.st_mode)) return EntryKind::kFile;
    type = DT_LNK;
  }
  if (type == DT_DIR) return EntryKind::kDir;
  if (type != DT_LNK) return EntryKind::kFile;
  if (PosixFStatAtName(dirFd, name, &st, 0) != 0) return EntryKind::kFile;
  return S_ISDIR(st.st_mode) ? EntryKind::kLinkedDir : EntryKind::kFile;
}

// The full path of the file open at fd as the system names it, empty when it
// cannot be read.
stringEx PathOfFd(int fd) {
  char link[PATH_MAX];
  if (!ProcSelfFdName(fd, link, sizeof link)) return stringEx();
  char buf[PATH_MAX];
  const ssize_t n = PosixReadLinkPath(link, buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf) || buf[0] != '/') return stringEx();
  return stringEx(buf, static_cast<size_t>(n));
}

// One directory on the way down: its descriptor, its path below the top
// ("" or ending in "/"), its identity and the subdirectories still to walk.
struct Frame {
  CFd fd;
  stringEx path;
  dev_t dev;
  ino_t ino;
  std::vector<stringEx> subDirs;
  size_t next;
};

class CWalk {
 public:
  CWalk(const stringEx& pattern, bool recursive, const std::vector<SkipFile>& skip,
        FileListing& out)
      : pattern_(pattern),
        literal_(pattern.find_first_of("*?") == stringEx::npos),
        recursive_(recursive),
        skip_(skip),
        out_(out) {}

  void Run(int dirFd) {
    for (const SkipFile& file : skip_) {
      if (!file.foldedPath.empty() && topPath_.empty()) topPath_ = PathOfFd(dirFd);
      if (!file.ownName.empty()) spelling_.watching = true;
    }
    if (!topPath_.empty() && topPath_[topPath_.size() - 1] != '/') topPath_.push_back('/');
    const int top = PosixDupFd(dirFd);
    if (top < 0) {
      out_.unwalked.push_back(UnwalkedDir{stringEx(), errno});
      return;
    }
    Enter(CFd(top), stringEx());
    while (!stack_.empty() && InterruptSignal() == 0) {
      Frame& frame = stack_.back();
      if (frame.next == frame.subDirs.size()) {
        stack_.pop_back();
        continue;
      }
      const stringEx& name = frame.subDirs[frame.next++];
      stringEx sub;
      sub.reserve_length(frame.path.size() + name.size() + 1);
      sub.append(frame.path).append(name).push_back('/');
      CFd fd(PosixOpenAt(frame.fd.Get(), name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
      if (!fd.Valid()) {
        out_.unwalked.push_back(UnwalkedDir{sub, errno});
        continue;
      }
      // Another file system, or a directory bind-mounted from elsewhere,
      // holds files from outside the tree.
      const MountAnswer mounted = IsMountedOn(fd.Get(), frame.fd.Get());
      if (mounted.place == MountPlace::kOtherMount) {
        out_.unwalked.push_back(UnwalkedDir{sub, EXDEV});
        continue;
      }
      if (mounted.place == MountPlace::kUnknown) {
        out_.unwalked.push_back(UnwalkedDir{sub, mounted.err, true});
        continue;
      }
      Enter(std::move(fd), sub);  // frame may move from here on
    }
  }

 private:
  // Lists the directory open at fd, whose path is path, and keeps it on the
  // stack while it has subdirectories to walk.
  void Enter(CFd fd, const stringEx& path) {
    struct stat st;
    if (PosixFStatFd(fd.Get(), &st) != 0) {
      out_.unwalked.push_back(UnwalkedDir{path, errno});
      return;
    }
    // A directory already on the way down (a bind mount of an ancestor) is
    // not walked again.
    for (const Frame& f : stack_) {
      if (f.dev == st.st_dev && f.ino == st.st_ino) return;
    }
    std::vector<stringEx> subDirs;
    const int err = ReadEntries(fd.Get(), path, subDirs);
    if (err != 0) {
      out_.unwalked.push_back(UnwalkedDir{path, err});
      return;
    }
    if (subDirs.empty()) return;
    stack_.push_back(Frame{std::move(fd), path, st.st_dev, st.st_ino, std::move(subDirs), 0});
  }

  // Appends the matching files of the directory open at fd and collects its
  // subdirectories (with recursive). Returns 0, or the errno of the failure
  // that stopped the reading.
  int ReadEntries(int fd, const stringEx& path, std::vector<stringEx>& subDirs) {
    // A name is looked up as the system does, so that a file system that
    // folds case finds it under the spelling given.
    spelling_.Start(skip_.size());
    // A name that could not be looked at (no search permission) may be
    // there: the directory counts as not walked.
    int lookErr;
    if (literal_) {
      const EntryKind kind = KindOf(fd, pattern_.c_str(), DT_UNKNOWN, &lookErr);
      if (kind == EntryKind::kFile) AddFile(fd, path, pattern_.c_str(), pattern_.size());
      if (lookErr != 0 && lookErr != ENOENT) return lookErr;
      // The listing is read all the same when only it can tell a file taken
      // by its spelling from the run's own.
      if (!recursive_ && spelling_.pending.empty()) return 0;
    }
    // The stream takes a descriptor of its own, so fd stays open for the
    // subdirectories.
    const int streamFd = PosixDupFd(fd);
    if (streamFd < 0) return errno;
    DIR* dir = PosixFdOpenDir(streamFd);
    if (dir == nullptr) {
      const int err = errno;
      PosixCloseFd(streamFd);
      return err;
    }
    int err = 0;
    try {
      while (const struct dirent* e = PosixReadDirEntry(dir)) {
        if (InterruptSignal() != 0) break;
        const char* name = e->d_name;
        if (IsDotName(name)) continue;
        if (spelling_.watching) NoteSpelling(name);
        const EntryKind kind = KindOf(fd, name, e->d_type, &lookErr);
        if (lookErr != 0 && lookErr != ENOENT) {
          err = lookErr;
          break;
        }
        const size_t len = strlen(name);
        if (kind == EntryKind::kFile) {
          if (!literal_ && stringEx(stringEx::ATTACH, name, len)
                               .wildcard_match_utf8(pattern_, 0, '?', '*', false)) {
            AddFile(fd, path, name, len);
          }
        } else if (kind == EntryKind::kDir && recursive_) {
          subDirs.push_back(stringEx(name, len));
        }
      }
      if (err == 0) err = errno;
      if (err == 0) SettleSpellings();
    } catch (...) {
      PosixCloseDirStream(dir);
      throw;
    }
    PosixCloseDirStream(dir);
    return err;
  }

  // Notes the entry name of the directory being read where it is the own
  // name of a file to leave out, or the name pattern looked up.
  void NoteSpelling(const char* name) {
    for (size_t which = 0; which < skip_.size(); ++which) {
      const stringEx& own = skip_[which].ownName;
      if (!own.empty() && strcmp(name, own.c_str()) == 0) spelling_.ownListed[which] = true;
    }
    if (literal_ && strcmp(name, pattern_.c_str()) == 0) spelling_.patternListed = true;
  }

  // Once the whole directory was listed: a name taken for a file to leave
  // out by its spelling alone is another file where the listing holds it and
  // that file's own name as two entries; it is then listed as any match.
  void SettleSpellings() {
    std::vector<SkippedFile>& skipped = out_.skipped;
    for (size_t k = spelling_.pending.size(); k-- > 0;) {
      const size_t at = spelling_.pending[k];
      const SkippedFile& candidate = skipped[at];
      const stringEx& own = skip_[candidate.which].ownName;
      const size_t slash = candidate.path.rfind('/');
      const stringEx name =
          slash == stringEx::npos ? candidate.path : candidate.path.substr(slash + 1);
      const bool listed = literal_ ? spelling_.patternListed : true;
      if (!listed || !spelling_.ownListed[candidate.which] || name == own) continue;
      out_.files.push_back(candidate.path);
      skipped.erase(skipped.begin() + static_cast<std::ptrdiff_t>(at));
    }
    spelling_.pending.clear();
  }

  // Lists the file name (of len bytes) of the directory open at fd, whose
  // path is path, or the skipped name it is.
  void AddFile(int fd, const stringEx& path, const char* name, size_t len) {
    stringEx file;
    file.reserve_length(path.size() + len);
    file.append(path).append(name, len);
    bool byName = false;
    const size_t which = SkipIndex(fd, name, file, &byName);
    if (which < skip_.size()) {
      if (byName) spelling_.pending.push_back(out_.skipped.size());
      out_.skipped.push_back(SkippedFile{std::move(file), which, byName});
    } else {
      out_.files.push_back(std::move(file));
    }
  }

  // The index in skip_ of the file that name in the directory open at fd
  // names (its path below the top being file), else skip_.size(). Its device
  // and inode tell; where the file system gives each spelling its own inode,
  // the folded path (the folded name where the top's path is unknown), and
  // byName is then set.
  size_t SkipIndex(int fd, const char* name, const stringEx& file, bool* byName) const {
    struct stat st;
    if (skip_.empty() || PosixFStatAtName(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return skip_.size();
    }
    for (size_t which = 0; which < skip_.size(); ++which) {
      if (st.st_dev == skip_[which].id.dev && st.st_ino == skip_[which].id.ino) return which;
    }
    for (size_t which = 0; which < skip_.size(); ++which) {
      const SkipFile& skip = skip_[which];
      if (skip.foldedPath.empty() || st.st_dev != skip.id.dev) continue;
      const bool same = topPath_.empty() ? FoldName(name) == skip.foldedName
                                         : FoldName(topPath_ + file) == skip.foldedPath;
      if (same) {
        *byName = true;
        return which;
      }
    }
    return skip_.size();
  }

  // What the listing of the directory being read shows of the spellings of
  // the files to leave out.
  struct Spellings {
    // Starts a directory: watching only where a file to leave out is known
    // by its own name.
    void Start(size_t files) {
      pending.clear();
      patternListed = false;
      if (watching) ownListed.assign(files, false);
    }
    bool watching = false;
    std::vector<bool> ownListed;  // per file to leave out: its own name is an entry
    bool patternListed = false;   // the name pattern without wildcard is an entry
    std::vector<size_t> pending;  // indexes in out_.skipped of names taken by spelling
  };

  const stringEx& pattern_;
  const bool literal_;
  const bool recursive_;
  const std::vector<SkipFile>& skip_;
  FileListing& out_;
  std::vector<Frame> stack_;
  Spellings spelling_;
  // The top's full path as the system names it, ending in "/"; read only
  // when a file to leave out is known by its folded path, and empty when it
  // cannot be read.
  stringEx topPath_;
};

// The valid UTF-8 sequence s of length bytes as a character.
wchar_t DecodeUtf8(const unsigned char* s, size_t length) {
  if (length == 1) return s[0];
  uint32_t ch = s[0] & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) ch = (ch << 6) | (s[i] & 0x3Fu);
  return static_cast<wchar_t>(ch);
}

void AppendUtf8(stringEx& out, wchar_t character) {
  const uint32_t ch = static_cast<uint32_t>(character);
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

// text with each character of a valid UTF-8 sequence replaced by map of it.
template <class Map>
stringEx MapCharacters(const stringEx& text, Map map) {
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  stringEx out;
  out.reserve_length(n + 8);
  for (size_t i = 0; i < n;) {
    const size_t length = Utf8SequenceLength(bytes + i, n - i);
    if (length == 0) {
      out.push_back(static_cast<char>(bytes[i++]));
      continue;
    }
    AppendUtf8(out, map(DecodeUtf8(bytes + i, length)));
    i += length;
  }
  return out;
}

// name with every letter in the other case (upper where it has an upper
// case, else lower): name itself when it holds no letter with two cases.
stringEx OtherCase(const stringEx& name) {
  return MapCharacters(name, [](wchar_t ch) {
    const wchar_t upper = UnicodeToUpper(ch);
    return upper != ch ? upper : UnicodeToLower(ch);
  });
}

// Whether the file id, named name in the directory dir (a full path ending in
// "/"), may have another inode under another spelling: another spelling of
// its name names another inode, or cannot be looked at, or there is no other
// spelling to ask.
bool SpellingsApart(const stringEx& dir, const stringEx& name, const FileId& id) {
  const stringEx other = OtherCase(name);
  if (other == name) return true;
  struct stat seen;
  if (PosixFStatAtName(AT_FDCWD, (dir + other).c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno != ENOENT;
  }
  return seen.st_dev != id.dev || seen.st_ino != id.ino;
}

// The file system magic number of FUSE.
constexpr long kFuseMagic = 0x65735546;

}  // namespace

stringEx FoldName(const stringEx& text) { return MapCharacters(text, UnicodeFoldCase); }

SkipFile IdentifyFile(int fd, const FileId& id, const stringEx& path) {
  SkipFile file;
  file.id = id;
  struct statfs fs;
  if (PosixFStatFs(fd, &fs) == 0 && static_cast<long>(fs.f_type) != kFuseMagic) return file;
  // The name the system holds for the descriptor, when it still names the
  // file ("/x (deleted)" does not).
  stringEx named = PathOfFd(fd);
  struct stat st;
  if (named.empty() || PosixFStatAtName(AT_FDCWD, named.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != id.dev || st.st_ino != id.ino) {
    named = path;
  }
  const size_t slash = named.rfind('/');
  if (slash == stringEx::npos || slash + 1 == named.size()) return file;
  const stringEx name = named.substr(slash + 1);
  if (!SpellingsApart(named.substr(0, slash + 1), name, id)) return file;
  file.foldedPath = FoldName(named);
  file.foldedName = FoldName(name);
  file.ownName = name;
  return file;
}

void ListFiles(int dirFd, const stringEx& pattern, bool recursive,
               const std::vector<SkipFile>& skip, FileListing& out) {
  CWalk(pattern, recursive, skip, out).Run(dirFd);
}

int OpenDirBeneath(int baseFd, const stringEx& path, int flags) KL_NOTHROW {
  const int kFixed = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  struct open_how how;
  memset(&how, 0, sizeof(how));
  how.flags = static_cast<uint64_t>(flags | kFixed);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const int fd = PosixOpenAt2(baseFd, path.c_str(), &how);
  if (fd >= 0) return fd;
  // A kernel without openat2 (or without these flags), a container profile
  // that refuses the calls it does not know (EPERM), a path longer than one
  // call takes, or a resolution that raced a rename: one component at a
  // time, as safe and answering the same for a path that cannot be reached.
  const int err = errno;
  if (err != ENOSYS && err != EPERM && err != EINVAL && err != E2BIG && err != ENAMETOOLONG &&
      err != EAGAIN) {
    return -1;
  }
  CFd current;
  int at = baseFd;
  size_t pos = 0;
  for (;;) {
    const size_t slash = path.find('/', pos);
    const bool last = slash == stringEx::npos;
    const stringEx name = path.substr(pos, last ? stringEx::npos : slash - pos);
    if (name.empty() || IsDotName(name.c_str())) {
      errno = EINVAL;  // no such path comes from a listing
      return -1;
    }
    const int next = PosixOpenAt(at, name.c_str(), (last ? flags : O_PATH) | kFixed, 0);
    if (next < 0) {
      const int failed = errno;
      current.Reset(-1);
      errno = failed;
      return -1;
    }
    current.Reset(next);
    at = next;
    if (last) return current.Release();
    pos = slash + 1;
  }
}

MountAnswer IsMountedOn(int fd, int dirFd) KL_NOTHROW { return FileMountPlace(fd, dirFd); }

namespace {

// A C0 control or DEL.
bool IsC0Control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A byte of the C1 range, a control when it stands alone.
bool IsC1Byte(unsigned char c) { return c >= 0x80 && c <= 0x9F; }

// A byte shown as an escape wherever it stands: a C0 control, DEL, or the
// backslash that begins every escape.
bool IsEscapedAscii(unsigned char c) { return IsC0Control(c) || c == '\\'; }

// Whether the valid UTF-8 sequence s of length bytes is a control: U+0080 to
// U+009F, a bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069) or the line or paragraph separator (U+2028, U+2029).
bool IsControlSequence(const unsigned char* s, size_t length) {
  if (length == 2) return (s[0] == 0xC2 && IsC1Byte(s[1])) || (s[0] == 0xD8 && s[1] == 0x9C);
  if (length != 3 || s[0] != 0xE2) return false;
  if (s[1] == 0x80) return s[2] == 0x8E || s[2] == 0x8F || (s[2] >= 0xA8 && s[2] <= 0xAE);
  return s[1] == 0x81 && s[2] >= 0xA6 && s[2] <= 0xA9;
}

void AppendEscape(stringEx& out, unsigned char c) {
  if (c == '\n') {
    out.append("\\n");
  } else if (c == '\t') {
    out.append("\\t");
  } else if (c == '\\') {
    out.append("\\\\");
  } else {
    const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                          static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
    out.append(octal, sizeof(octal));
  }
}

}  // namespace

stringEx EscapeControls(const stringEx& text) {
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && bytes[i] < 0x80 && !IsEscapedAscii(bytes[i])) ++i;
  if (i == n) return text;
  stringEx out;
  out.reserve_length(n + 16);
  out.append(text, 0, i);
  while (i < n) {
    const unsigned char c = bytes[i];
    const size_t length = Utf8SequenceLength(bytes + i, n - i);
    if (length == 0) {
      // A byte of no valid sequence.
      if (IsC1Byte(c)) {
        AppendEscape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    if (length == 1 ? IsEscapedAscii(c) : IsControlSequence(bytes + i, length)) {
      for (size_t k = 0; k < length; ++k) AppendEscape(out, bytes[i + k]);
    } else {
      out.append(text.data() + i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace Kelu
