#include "file/cfile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <exception>

#include "TextConv/convfuncs.h"
#include "file/internal/links.h"
#include "file/internal/regular.h"
#include "file/internal/waits.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

const char kSystemLine[] = "  system error is : ";

// Ends message with the system line for err and throws it.
[[noreturn]] void ThrowCFile(CErrMsg& message, int32_t code, int err,
                             const char* systemLine = kSystemLine) {
  ThrowError<cfileExp>(message.Label(systemLine, CErrMsg::SystemText(err)), err, code);
}

[[noreturn]] void ThrowCFile(const char* where, const char* what, int32_t code, int err) {
  CErrMsg message(where, what);
  ThrowCFile(message, code, err);
}

[[noreturn]] void ThrowSeek(const char* where, long offset, int err) {
  CErrMsg message(where, "error occur when seeking");
  ThrowCFile(message.Label("  position = ", offset), CFILE_ERR_SEEK, err);
}

// The report of a failed open: the name as shown and the mode.
[[noreturn]] void ThrowOpen(const stringEx& shownName, const stringEx& mode, int err) {
  CErrMsg message("CCFile::Open", "failed open file");
  message.Label("  file name       : ", shownName).Label("  opening mode    : ", mode);
  ThrowCFile(message, CFILE_ERR_OPEN, err);
}

// A name holding a NUL is refused as a failed open is (the previous stream is
// let go): cut at the NUL it would name another file.
void RefuseNulName(const char* where, const stringEx& shownName, const stringEx& mode,
                   const stringEx& reason) KL_THROWS(cfileExp) {
  CErrMsg message(where, "failed open file");
  message.Label("  file name       : ", shownName)
      .Label("  opening mode    : ", mode)
      .Label("  reason          : ", reason);
  ThrowCFile(message, CFILE_ERR_OPEN, EINVAL);
}

// An operation called without a stream is refused with its own report.
void RequireStream(FILE* stream, const char* where, const char* what, int32_t code)
    KL_THROWS(cfileExp) {
  if (stream == nullptr) ThrowCFile(where, what, code, EBADF);
}

// The NUL-terminated text of s (a copy only when s has no terminator).
template <class S>
S Terminated(const S& s) {
  S text(s);
  if (!text.is_terminated()) text.make_owned();
  return text;
}

}  // namespace

CCFile::CCFile() KL_NOTHROW : _stream(nullptr), _owners(nullptr) {}

CCFile::CCFile(const CCFile& other) KL_NOTHROW : _stream(other._stream), _owners(other._owners) {
  if (_owners != nullptr) _owners->fetch_add(1);
}

CCFile& CCFile::operator=(const CCFile& other) KL_THROWS(cfileExp) {
  if (_stream == other._stream) return *this;
  if (other._owners != nullptr) other._owners->fetch_add(1);
  FILE* const stream = other._stream;
  std::atomic<int64_t>* const owners = other._owners;
  try {
    __Exchange(nullptr);
  } catch (...) {
    if (owners != nullptr) owners->fetch_sub(1);
    throw;
  }
  _stream = stream;
  _owners = owners;
  return *this;
}

CCFile::~CCFile() KL_THROWS(cfileExp) { __Exchange(nullptr); }

void CCFile::__Exchange(FILE* stream) KL_THROWS(cfileExp) {
  if (stream == _stream) return;
  std::atomic<int64_t>* const fresh = stream != nullptr ? new std::atomic<int64_t>(1) : nullptr;
  FILE* const old = _stream;
  std::atomic<int64_t>* const owners = _owners;
  _stream = nullptr;
  _owners = nullptr;
  if (owners != nullptr && owners->fetch_sub(1) == 1) {
    delete owners;
    try {
      __Close(old);
    } catch (...) {
      // The object is left empty; the stream just opened is not kept either.
      delete fresh;
      if (stream != nullptr) PosixFclose(stream);
      throw;
    }
  }
  _stream = stream;
  _owners = fresh;
}

