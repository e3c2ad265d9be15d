// The run's report on its three channels: the console lines on standard
// output, the lines that say what went wrong on standard error, and the
// records of the log file. A console or log that cannot be written is said
// once on standard error (when that can be written) and nothing more is
// written to it, so that the run's status can tell a report that is not
// whole; the run itself goes on. The tool runs on one thread; nothing here
// locks.
#ifndef KELU_TOOL_REPORT_H_
#define KELU_TOOL_REPORT_H_

#include <stdint.h>

#include "file/sysfile.h"
#include "log/logger.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "time/time.h"

namespace Kelu {

// Opens /dev/null, for reading only, on each of the standard descriptors 0,
// 1 and 2 the process was started without: no file the run opens (the log,
// a file being wiped) takes one of their numbers, and a write to a closed
// standard output or error still fails (EBADF).
void KeepStandardDescriptors() KL_NOTHROW;

// Adds text to the console's lines, written by FlushConsole (or once 64 KiB
// are gathered); dropped once a write of the console failed.
void Print(const stringEx& text);
// Writes the console's lines gathered so far to standard output, waiting
// for a reader that does not take them yet (a full pipe, also one set
// non-blocking); once a signal asked the run to stop (interrupt.h), the
// console and standard error wait half a second at most in all. The first
// failure, or a reader that did not read in that time, is said on standard
// error, and the console writes nothing more.
void FlushConsole();
// Writes the console's lines, then text on standard error as it stands; a
// failure of that write is dropped.
void WriteStandardError(const stringEx& text);
// One line "kestrum: <text>" on standard error, after the console's lines.
void PrintError(const stringEx& text);
// Whether a write of the console or of the log file failed: the report is
// not whole.
bool ReportIncomplete() KL_NOTHROW;

// The logger of the run's log file: one record line per record in the
// library's log file format, each written whole, nothing forced to the device
// but by Flush. The first failure of a write or a flush is said on standard
// error, naming the log by shownPath, and the logger writes nothing more: the
// log ends at the record that failed.
class CReportLogger : public ILogger {
 public:
  CReportLogger(const CSysFile& file, const stringEx& shownPath);
  // Gives up the logger's share of the file; a failure to close is dropped.
  ~CReportLogger() KL_NOTHROW override;

  // Returns true; a failure is said, not thrown.
  bool Write(const CTime& time, int32_t level, const stringEx& module,
             const stringEx& message) override;
  // Forces the file to the device; a file that cannot be forced (a device,
  // a read-only file system) counts as flushed.
  void Flush() override;

 private:
  void Failed(const stringEx& why);

  CSysFile file_;
  const stringEx shownPath_;
  bool failed_ = false;
};

}  // namespace Kelu

#endif  // KELU_TOOL_REPORT_H_
