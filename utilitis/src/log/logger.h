// The loggers of a log: ILogger, the interface a CLog (log/log.h) hands its
// records to, and the two text loggers built on it: CFileLogger, which appends
// one line per record to a file in the library's log file format, and
// CStreamLogger, which writes each record as a short block to a std::ostream.
//
// Thread-safety: loggers take no lock. A CLog serialises every call it makes
// to its loggers, so a logger must not be shared with anything else that
// calls it at the same time.
//
//   CSysFile file;
//   file.Open(path, FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS, FILE_SHARE_SHARED, 0666, 0);
//   log.PushLogger(CSharedHandle<ILogger>(new CFileLogger<CSysFile>(file)));
#ifndef KELU_LOG_LOGGER_H_
#define KELU_LOG_LOGGER_H_

#include <stdint.h>

#include <ostream>

#include "file/sysfile.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "time/time.h"

namespace Kelu {

class ILogger {
 public:
  // Requires: a logger's destructor throws nothing (the log releases its
  // loggers where no failure can be reported).
  virtual ~ILogger() KL_NOTHROW {}

  // Writes one record. The strings may be views of the caller's storage,
  // valid only for the call: a logger that keeps one keeps an owned copy.
  // The result matters for the primary logger of a CLog only: false keeps the
  // record from the log's list. A list logger's failure is discarded by its
  // log; the primary logger must not throw.
  virtual bool Write(const CTime& time, int32_t level, const stringEx& module,
                     const stringEx& message) = 0;
  // Forces what was written to its destination; the default does nothing.
  virtual void Flush() {}
  // Called on the loggers of a log's list when its logging thread ends; the
  // default does nothing.
  virtual void OnLoggingThreadExit() {}
};

// The 9-byte level tag of a record ("Info]    "); "Unknown] " for any value
// outside 0-5.
const char* LogLevelTag(int32_t level) KL_NOTHROW;

// Appends the record time text "%Y-%M-%d %H:%T:%S.%us UTC%Z" in the local
// zone to out: "2026-12-11 04:39:41.000123 UTC+0100". Throws timeExp.
void AppendLogTimeText(stringEx& out, const CTime& time) KL_THROWS(timeExp);

// Appends one record line of the log file format to out, the message
// unchanged (line feeds included):
//   [<time text>][<tag>(<module>) <message>\n
// Throws timeExp (out then holds part of the line) and std::bad_alloc.
void AppendLogRecordLine(stringEx& out, const CTime& time, int32_t level,
                           const stringEx& module, const stringEx& message);

// Writes one record line of the log file format to file with as few write
// calls as the file takes (one, unless it writes short). A failure before any
// byte of the line is written passes to the caller (timeExp, sysfileExp); a
// failure after that is discarded, the file holding the head of the line.
void WriteLogRecordLine(CSysFile& file, const CTime& time, int32_t level, const stringEx& module,
                        const stringEx& message) KL_THROWS(timeExp, sysfileExp);

// A logger that appends one line per record to a file. F is the file class:
// CSysFile, or a class derived from it. The logger holds its own copy of the
// file object (sharing the descriptor), so the caller may drop its copy; the
// descriptor is closed when the last copy goes.
template <class F>
class CFileLogger : public ILogger {
 public:
  // Shares file's descriptor.
  explicit CFileLogger(const F& file) KL_NOTHROW : file_(file) {}
  // Gives up the logger's share of the file; a failure to close is discarded.
  ~CFileLogger() KL_NOTHROW override {
    try {
      file_.Close();
    } catch (...) {
    }
  }

  // Appends the record line; no buffering, nothing is forced to the device.
  // Returns true. Throws timeExp or sysfileExp when nothing of the line could
  // be written; a failure after part of it was written is discarded.
  bool Write(const CTime& time, int32_t level, const stringEx& module,
             const stringEx& message) override {
    WriteLogRecordLine(file_, time, level, module, message);
    return true;
  }
  // Forces the file to the device; every failure is discarded.
  void Flush() override {
    try {
      file_.Flush();
    } catch (...) {
    }
  }

  // The logger's copy of the file.
  F& GetFile() KL_NOTHROW { return file_; }

 private:
  F file_;
};

// A logger that writes each record to a stream as a block: a header line
// "[<time text>][<tag>(<module>)", the message, and an empty line. The stream
// is not owned and must outlive the logger; what a stream failure does is
// decided by the stream's exception mask.
class CStreamLogger : public ILogger {
 public:
  explicit CStreamLogger(std::ostream& stream) KL_NOTHROW : stream_(&stream) {}

  // Writes the record block; returns true. Throws timeExp and whatever the
  // stream throws.
  bool Write(const CTime& time, int32_t level, const stringEx& module,
             const stringEx& message) override;
  // Flushes the stream; every failure is discarded.
  void Flush() override;

 private:
  std::ostream* stream_;
};

}  // namespace Kelu

#endif  // KELU_LOG_LOGGER_H_
