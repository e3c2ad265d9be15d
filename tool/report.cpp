// The run's report channels.
#include "report.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "interrupt.h"
#include "platform/tickcount.h"
#include "posix_tool.h"
#include "reason.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

// Why a channel could not be written.
const ErrPhrase kReportPhrases[] = {
    {EPIPE, "the reader has left"},
    {EBADF, "it is closed or not open for writing"},
    {ENOSPC, "no space left on the device"},
    {EDQUOT, "the disk quota is exceeded"},
    {EFBIG, "the file is too large"},
    {EIO, "an error occurred while writing to the file system"},
};

// Not an errno: a standard stream's reader took nothing more once a signal
// asked the run to stop.
constexpr int kNotReading = -1;

stringEx Phrase(int err) {
  if (err == kNotReading) {
    return stringEx("its reader was not reading when ") + InterruptName(InterruptSignal()) +
           " stopped the run";
  }
  return SystemReason(err, kReportPhrases, sizeof(kReportPhrases) / sizeof(kReportPhrases[0]));
}

// The console's lines not yet written, and whether a write of the console
// or the log failed.
stringEx g_pending;
bool g_consoleFailed = false;
bool g_logFailed = false;

// The console's lines are written once this much is gathered.
constexpr size_t kMaxPending = 64 * 1024;

// Writes length bytes of data to the log file at fd whole; 0, or the errno of
// the write that failed (ENOSPC for one that took nothing).
int WriteAll(int fd, const char* data, size_t length) KL_NOTHROW {
  while (length > 0) {
    const ssize_t written = PosixWriteFd(fd, data, length);
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

// Once a signal asked the run to stop, the standard streams wait for their
// readers this long in all, counted from when a write first sees the
// signal: the run then ends soon after it, whatever the readers do.
constexpr uint64_t kStopWaitMs = 500;
// A wait for a reader looks this often whether a signal came.
constexpr int kLookMs = 100;

// The tick count by which the standard streams give up; 0 until a write saw
// the signal.
uint64_t g_stopDeadline = 0;

// How long a standard stream may still wait for its reader, in ms: -1 (no
// bound) until a signal asked the run to stop.
int64_t WaitLeft() KL_NOTHROW {
  if (InterruptSignal() == 0) return -1;
  const uint64_t now = GetTickCount();
  if (g_stopDeadline == 0) g_stopDeadline = now + kStopWaitMs;
  return now >= g_stopDeadline ? 0 : static_cast<int64_t>(g_stopDeadline - now);
}

// Writes length bytes of data to the standard stream fd whole; 0, or the
// errno of the write that failed, or kNotReading. The stream is written only
// once poll says it takes bytes, and at most PIPE_BUF of them at a time,
// which a pipe that has room takes at once: no write waits for a reader
// (the signal handler restarts an interrupted call, so a blocked write
// would go on waiting); a full pipe, even one set non-blocking, is waited
// for in poll, which looks for a signal that asked the run to stop. Once the
// time left after one is spent, a stream is written only while it takes
// bytes at once.
int WriteStream(int fd, const char* data, size_t length) KL_NOTHROW {
  while (length > 0) {
    const int64_t left = WaitLeft();
    const int ready =
        PosixPollOne(fd, POLLOUT, static_cast<int>(left < 0 ? kLookMs : std::min<int64_t>(left, kLookMs)));
    if (ready < 0 && errno != EINTR) return errno;
    if (ready <= 0) {
      if (left == 0) return kNotReading;
      continue;
    }
    const ssize_t written = PosixWriteFd(fd, data, std::min<size_t>(length, PIPE_BUF));
    if (written < 0 && errno == EAGAIN) continue;  // another writer took the room
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

}  // namespace

void KeepStandardDescriptors() KL_NOTHROW {
  for (int fd = 0; fd <= 2; ++fd) {
    if (PosixGetStatusFlags(fd) >= 0 || errno != EBADF) continue;
    // The lowest free number: fd itself, as the ones below it are open.
    const int null = PosixOpenAt(AT_FDCWD, "/dev/null", O_RDONLY, 0);
    if (null >= 0 && null != fd) PosixCloseFd(null);
  }
}

void Print(const stringEx& text) {
  if (g_consoleFailed) return;
  g_pending += text;
  if (g_pending.size() >= kMaxPending) FlushConsole();
}

void FlushConsole() {
  if (g_consoleFailed || g_pending.empty()) return;
  const int err = WriteStream(STDOUT_FILENO, g_pending.data(), g_pending.size());
  g_pending.clear();
  if (err == 0) return;
  g_consoleFailed = true;
  g_pending.release();
  PrintError("cannot write to standard output (" + Phrase(err) +
             "), the report there is incomplete");
}

void WriteStandardError(const stringEx& text) {
  FlushConsole();
  WriteStream(STDERR_FILENO, text.data(), text.size());
}

void PrintError(const stringEx& text) { WriteStandardError("kestrum: " + text + "\n"); }

bool ReportIncomplete() KL_NOTHROW { return g_consoleFailed || g_logFailed; }

CReportLogger::CReportLogger(const CSysFile& file, const stringEx& shownPath)
    : file_(file), shownPath_(shownPath) {}

CReportLogger::~CReportLogger() KL_NOTHROW {
  try {
    file_.Close();
  } catch (...) {
  }
}

bool CReportLogger::Write(const CTime& time, int32_t level, const stringEx& module,
                          const stringEx& message) {
  if (failed_) return true;
  stringEx line;
  try {
    AppendLogRecordLine(line, time, level, module, message);
  } catch (...) {
    Failed("the record could not be made");
    return true;
  }
  const int err = WriteAll(static_cast<int>(file_.GetDescriptor()), line.data(), line.size());
  if (err != 0) Failed(Phrase(err));
  return true;
}

void CReportLogger::Flush() {
  if (failed_ || PosixFsyncFd(static_cast<int>(file_.GetDescriptor())) == 0) return;
  if (errno != EINVAL && errno != EROFS) Failed(Phrase(errno));
}

void CReportLogger::Failed(const stringEx& why) {
  failed_ = true;
  g_logFailed = true;
  PrintError("cannot write to the log file " + shownPath_ + " (" + why + "), the log is incomplete");
}

}  // namespace Kelu
