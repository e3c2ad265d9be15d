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

#include <cxxabi.h>
#include <stdint.h>

#include <ostream>
#include <type_traits>

#include "file/sysfile.h"
#include "platform/nocancel.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "time/time.h"

namespace Kelu {

// A log calls its loggers with their thread's cancellation held off: a
// logger needs to pass no cancellation's unwinding, and one that reaches a
// cancellation point does not end the process (the request stays pending
// for the thread's next cancellation point after the log's call). The
// library's loggers hold it off themselves too, whoever calls them, and take
// no request up: a record waits for a file that takes no bytes (a pipe or
// FIFO whose reader stopped) until it does, and is written whole.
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
// zone to out: "2026-12-11 04:39:41.000123 UTC+0100". zone: the local offset
// (GetLocalTimeZone) as the caller read it, or CTime::LOCAL_TZ to read it
// here. Throws timeExp.
void AppendLogTimeText(stringEx& out, const CTime& time, int16_t zone = CTime::LOCAL_TZ)
    KL_THROWS(timeExp);

// Appends one record line of the log file format to out, the message
// unchanged (line feeds included); zone as for AppendLogTimeText:
//   [<time text>][<tag>(<module>) <message>\n
// Throws timeExp (out then holds part of the line) and std::bad_alloc.
void AppendLogRecordLine(stringEx& out, const CTime& time, int32_t level, const stringEx& module,
                         const stringEx& message, int16_t zone = CTime::LOCAL_TZ);

class CPeriodSysFile;

namespace log_internal {

// Puts the open file of file (none: nothing to do) in the system's append mode
// (O_APPEND): from then on every write through any copy or duplicate of its
// descriptor goes to the end of the file as it is at that moment, also when
// other processes append to the same file. Throws sysfileExp 4, where naming
// the operation.
void SetAppendMode(const CSysFile& file, const char* where) KL_THROWS(sysfileExp);

// A logger that may hold lines back on the logging thread of an asynchronous
// log; the thread has them written once it has emptied its queue.
class IHeldLines {
 public:
  virtual void __WriteHeldLines() KL_NOTHROW = 0;
  // Forgets the lines held back (a forked child's copy of them).
  virtual void __DropHeldLines() KL_NOTHROW = 0;

 protected:
  ~IHeldLines() {}
};

}  // namespace log_internal

// The line writing of the file loggers. Each record line goes to the file in
// one write call (completed when the file writes short), so a record of
// another process appending to the same file cannot land inside it. On the
// logging thread of an asynchronous log, while more records wait in its queue,
// lines are held back and written with a later one, so that a burst of
// records costs one write call; nothing is held on any other thread. Only a
// regular file takes a burst of any length in one write: on a pipe or FIFO
// (standard error redirected into one too), and anything else that is not a
// regular file, each write holds whole lines within PIPE_BUF bytes, which
// the system keeps whole beside other writers, and a longer line goes alone.
// Thread-safety: one writer is used by one thread at a time.
class CLogLineWriter {
 public:
  // Writes (or holds back) the record line, after any lines held. A failure
  // before any byte is written passes to the caller: timeExp (the line is not
  // made; lines held stay held) or sysfileExp (the lines of that write are
  // lost, and with the lines held before, this one); a failure after that is
  // discarded, the file holding the head of what was written, which is ended
  // with a line feed at once or, when the file takes none, before the next
  // lines written.
  // zone as for AppendLogTimeText.
  void Write(CSysFile& file, const CTime& time, int32_t level, const stringEx& module,
             const stringEx& message, int16_t zone = CTime::LOCAL_TZ)
      KL_THROWS(timeExp, sysfileExp);
  // Writes the lines held back; a failure is discarded and the lines lost.
  void WriteHeld(CSysFile& file) KL_NOTHROW;
  // Forgets the lines held back.
  void DropHeld() KL_NOTHROW;

 private:
  class HeldGuard;

  // Writes the first length bytes of the lines held, and drops them; on a
  // failure drops every line held.
  void __PutHead(CSysFile& file, size_t length) KL_THROWS(sysfileExp);
  // Writes lines whole, after the line feed a cut line still lacks.
  void __Put(CSysFile& file, const stringEx& lines) KL_THROWS(sysfileExp);

  stringEx held_;
  // The last lines written were cut and their fragment is not ended yet.
  bool cut_ = false;
  // The file takes the lines held in one write past PIPE_BUF bytes (a
  // regular file); learnt while they grow past it, forgotten with them.
  bool longWrites_ = false;
};

// A logger that appends one line per record to a file. F is the file class:
// CSysFile, or a class derived from it. The logger holds its own copy of the
// file object (sharing the descriptor), so the caller may drop its copy; the
// descriptor is closed when the last copy goes.
//
// The logger puts the file it is given in the system's append mode (O_APPEND,
// a mode of the open file, so every copy and duplicate of the descriptor
// writes at the end from then on): records of several processes appending to
// one file, each through its own open of it, all land whole at its end. A
// period file (log/periodfile.h) chooses its mode itself, by its append flag.
template <class F>
class CFileLogger : public ILogger, public log_internal::IHeldLines {
 public:
  // Shares file's descriptor and puts it in append mode (a failure leaves the
  // file as it was).
  explicit CFileLogger(const F& file) KL_NOTHROW : file_(file) {
    if (std::is_base_of<CPeriodSysFile, F>::value) return;
    try {
      log_internal::SetAppendMode(file_, "CFileLogger::CFileLogger");
    } catch (...) {
    }
  }
  // Writes any held lines and gives up the logger's share of the file; a
  // failure to close is discarded.
  ~CFileLogger() KL_NOTHROW override {
    CNoCancelGuard noCancel;  // nothing unwinds here
    writer_.WriteHeld(file_);
    try {
      file_.Close();
    } catch (...) {
    }
  }

  // Appends the record line; nothing is forced to the device. Returns true.
  // Throws timeExp or sysfileExp when nothing of the line could be written; a
  // failure after part of it was written is discarded.
  bool Write(const CTime& time, int32_t level, const stringEx& module,
             const stringEx& message) override {
    CNoCancelGuard noCancel;
    writer_.Write(file_, time, level, module, message);
    return true;
  }
  // Writes any held lines and forces the file to the device; every failure
  // is discarded.
  KL_CATCHES_FORCED_UNWIND void Flush() override {
    CNoCancelGuard noCancel;
    writer_.WriteHeld(file_);
    try {
      file_.Flush();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }

  // The logger's copy of the file.
  F& GetFile() KL_NOTHROW { return file_; }

  void __WriteHeldLines() KL_NOTHROW override { writer_.WriteHeld(file_); }
  void __DropHeldLines() KL_NOTHROW override { writer_.DropHeld(); }

 protected:
  // Write with the local offset zone the caller read (AppendLogTimeText).
  // Requires: cancellation held off.
  void __Write(const CTime& time, int32_t level, const stringEx& module, const stringEx& message,
               int16_t zone) {
    writer_.Write(file_, time, level, module, message, zone);
  }

 private:
  F file_;
  CLogLineWriter writer_;
};

// A logger that writes each record to a stream as a block: a header line
// "[<time text>][<tag>(<module>)", the message, and an empty line. The block
// goes to the stream in one piece, so an unbuffered stream (std::cerr) on a
// pipe or FIFO writes it in one call, whole beside other writers up to
// PIPE_BUF bytes; a buffered stream writes where its buffer fills. The
// stream's field width pads the time text, and is reset. The stream is not
// owned and must outlive the logger; what a stream failure does is decided by
// the stream's exception mask.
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
