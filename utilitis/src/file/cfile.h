// CCFile: a file over a stream of the C library's standard I/O. Copies share
// one stream (one position, buffer and pair of error and end indicators)
// through an atomic owner count; the last owner closes it. Every failure the
// C library reports becomes a cfileExp whose last line is the C library's
// text for errno.
//
// Thread-safety: copies may be used and destroyed on different threads (the C
// library locks each stream call); one object must not be opened or destroyed
// by two threads at once.
// Cancellation: the stream's reads, writes and flushes are the C library's
// own cancellation points. An open of a FIFO for reading or writing alone
// waits for the FIFO's other side as the C library's open does, a
// cancellation point where the thread unwinds with no stream made (one that
// comes just as the other side arrived may leave the FIFO's descriptor open,
// as the C library's open would); other opens are made with cancellation
// held off, and one that waits for a FIFO's other side with a mode holding
// 'c' or ",ccs=" waits held off.
//
//   CCFile file;
//   file.Open("/etc/mtab", "rb");
//   char block[1024];
//   while (size_t n = file.Read(block, sizeof(block))) text.append(block, n);
#ifndef KELU_FILE_CFILE_H_
#define KELU_FILE_CFILE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include <atomic>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// Codes of cfileExp.
enum CFileError : int32_t {
  CFILE_ERR_OPEN = 4,
  CFILE_ERR_CLOSE = 6,
  CFILE_ERR_READ = 7,
  CFILE_ERR_WRITE = 9,
  CFILE_ERR_UNGET = 12,
  CFILE_ERR_SEEK = 13,
  CFILE_ERR_GETPOS = 14,
  CFILE_ERR_FLUSH = 15,
  CFILE_ERR_BUFFER = 16,
};

// Every operation but opening, copying, destruction, ClearErr and IsEof needs
// an open stream; on an object without one it throws cfileExp with its own
// code and the text for EBADF.
class CCFile {
 public:
  // An object without a stream.
  CCFile() KL_NOTHROW;
  // Shares other's stream.
  CCFile(const CCFile& other) KL_NOTHROW;
  // Gives up this object's share (the last owner closes) and shares other's.
  // Throws cfileExp 6 when that close fails.
  CCFile& operator=(const CCFile& other) KL_THROWS(cfileExp);
  // Gives up this object's share; the last owner closes the stream. A close
  // failure throws cfileExp 6 unless another exception propagates.
  ~CCFile() KL_THROWS(cfileExp);

  // Opens name with an fopen mode ("rb", "w", "a+"...), then lets go of the
  // stream held before, also when the open failed. Throws cfileExp 4 (the
  // object is left without a stream) or 6 (closing the previous stream failed).
  void Open(const char* name, const char* mode) KL_THROWS(cfileExp);
  // The name converted to the system encoding, the mode narrowed to its low
  // bytes. A name without an exact system form (ConvWStrToSysStrExact) is
  // refused with cfileExp 4 and the reason, as a failed open (the previous
  // stream is let go): no other file is opened.
  void Open(const wchar_t* name, const wchar_t* mode) KL_THROWS(cfileExp);
  // A name holding a NUL (which would end it early and name another file) is
  // refused the same way, with errno EINVAL.
  void Open(const stringEx& name, const stringEx& mode) KL_THROWS(cfileExp);
  void Open(const wstringEx& name, const wstringEx& mode) KL_THROWS(cfileExp);
  // As Open, but a name whose last component is a symbolic link is not
  // followed: the open fails (cfileExp 4, ELOOP). The mode's first letter,
  // "+" and "x" decide the opening as fopen's would; the stream is
  // close-on-exec. A name holding a NUL is refused as Open refuses it.
  void OpenNoFollow(const stringEx& name, const stringEx& mode) KL_THROWS(cfileExp);
  // As OpenNoFollow, for a name that must hold a regular file (a caller's log
  // file): a FIFO, socket or device at the name (or a directory opened for
  // reading) is refused as a failed open, cfileExp 4 "<where> - not a
  // regular file" with the path and the file type. Nothing is waited for:
  // the name is looked at first, so such a file is not opened at all, and
  // the open does not wait (a FIFO put there meanwhile fails it or is refused
  // as opened).
  void __OpenRegular(const char* where, const stringEx& name, const stringEx& mode)
      KL_THROWS(cfileExp);
  // Closes a stream; a null one is ignored. Throws cfileExp 6 unless another
  // exception propagates.
  static void __Close(FILE* stream) KL_THROWS(cfileExp);

