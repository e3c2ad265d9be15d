// The run's report channels.
#include "report.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "posix_tool.h"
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

stringEx Phrase(int err) {
  return CErrMsg::Describe(err, kReportPhrases, sizeof(kReportPhrases) / sizeof(kReportPhrases[0]));
}

// The console's lines not yet written, and whether a write of the console
// or the log failed.
stringEx g_pending;
bool g_consoleFailed = false;
bool g_logFailed = false;

// The console's lines are written once this much is gathered.
constexpr size_t kMaxPending = 64 * 1024;

// Writes length bytes of data to fd whole; 0, or the errno of the write that
// failed (ENOSPC for one that took nothing).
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
  const int err = WriteAll(STDOUT_FILENO, g_pending.data(), g_pending.size());
  g_pending.clear();
  if (err == 0) return;
  g_consoleFailed = true;
  g_pending.release();
  PrintError("cannot write to standard output (" + Phrase(err) +
             "), the report there is incomplete");
}

void WriteStandardError(const stringEx& text) {
  FlushConsole();
  WriteAll(STDERR_FILENO, text.data(), text.size());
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