void CCFile::__Close(FILE* stream) KL_THROWS(cfileExp) {
  if (stream == nullptr) return;
  if (PosixFclose(stream) == 0) return;
  if (std::uncaught_exception()) return;
  ThrowCFile("CCFile::__Close", "failed close file", CFILE_ERR_CLOSE, errno);
}

// -----------------------------------------------------------------------------
// Opening
// -----------------------------------------------------------------------------

namespace {

// The open(2) flags fopen gives a mode ('e' adds O_CLOEXEC); false for a
// mode fopen would refuse.
bool FopenFlags(const char* mode, int* flags) {
  int access;
  int extra = 0;
  switch (mode[0]) {
    case 'r': access = O_RDONLY; break;
    case 'w': access = O_WRONLY; extra |= O_CREAT | O_TRUNC; break;
    case 'a': access = O_WRONLY; extra |= O_CREAT | O_APPEND; break;
    default: return false;
  }
  for (const char* m = mode + 1; *m != '\0' && *m != ','; ++m) {
    if (*m == '+') access = O_RDWR;
    if (*m == 'x') extra |= O_EXCL;
    if (*m == 'e') extra |= O_CLOEXEC;
  }
  *flags = access | extra;
  return true;
}

// The open(2) flags of an fopen mode, refusing a final symbolic link; false
// for a mode fopen would refuse.
bool NoFollowFlags(const char* mode, int* flags) {
  if (!FopenFlags(mode, flags)) return false;
  *flags |= O_CLOEXEC | O_NOFOLLOW;
  return true;
}

// fopen(name, mode). Where a request can come, the file is opened as
// CSysFile opens one (file/internal/waits.h): the system's open made a
// cancellation point that leaves no descriptor behind, waiting as fopen's
// open would (a FIFO for its other side, a leased file for the lease's
// break) on the file it began with, whatever the name holds by then; a file
// the open makes new is made held off. The stream is made on the descriptor
// (held off) and placed as fopen places it, so that an unwinding out of the
// wait leaves no stream behind. A mode that only makes a new file ('x'),
// asks for no cancellation points ('c') or for a codeset (",ccs=", which
// only fopen sets up) is opened by fopen with cancellation held off, as is
// every mode where no request can come. Null with errno on failure.
FILE* OpenStream(const char* name, const char* mode) KL_CANCELS {
  int flags;
  if (!CancellationCanArrive() || !FopenFlags(mode, &flags) || (flags & O_EXCL) != 0 ||
      strchr(mode, 'c') != nullptr || strchr(mode, ',') != nullptr) {
    return PosixFopen(name, mode);
  }
  const auto open = [name](bool waiting, int with, mode_t permission) {
    return waiting ? PosixOpenWaiting(name, with, permission) : PosixOpen(name, with, permission);
  };
  int fd;
  while ((fd = file_internal::OpenWaitingUnlessNew(open, flags, 0666)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return nullptr;
  // fopen places a stream that only appends at the end of the file.
  if ((flags & O_APPEND) != 0 && (flags & O_ACCMODE) == O_WRONLY &&
      PosixLseek(fd, 0, SEEK_END) == -1 && errno != ESPIPE) {
    const int err = errno;
    PosixClose(fd);
    errno = err;
    return nullptr;
  }
  FILE* const stream = PosixFdopen(fd, mode);
  if (stream == nullptr) {
    const int err = errno;
    PosixClose(fd);
    errno = err;
  }
  return stream;
}

}  // namespace

void CCFile::Open(const char* name, const char* mode) KL_THROWS(cfileExp) {
  // A request held off by an earlier call (a close) acts before the open.
  TakeUpCancellation();
  FILE* const stream = OpenStream(name, mode);
  const int err = errno;
  __Exchange(stream);
  if (stream == nullptr) ThrowOpen(file_internal::NarrowToSys(stringEx(name)), stringEx(mode), err);
}

void CCFile::Open(const wchar_t* name, const wchar_t* mode) KL_THROWS(cfileExp) {
  TakeUpCancellation();  // as the narrow form
  const wstringEx wideName(name), wideMode(mode);
  stringEx narrowMode;
  narrowMode.reserve(wideMode.size() + 1);
  for (wchar_t c : wideMode) narrowMode.append(1, static_cast<char>(c));
  stringEx sysName;
  stringEx reason;
  if (!file_internal::WideToSys(wideName, sysName, reason)) {
    // Refused as a failed open is: the previous stream is let go.
    __Exchange(nullptr);
    CErrMsg message("CCFile::Open", "failed convert the file name to the system encoding");
    ThrowError<cfileExp>(message.Label("  file name       : ", file_internal::WideShown(wideName))
                             .Label("  opening mode    : ", narrowMode)
                             .Label("  reason          : ", reason),
                         EILSEQ, CFILE_ERR_OPEN);
  }
  FILE* const stream = OpenStream(sysName.c_str(), narrowMode.c_str());
  const int err = errno;
  __Exchange(stream);
  if (stream == nullptr) ThrowOpen(sysName, narrowMode, err);
}

void CCFile::OpenNoFollow(const stringEx& name, const stringEx& mode) KL_THROWS(cfileExp) {
  __OpenNoFollow(nullptr, name, mode);
}

void CCFile::__OpenRegular(const char* where, const stringEx& name, const stringEx& mode)
    KL_THROWS(cfileExp) {
  __OpenNoFollow(where, name, mode);
}

void CCFile::__OpenNoFollow(const char* regularFor, const stringEx& name, const stringEx& mode)
    KL_THROWS(cfileExp) {
  TakeUpCancellation();  // as Open
  const stringEx path = Terminated(name);
  const stringEx how = Terminated(mode);
  stringEx reason;
  if (!IsSysName(path, &reason)) {
    __Exchange(nullptr);
    RefuseNulName("CCFile::OpenNoFollow", SysNameShown(path), how, reason);
  }
  FILE* stream = nullptr;
  int err = EINVAL;
  int flags = 0;
  // Set when a file that is no regular one is found where one must be.
  bool refused = false;
  mode_t found = 0;
  if (NoFollowFlags(how.c_str(), &flags)) {
    if (regularFor != nullptr) {
      refused = file_internal::NamesSpecialFile(path.c_str(), true, &found);
      flags |= O_NONBLOCK;
    }
    int fd = -1;
    if (!refused) {
      do {
        fd = PosixOpen(path.c_str(), flags, 0666);
      } while (fd == -1 && errno == EINTR);
      err = errno;
    }
    if (regularFor != nullptr && fd == -1 && err == ENXIO) {
      // A FIFO put at the name since it was looked at, which no one reads.
      refused = file_internal::NamesSpecialFile(path.c_str(), true, &found);
    }
    if (regularFor != nullptr && fd != -1) {
      err = file_internal::KeepRegular(fd, false, &found);
      if (err != 0) {
        PosixClose(fd);
        fd = -1;
        refused = err == -1;
      }
    }
    if (fd != -1) {
      stream = PosixFdopen(fd, how.c_str());
      err = errno;
      if (stream == nullptr) PosixClose(fd);
    }
  }
  __Exchange(stream);
  if (refused) {
    throw cfileExp(
        NotRegularFileText(regularFor, file_internal::NarrowToSys(path), found),
        CFILE_ERR_OPEN);
  }
  if (stream == nullptr) ThrowOpen(file_internal::NarrowToSys(path), how, err);
}

void CCFile::Open(const stringEx& name, const stringEx& mode) KL_THROWS(cfileExp) {
  stringEx reason;
  if (!IsSysName(name, &reason)) {
    __Exchange(nullptr);
    RefuseNulName("CCFile::Open", SysNameShown(name), Terminated(mode), reason);
  }
  Open(Terminated(name).c_str(), Terminated(mode).c_str());
}

void CCFile::Open(const wstringEx& name, const wstringEx& mode) KL_THROWS(cfileExp) {
  const size_t nul = name.find(L'\0');
  if (nul != wstringEx::npos) {
    __Exchange(nullptr);
    stringEx narrowMode;
    for (wchar_t c : mode) narrowMode.append(1, static_cast<char>(c));
    RefuseNulName("CCFile::Open", file_internal::WideNulShown(name), narrowMode,
                  stringEx("the name holds a NUL character at ").append(CErrMsg::Number(nul)));
  }
  Open(Terminated(name).c_str(), Terminated(mode).c_str());
}

// -----------------------------------------------------------------------------
// Transfer
// -----------------------------------------------------------------------------

size_t CCFile::Read(void* buffer, size_t size) KL_THROWS(cfileExp) {
  RequireStream(_stream, "CCFile::Read", "failed reading file", CFILE_ERR_READ);
  const size_t count = fread(buffer, 1, size, _stream);
  if (ferror(_stream)) ThrowCFile("CCFile::Read", "failed reading file", CFILE_ERR_READ, errno);
  return count;
}

size_t CCFile::Write(const void* buffer, size_t size) KL_THROWS(cfileExp) {
  RequireStream(_stream, "CCFile::Write", "error occur when writing", CFILE_ERR_WRITE);
  if (fwrite(buffer, 1, size, _stream) < size) {
    ThrowCFile("CCFile::Write", "error occur when writing", CFILE_ERR_WRITE, errno);
  }
  return size;
}

namespace {

char GetByte(FILE* stream, const char* where) KL_THROWS(cfileExp) {
  RequireStream(stream, where, "failed getting char", CFILE_ERR_READ);
  const int c = fgetc(stream);
  if (ferror(stream)) ThrowCFile(where, "failed getting char", CFILE_ERR_READ, errno);
  return static_cast<char>(c);
}

void PutByte(FILE* stream, char c, const char* where) KL_THROWS(cfileExp) {
  RequireStream(stream, where, "failed putting char", CFILE_ERR_WRITE);
  if (fputc(static_cast<unsigned char>(c), stream) == EOF) {
    ThrowCFile(where, "failed putting char", CFILE_ERR_WRITE, errno);
  }
}

void UnGetByte(FILE* stream, char c, const char* where) KL_THROWS(cfileExp) {
  RequireStream(stream, where, "failed unget char", CFILE_ERR_UNGET);
  if (ungetc(static_cast<unsigned char>(c), stream) == EOF) {
    ThrowCFile(where, "failed unget char", CFILE_ERR_UNGET, errno);
  }
}

}  // namespace

char CCFile::GetChar() KL_THROWS(cfileExp) { return GetByte(_stream, "CCFile::GetChar"); }

char CCFile::GetTChar() KL_THROWS(cfileExp) { return GetByte(_stream, "CCFile::GetTChar"); }

wint_t CCFile::GetWChar() KL_THROWS(cfileExp) {
  RequireStream(_stream, "CCFile::GetWChar", "failed getting char", CFILE_ERR_READ);
  const wint_t c = fgetwc(_stream);
  if (ferror(_stream)) {
    ThrowCFile("CCFile::GetWChar", "failed getting char", CFILE_ERR_READ, errno);
  }
  return c;
}

void CCFile::PutChar(char c) KL_THROWS(cfileExp) { PutByte(_stream, c, "CCFile::PutChar"); }

void CCFile::PutTChar(char c) KL_THROWS(cfileExp) { PutByte(_stream, c, "CCFile::PutTChar"); }

void CCFile::PutWChar(wchar_t c) KL_THROWS(cfileExp) {
  RequireStream(_stream, "CCFile::PutWChar", "failed putting char", CFILE_ERR_WRITE);
  if (fputwc(c, _stream) == WEOF) {
    ThrowCFile("CCFile::PutWChar", "failed putting char", CFILE_ERR_WRITE, errno);
  }
}

void CCFile::UnGetChar(char c) KL_THROWS(cfileExp) { UnGetByte(_stream, c, "CCFile::UnGetChar"); }

void CCFile::UnGetTChar(char c) KL_THROWS(cfileExp) { UnGetByte(_stream, c, "CCFile::UnGetTChar"); }

void CCFile::UnGetWChar(wchar_t c) KL_THROWS(cfileExp) {
  RequireStream(_stream, "CCFile::UnGetWChar", "failed unget char", CFILE_ERR_UNGET);
  if (ungetwc(static_cast<wint_t>(c), _stream) != static_cast<wint_t>(c)) {
    ThrowCFile("CCFile::UnGetWChar", "failed unget char", CFILE_ERR_UNGET, errno);
  }
}

// -----------------------------------------------------------------------------
// Position, buffering and indicators
// -----------------------------------------------------------------------------

void CCFile::SeekBegin(long offset) KL_THROWS(cfileExp) {
  if (_stream == nullptr) ThrowSeek("CCFile::SeekBegin", offset, EBADF);
  if (fseek(_stream, offset, SEEK_SET) != 0) ThrowSeek("CCFile::SeekBegin", offset, errno);
}

void CCFile::SeekCurrent(long offset) KL_THROWS(cfileExp) {
  if (_stream == nullptr) ThrowSeek("CCFile::SeekCurrent", offset, EBADF);
  if (fseek(_stream, offset, SEEK_CUR) != 0) ThrowSeek("CCFile::SeekCurrent", offset, errno);
}

void CCFile::SeekEnd(long offset) KL_THROWS(cfileExp) {
  if (_stream == nullptr) ThrowSeek("CCFile::SeekEnd", offset, EBADF);
  if (fseek(_stream, offset, SEEK_END) != 0) ThrowSeek("CCFile::SeekEnd", offset, errno);
}

long CCFile::GetCurrentPos() KL_THROWS(cfileExp) {
  RequireStream(_stream, "CCFile::GetCurrentPos", "failed get current position", CFILE_ERR_GETPOS);
  const long position = ftell(_stream);
  if (position == -1) {
    ThrowCFile("CCFile::GetCurrentPos", "failed get current position", CFILE_ERR_GETPOS, errno);
  }
  return position;
}

void CCFile::LargeSeekBegin(int64_t position) KL_THROWS(cfileExp) {
  if (_stream != nullptr && fseeko(_stream, static_cast<off_t>(position), SEEK_SET) == 0) return;
  const int err = _stream == nullptr ? EBADF : errno;
  CErrMsg message("CCFile::LargeSeekBegin", "failed set file position");
  ThrowCFile(message.Label("  pos from begin of file = ", position), CFILE_ERR_SEEK, err,
             "  system error is        : ");
}

int64_t CCFile::LargeGetCurrentPos() KL_THROWS(cfileExp) {
  RequireStream(_stream, "CCFile::LargeGetCurrentPos", "failed get current position",
                CFILE_ERR_GETPOS);
  const off_t position = ftello(_stream);
  if (position == -1) {
    ThrowCFile("CCFile::LargeGetCurrentPos", "failed get current position", CFILE_ERR_GETPOS,
               errno);
  }
  return position;
}

long CCFile::GetSize() KL_THROWS(cfileExp) {
  const long position = GetCurrentPos();
  SeekEnd(0);
  const long size = GetCurrentPos();
  SeekBegin(position);
  return size;
}

void CCFile::Flush() KL_THROWS(cfileExp) {
  RequireStream(_stream, "CCFile::Flush", "failed flush buffer", CFILE_ERR_FLUSH);
  if (fflush(_stream) == EOF) {
    ThrowCFile("CCFile::Flush", "failed flush buffer", CFILE_ERR_FLUSH, errno);
  }
}

void CCFile::SetBufOption(int mode, size_t size, char* buffer) KL_THROWS(cfileExp) {
  if (_stream != nullptr && setvbuf(_stream, buffer, mode, size) == 0) return;
  const int err = _stream == nullptr ? EBADF : errno;
  CErrMsg message("CCFile::SetBufOption", "failed set buffer");
  message.Label("  mode            = ", mode)
      .Label("  buf size        = ", static_cast<uint32_t>(size));
  ThrowCFile(message, CFILE_ERR_BUFFER, err);
}

void CCFile::ClearErr() KL_NOTHROW {
  if (_stream != nullptr) clearerr(_stream);
}

bool CCFile::IsEof() KL_NOTHROW { return _stream != nullptr && feof(_stream) != 0; }

}  // namespace Kelu