  // Reads at most size bytes; fewer at the end, 0 there. Throws cfileExp 7
  // whenever the stream's error indicator is set (it sticks until ClearErr).
  size_t Read(void* buffer, size_t size) KL_THROWS(cfileExp);
  // Writes size bytes and returns size. Throws cfileExp 9 when fewer went.
  size_t Write(const void* buffer, size_t size) KL_THROWS(cfileExp);
  // One byte; at the end (char)-1, as for the byte 0xFF (IsEof tells them
  // apart). Throws cfileExp 7 as Read.
  char GetChar() KL_THROWS(cfileExp);
  char GetTChar() KL_THROWS(cfileExp);
  // One wide character by the locale's encoding; WEOF at the end. Throws cfileExp 7.
  wint_t GetWChar() KL_THROWS(cfileExp);
  // Writes one byte or wide character. Throws cfileExp 9.
  void PutChar(char c) KL_THROWS(cfileExp);
  void PutTChar(char c) KL_THROWS(cfileExp);
  void PutWChar(wchar_t c) KL_THROWS(cfileExp);
  // Pushes back one byte (any value) or wide character (WEOF changes
  // nothing). Throws cfileExp 12.
  void UnGetChar(char c) KL_THROWS(cfileExp);
  void UnGetTChar(char c) KL_THROWS(cfileExp);
  void UnGetWChar(wchar_t c) KL_THROWS(cfileExp);

  // Move to offset from the start, the current position or the end. Throw cfileExp 13.
  void SeekBegin(long offset) KL_THROWS(cfileExp);
  void SeekCurrent(long offset) KL_THROWS(cfileExp);
  void SeekEnd(long offset) KL_THROWS(cfileExp);
  // Bytes from the start. Throws cfileExp 14.
  long GetCurrentPos() KL_THROWS(cfileExp);
  // 64-bit forms of SeekBegin and GetCurrentPos (cfileExp 13, 14).
  void LargeSeekBegin(int64_t position) KL_THROWS(cfileExp);
  int64_t LargeGetCurrentPos() KL_THROWS(cfileExp);
  // The stream's size; the position is left where it was. Throws cfileExp 13
  // or 14 (after which the position may be at the end).
  long GetSize() KL_THROWS(cfileExp);
  // Hands the stream's buffer to the system. Throws cfileExp 15.
  void Flush() KL_THROWS(cfileExp);
  // Buffering before the first transfer: mode _IOFBF, _IOLBF or _IONBF, size
  // bytes, the caller's buffer or null for one of the C library's. Throws cfileExp 16.
  void SetBufOption(int mode, size_t size, char* buffer) KL_THROWS(cfileExp);
  // Clears the error and end indicators (nothing without a stream).
  void ClearErr() KL_NOTHROW;
  // Whether a read met the end (false without a stream).
  bool IsEof() KL_NOTHROW;

 private:
  // OpenNoFollow; with regularFor (the operation messages name) as
  // __OpenRegular.
  void __OpenNoFollow(const char* regularFor, const stringEx& name, const stringEx& mode)
      KL_THROWS(cfileExp);
  // Holds stream (a new count of 1 when not null) after giving up the held one.
  void __Exchange(FILE* stream) KL_THROWS(cfileExp);
  // Throws cfileExp(code) for an operation called without a stream.
  void __RequireStream(const char* where, const char* what, int32_t code) const KL_THROWS(cfileExp);

  FILE* _stream;                  // null: no stream
  std::atomic<int64_t>* _owners;  // null exactly when _stream is
};

}  // namespace Kelu

#endif  // KELU_FILE_CFILE_H_
