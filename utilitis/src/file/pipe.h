// CPipe: one end of an unnamed pipe, a CSysFile whose descriptor is a pipe
// end (shared between copies and closed by the last owner in the same way),
// with reads that can insist on a full buffer; and SystemPoll, which waits on
// an end with a time limit and reads what arrives. Failures throw pipeExp.
//
// Thread-safety: as CSysFile. Two threads reading one end split the data.
// Cancellation: as CSysFile, the waits for data, for room and SystemPoll's
// are cancellation points. A read that has taken bytes and waits for more
// (read-all) unwinds without reporting them, as it would fail.
//
//   CPipe in, out;
//   CPipe::CreatePair(in, out, 0, false);
//   out.Write("abc", 3);
//   out.Close();
//   char buffer[16];
//   uint64_t n = in.Read(buffer, sizeof(buffer), true);  // 3
#ifndef KELU_FILE_PIPE_H_
#define KELU_FILE_PIPE_H_

#include <stdint.h>

#include "file/sysfile.h"
#include "string/klexp.h"
#include "string/throws.h"
#include "time/time.h"

namespace Kelu {

// Codes of pipeExp besides those of sysfileExp it passes on.
enum PipeError : int32_t {
  PIPE_ERR_CREATE = 3,
  PIPE_ERR_PEEK = 11,
  PIPE_ERR_POLL = 35,
  PIPE_ERR_DUPLICATE = 36,
};

class CPipe : public CSysFile {
 public:
  CPipe() KL_NOTHROW {}

  // Makes a new pipe: readEnd owns its reading end ("unnamed pipe for
  // receiving"), writeEnd its writing end ("unnamed pipe for sending"), each
  // letting go of what it held. Both descriptors are close-on-exec unless
  // inheritable. The int is not used. Throws pipeExp 3.
  static void CreatePair(CPipe& readEnd, CPipe& writeEnd, int, bool inheritable) KL_THROWS(pipeExp);

  using CSysFile::Read;
  // Reads at most length bytes; with readAll, reads on until length bytes
  // came or the writers are gone. Returns the count, 0 at the end of data.
  // Throws pipeExp with the read's message and code (7).
  uint64_t Read(void* buffer, uint64_t length, bool readAll) KL_THROWS(pipeExp);
  // As Read, within an operation that has taken up a request already: only
  // its waits act on one (bytes already taken are not dropped for it).
  uint64_t __Read(void* buffer, uint64_t length, bool readAll) KL_THROWS(pipeExp);
  // A new end owning a duplicate descriptor (not close-on-exec) with this
  // end's path. Throws pipeExp 36.
  CPipe Duplicate() const KL_THROWS(pipeExp);
  // The number of bytes that can be read now without waiting. Throws pipeExp 35.
  int GetTotalBytesCouldBeReadNow() const KL_THROWS(pipeExp);
  // Not available here: always throws pipeExp 11.
  uint64_t Peek(void* buffer, uint64_t length) KL_THROWS(pipeExp);

 private:
  // Owns fd under path, letting go of what the end held (pipeExp 6 when that
  // close fails).
  void __TakeEnd(int fd, const stringEx& path) KL_THROWS(pipeExp);
};

// Waits up to timeout for data on end and reads at most length bytes into
// buffer; without readAll it goes on reading as data arrives until length
// bytes came, the writers are gone or the time is up, with readAll it reads on
// without a time limit once the first bytes came. Returns the count, 0 at the
// end of data, -1 when nothing came in time. A timeout of -1 ms or less waits
// without limit (so, without readAll, until length bytes came or the writers
// are gone); one above -1 ms and below 1 ms does not wait. Throws pipeExp 35
// (poll) or the read's code (7).
int64_t SystemPoll(CPipe& end, void* buffer, uint64_t length, const CTimeSpan& timeout,
                   bool readAll) KL_THROWS(pipeExp);

}  // namespace Kelu

#endif  // KELU_FILE_PIPE_H_
